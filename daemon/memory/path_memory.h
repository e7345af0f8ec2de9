// "paths.json": per configured peer the last address at which a direct path worked, kept across
// restarts in a private file and given back to every new node as a candidate. Main thread of
// the daemon.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"

namespace quillmere_net::daemon {

struct Remembered {
    json::SocketAddress addr;
    std::uint64_t seen = 0;  // seconds since 1970
    friend bool operator==(const Remembered&, const Remembered&) = default;
};

class PathMemory {
public:
    static constexpr std::uint64_t forget_after = 86400;
    static constexpr std::uint64_t refresh_after = 600;

    // Empty on any failure; members not named by a key are dropped.
    static PathMemory load(const std::string& path);
    // Compact JSON through "<name>.new" (created exclusively, 0600) and a rename.
    bool save(const std::string& path) const;
    std::string text() const;
    static std::optional<PathMemory> parse(std::string_view text);

    void apply(RunningNode& node) const;
    // Brings the memory in line with the node's direct paths at wall time `now`; true when it
    // changed (the signal to save).
    bool update(const RunningNode& node, const std::vector<PeerEntry>& peers);
    bool update_at(const RunningNode& node, const std::vector<PeerEntry>& peers, std::uint64_t now);

    std::map<Key32, Remembered> entries;
};

// (key, address) of the configured peers whose current path is direct, in peer order.
std::vector<std::pair<Key32, json::SocketAddress>> known_paths(const RunningNode& node, const DaemonConfig& config);
void remember_paths(RunningNode& node, const std::vector<std::pair<Key32, json::SocketAddress>>& list);

}  // namespace quillmere_net::daemon
