// The phones' session network as the other services reach it (the knocks presence hears).
// Main executor.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::host {
class SessionMesh;
}
namespace qm::settings {
class SettingsStore;
}

namespace qm::host::services {

class HostServices;

// The session network installSessionMesh made for these services; null before it ran.
SessionMesh* sessionMesh(const HostServices& services);

// The STUN servers of this computer's in-process nodes: host.conf's "stun_servers" line, else
// the "stunServers" list setting; neither: the core's own servers (an empty list turns STUN off).
std::optional<std::vector<std::string>> stunServers(const settings::SettingsStore* settings);

}  // namespace qm::host::services
