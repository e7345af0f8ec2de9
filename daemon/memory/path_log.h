// The daemon's log sentences about paths, the NAT and passed-on answers, made from the engine's
// events: a sentence only when something changed, each failure reason once per path. Main
// thread of the daemon.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"

namespace quillmere_net::daemon {

enum class NatKind : std::uint8_t { unknown, open, endpoint_independent, address_dependent };

// One engine event as the path log reads it.
struct Event {
    enum class Kind : std::uint8_t { path, unreachable, nat, fresh_port, service, other };
    Kind kind = Kind::other;
    Key32 peer{};
    Path path;            // path
    std::string reason;   // unreachable
    NatKind nat = NatKind::unknown;
    bool allowed = false;  // service: the owner's answer the device passed on
    std::uint64_t at = 0;  // service
};

class PathLog {
public:
    // The sentence for the event, or nothing; `peers` name the devices.
    std::optional<std::string> line(const Event& event, const std::vector<PeerEntry>& peers);
    // After a rebuild: failure reasons are said again for the new node.
    void rebuilt() { told_.clear(); }

private:
    struct Description {
        Path::Kind kind = Path::Kind::none;
        json::SocketAddress address{};
        Key32 device{};
        friend bool operator==(const Description&, const Description&) = default;
    };
    std::map<Key32, Description> described_;
    std::map<Key32, std::set<std::string>> told_;
    std::set<Key32> fresh_;
    std::optional<std::string> nat_;
};

// The name a log line gives a device: "name (0aff103c)" or the short form alone.
std::string device_name(const Key32& key, const std::vector<PeerEntry>& peers);

}  // namespace quillmere_net::daemon
