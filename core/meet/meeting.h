// Which relay rooms this node should be in: when to join a peer's room, when to leave it, how
// long to hold off before joining again, and when to announce the node's candidates through it.
// One `Meeting` belongs to the relay client; it performs no I/O and reads no clock.
// Used on the engine thread only, under the node's mutex.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/meet/engine_side.h"

namespace quillmere_net::meet {

struct Room {
    Instant active_at{};
    // How long a good direct path must last before the room is left.
    Duration interval{};
    std::optional<Instant> connected_at;
    std::uint64_t announced = 0;
    std::optional<Instant> direct_since;
    bool connected = false;
    bool received = false;
    // Joined by `tick` because of path trouble, and the host has not sent through it since.
    bool speculative = false;
};

struct TickResult {
    std::vector<Key> joined;
    std::vector<Key> left;
};

class Meeting {
public:
    // On demand: rooms follow the host's sends and path trouble. Standing: the relay client
    // names the rooms (`keep_only`, `join`) and `tick` only announces.
    Meeting(bool on_demand, Instant now);

    bool on_demand() const { return on_demand_; }

    // True when a room was created; an existing room is only marked active.
    bool join(const Key& peer, Instant now);
    bool leave(const Key& peer);
    void leave_all();
    // Removes every room whose peer is not wanted; returns those peers.
    std::vector<Key> keep_only(const std::set<Key>& wanted);
    std::vector<Key> rooms() const;
    const Room* room(const Key& peer) const;
    Room* room_mut(const Key& peer);
    void touch(const Key& peer, Instant now);
    // The host sends to the peer; true when a room was joined for it.
    bool sending(EngineSide& engine, const Key& peer, Instant now);
    void connected(EngineSide& engine, const Key& peer, Instant now);
    void disconnected(EngineSide& engine, const Key& peer);
    void received(EngineSide& engine, const Key& peer, std::span<const std::uint8_t> packet, Instant now);
    // Reports every connected room to a (new) engine.
    void attach(EngineSide& engine, Instant now);
    std::optional<Instant> again_at(const Key& peer) const;
    // Every room's link is to be reopened; returns the rooms.
    std::vector<Key> network_changed(EngineSide& engine, Instant now);
    TickResult tick(EngineSide& engine, Instant now);

private:
    struct Backoff {
        Instant left_at{};
        Duration interval{};
    };
    struct Hold {
        Instant not_before{};
        Duration hold{};
    };

    Instant announce_at_;
    std::map<Key, Room> rooms_;
    std::map<Key, Backoff> backoff_;
    std::map<Key, Instant> trouble_;
    std::map<Key, Hold> holds_;
    bool on_demand_;
};

}  // namespace quillmere_net::meet
