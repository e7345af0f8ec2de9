// Loading the service folder's "peers.json" and "grants.json" into one configuration, and
// building or rebuilding the node from it. Service loop's thread; problems are written to
// standard error and worked around, except a node that can't be built at all (fatal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/daemon_config/daemon_config.h"
#include "daemon/node/build.h"
#include "daemon/engine_node/engine_node.h"
#include "core/keys/node_key.h"

namespace quillmered::service {

using quillmere_net::daemon::DaemonConfig;
using quillmere_net::daemon::EngineNode;
using quillmere_net::keys::NodeKey;
using Key32 = std::array<std::uint8_t, 32>;

// The entry at `path` itself, a link's own rather than its target's: its modification time
// (seconds, nanoseconds), inode and mode, so a file put in another's place within one clock tick
// still differs; nothing when there is none.
using Stamp = std::optional<std::tuple<std::int64_t, long, std::uint64_t, unsigned>>;
Stamp stamp_of(const std::string& path);

struct Loaded {
    DaemonConfig config;
    Stamp peers_stamp;
    Stamp grants_stamp;
    std::optional<std::uint64_t> next_expiry;
};

// `now` in whole wall-clock seconds.
Loaded load(const std::string& peers_path, const std::string& grants_path, const Key32& own_key, std::uint64_t now);

// Ends the process when no port can be opened.
std::unique_ptr<EngineNode> build(const DaemonConfig& config, const NodeKey& key, bool after_restart,
                                  std::uint16_t previous_port);
// Keeps the sockets when the port stays, else builds anew after the old node is closed.
std::unique_ptr<EngineNode> rebuild(std::unique_ptr<EngineNode> node, const DaemonConfig& config, const NodeKey& key);

}  // namespace quillmered::service
