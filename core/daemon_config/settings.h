// What the daemon's configuration gives the node engine: the engine settings of the node and of
// each configured peer, the overlay IPv4 address of a key, and the network's members merged into
// the configured peers. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/node_config.h"
#include "core/daemon_config/daemon_config.h"
#include "core/grants/membership.h"
#include "core/json/socket_address.h"
#include "core/keys/node_key.h"

namespace quillmere_net::daemon {

using Key32 = std::array<std::uint8_t, 32>;

// The settings of one configured peer as the engine takes them.
struct PeerSettings {
    Key32 key{};
    bool lighthouse = false;
    std::optional<json::SocketAddress> endpoint;
    std::vector<std::string> rules;  // access rules that read, in order
    bool helper = false;
    std::optional<std::vector<Key32>> reach;
    bool own = false;
    friend bool operator==(const PeerSettings&, const PeerSettings&) = default;
};

// 10.77.k0.x with k0 the key's first byte and x its second byte plus one (254 gives 1, 255 gives
// 2), so x is never 0 or 255.
std::array<std::uint8_t, 4> overlay_ipv4(const Key32& key);

// The engine settings: engine defaults, with the key, the listen address, the lighthouse and
// election values, the advertised addresses that read, and no STUN servers.
config::NodeConfig node_config(const DaemonConfig& config, const keys::NodeKey& key, const json::SocketAddress& listen);

// The peer settings of an entry; nothing when its key does not read.
std::optional<PeerSettings> peer_settings(const PeerEntry& peer);

// Appends the members whose keys read, are not configured and whose overlay IPv4 address is
// free (of a group on one address only its one owner), sorted by key; returns the names of the
// members left out because of an address conflict, sorted.
std::vector<std::string> add_members(DaemonConfig& config, const std::vector<membership::Member>& members);

// Removes the peers on the own key's overlay IPv4 address and every later peer whose address an
// earlier peer with another key holds; returns their names in the order of removal.
std::vector<std::string> drop_shared_addresses(DaemonConfig& config, const Key32& own_key);

}  // namespace quillmere_net::daemon
