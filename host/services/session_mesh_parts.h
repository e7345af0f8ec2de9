// The phones' session network as the other services reach it (the knocks presence hears).
// Main executor.
#pragma once

namespace qm::host {
class SessionMesh;
}

namespace qm::host::services {

class HostServices;

// The session network installSessionMesh made for these services; null before it ran.
SessionMesh* sessionMesh(const HostServices& services);

}  // namespace qm::host::services
