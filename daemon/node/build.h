// Turning the daemon's configuration into a running node and keeping the two in step: building
// on the configured UDP port or a fallback, one port number for both socket families, the
// configured peers, the owner's answer, and replacing the engine in place after a change.
// Runs on the service loop's thread; the node maker binds the sockets and creates the engine.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/config/node_config.h"
#include "core/daemon_config/daemon_config.h"
#include "daemon/node/running_node.h"
#include "core/keys/node_key.h"

namespace quillmere_net::daemon {

struct BuildError {
    enum class Kind : std::uint8_t { address_in_use, other };
    Kind kind = Kind::other;
    std::string text;
};

struct Built {
    std::unique_ptr<RunningNode> node;
    BuildError error;
    bool ok() const { return node != nullptr; }
};

// Binds the node's UDP sockets for the settings' listen address and creates its engine; an
// error of kind address-in-use when the port is taken.
using NodeMaker = std::function<Built(const config::NodeConfig&)>;
// Waits between attempts on a port an earlier node just closed; tests pass a recorder.
using Pause = std::function<void(std::chrono::milliseconds)>;
Pause real_pause();

using Ipv4 = std::array<std::uint8_t, 4>;

// Adds every configured peer whose key reads, in order, the monotonic clock read once per peer.
void add_peers(const std::vector<PeerEntry>& peers, RunningNode& node);

// Engine settings on (address, "listen_port"), the node, then its peers.
Built build_node_with_key(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                          const NodeMaker& make);
// With the configuration's own "private_key"; "no private_key in config" without one.
Built build_node(const DaemonConfig& config, const Ipv4& address, const NodeMaker& make);
// A node whose IPv4 and IPv6 sockets share one port number: "UDP {port} is taken for IPv6"
// (address-in-use) when a fixed port differs; up to 20 attempts on a port the system chooses.
Built build_on_one_port(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                        const NodeMaker& make);
// Moves to another port when the configured one is taken: the previous port (after a rebuild,
// up to 40 attempts 5 ms apart), "listen_port" + 1 .. + 19 (at most 65535), then 0.
Built build_node_with_fallback_after(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                                     bool after, std::uint16_t previous_port, const NodeMaker& make,
                                     const Pause& pause = real_pause());
Built build_node_with_fallback(const DaemonConfig& config, const keys::NodeKey& key, const Ipv4& address,
                               std::uint16_t previous_port, const NodeMaker& make);

// Hands the person's answer to the engine when it is newer than the one it holds, and has the
// owner's own devices told.
void give_answer(const DaemonConfig& config, RunningNode& node, const std::optional<service::Answer>& answer);

// Replaces the engine in place for a changed configuration, keeping the sockets and resuming
// fresh-port checks; false (engine untouched) when the node must be built anew.
bool reload_node(const DaemonConfig& config, RunningNode& node, const keys::NodeKey& key);

}  // namespace quillmere_net::daemon
