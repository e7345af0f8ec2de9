// What the meeting rooms and the relay client need of the node engine: its peers and their
// paths, the relay-link reports, the packets it queues for the relay and the STUN servers it is
// given. The node adapts its engine to this; tests give a small stand-in.
// Called on the engine thread only, under the node's mutex.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/json/socket_address.h"

namespace quillmere_net::meet {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// The engine's current path to a peer: none, direct, or relayed (through a lighthouse that
// forwards, or through the relay service).
enum class PathKind : std::uint8_t { none, direct, relayed };

class EngineSide {
public:
    virtual ~EngineSide() = default;

    // The configured peers, ascending by key bytes.
    virtual std::vector<Key> peer_keys() const = 0;
    virtual PathKind path(const Key& peer) const = 0;
    // The direct path has gone quiet and is being checked again.
    virtual bool direct_in_doubt(const Key& peer) const = 0;
    // A lighthouse with a direct address could forward for the peer.
    virtual bool own_device_may_help(const Key& peer) const = 0;
    // Asks the acting lighthouses for a route to the peer.
    virtual void ensure_path(const Key& peer, Instant now) = 0;
    // Sends the node's path candidates to the peer.
    virtual void announce_to_peer(const Key& peer, Instant now) = 0;

    virtual void external_relay_opening(const Key& peer) = 0;
    virtual void external_relay_ready(const Key& peer, Instant now) = 0;
    virtual void external_relay_closed(const Key& peer) = 0;
    virtual void receive_relay_packet(const Key& peer, std::span<const std::uint8_t> packet, Instant now) = 0;

    // The front of the engine's queue of packets for the relay; nothing when empty.
    virtual std::optional<std::pair<Key, Bytes>> next_relay_packet() = 0;
    virtual void set_stun_servers(std::span<const json::SocketAddress> servers, Instant now) = 0;
};

// A good direct path: direct and not in doubt.
bool good_direct_path(const EngineSide& engine, const Key& peer);
// No path, or a path whose direct part is in doubt.
bool needs_help(const EngineSide& engine, const Key& peer);

}  // namespace quillmere_net::meet
