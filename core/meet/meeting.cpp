/*
 * Decides which peers get a relay room and for how long, working from times the caller passes in.
 * Host sends go through sending(), link events through connected(), disconnected() and received(),
 * and tick() does the timed work: it announces, drops rooms that are idle or replaced by a good
 * direct path, then joins rooms for peers whose trouble has lasted. Maps keyed by peer hold the
 * open rooms, the interval remembered after a direct path took over, the start of trouble, and the
 * wait before tick() may join again. In standing mode tick() neither joins nor leaves rooms.
 */
#include "core/meet/meeting.h"

#include <algorithm>

namespace quillmere_net::meet {

namespace {

using std::chrono::seconds;

constexpr Duration first_interval = seconds(60);
constexpr Duration longest_interval = seconds(960);
constexpr Duration backoff_memory = seconds(300);
constexpr Duration announce_every = seconds(15);
constexpr auto idle_after_use = seconds(900);
constexpr auto idle_otherwise = seconds(120);
constexpr Duration hold_after_use = seconds(3600);
constexpr Duration first_hold = seconds(300);
constexpr Duration longest_hold = seconds(1200);
constexpr auto trouble_wait = seconds(3);
constexpr auto trouble_wait_with_help = seconds(8);

// now - earlier in whole seconds, never negative.
seconds elapsed(Instant now, Instant earlier) {
    if (now <= earlier) return seconds(0);
    // The cast drops fractions, so 2.9 seconds count as 2 and a wait of 3 is not yet over.
    return std::chrono::duration_cast<seconds>(now - earlier);
}

}  // namespace

// Not the opposite of needs_help(): a relayed path that is not in doubt is neither good here nor
// in need of help.
bool good_direct_path(const EngineSide& engine, const Key& peer) {
    return engine.path(peer) == PathKind::direct && !engine.direct_in_doubt(peer);
}

bool needs_help(const EngineSide& engine, const Key& peer) {
    return engine.path(peer) == PathKind::none || engine.direct_in_doubt(peer);
}

Meeting::Meeting(bool on_demand, Instant now) : announce_at_(now), on_demand_(on_demand) {}

bool Meeting::join(const Key& peer, Instant now) {
    if (auto it = rooms_.find(peer); it != rooms_.end()) {
        it->second.active_at = now;
        return false;
    }
    Duration interval = first_interval;
    // Coming back within 300 seconds of leaving for a direct path doubles the time that path must
    // last before the room is left again: 60, 120, 240, 480, then 960 at most. This damps a path
    // that keeps coming and going.
    if (auto b = backoff_.find(peer); b != backoff_.end() && elapsed(now, b->second.left_at) < backoff_memory)
        interval = std::min(b->second.interval * 2, longest_interval);
    Room room;
    room.active_at = now;
    room.interval = interval;
    rooms_.emplace(peer, room);
    return true;
}

bool Meeting::leave(const Key& peer) {
    trouble_.erase(peer);
    holds_.erase(peer);
    return rooms_.erase(peer) != 0;
}

void Meeting::leave_all() {
    rooms_.clear();
    trouble_.clear();
    holds_.clear();
}

std::vector<Key> Meeting::keep_only(const std::set<Key>& wanted) {
    std::vector<Key> removed;
    for (auto it = rooms_.begin(); it != rooms_.end();) {
        if (wanted.count(it->first)) {
            ++it;
            continue;
        }
        removed.push_back(it->first);
        trouble_.erase(it->first);
        holds_.erase(it->first);
        it = rooms_.erase(it);
    }
    return removed;
}

std::vector<Key> Meeting::rooms() const {
    std::vector<Key> keys;
    keys.reserve(rooms_.size());
    for (const auto& [k, room] : rooms_) keys.push_back(k);
    return keys;
}

const Room* Meeting::room(const Key& peer) const {
    auto it = rooms_.find(peer);
    return it == rooms_.end() ? nullptr : &it->second;
}

Room* Meeting::room_mut(const Key& peer) {
    auto it = rooms_.find(peer);
    return it == rooms_.end() ? nullptr : &it->second;
}

void Meeting::touch(const Key& peer, Instant now) {
    if (Room* room = room_mut(peer)) {
        room->active_at = now;
        room->speculative = false;
    }
}

bool Meeting::sending(EngineSide& engine, const Key& peer, Instant now) {
    // A relayed path will do here too, as long as nothing is in doubt; the send then only keeps an
    // existing room active.
    if (engine.path(peer) != PathKind::none && !engine.direct_in_doubt(peer)) {
        touch(peer, now);
        return false;
    }
    bool joined = join(peer, now);
    if (Room* room = room_mut(peer)) room->speculative = false;
    engine.external_relay_opening(peer);
    return joined;
}

void Meeting::connected(EngineSide& engine, const Key& peer, Instant now) {
    Room* room = room_mut(peer);
    if (!room) return;
    room->connected = true;
    room->connected_at = now;
    room->announced = 0;
    engine.external_relay_ready(peer, now);
}

void Meeting::disconnected(EngineSide& engine, const Key& peer) {
    if (Room* room = room_mut(peer)) room->connected = false;
    engine.external_relay_closed(peer);
}

void Meeting::received(EngineSide& engine, const Key& peer, std::span<const std::uint8_t> packet, Instant now) {
    Room* room = room_mut(peer);
    if (!room || !room->connected) return;
    // Raises the idle limit in tick() from 120 to 900 seconds once the room is not speculative,
    // but leaves active_at alone.
    room->received = true;
    engine.receive_relay_packet(peer, packet, now);
}

void Meeting::attach(EngineSide& engine, Instant now) {
    for (const auto& [k, room] : rooms_)
        if (room.connected) engine.external_relay_ready(k, now);
}

std::optional<Instant> Meeting::again_at(const Key& peer) const {
    auto it = holds_.find(peer);
    if (it == holds_.end()) return std::nullopt;
    return it->second.not_before;
}

std::vector<Key> Meeting::network_changed(EngineSide& engine, Instant now) {
    // Trouble times and holds belong to the old network, so tick() judges each peer anew; backoff_
    // is kept.
    trouble_.clear();
    holds_.clear();
    for (auto& [k, room] : rooms_) {
        engine.external_relay_closed(k);
        room.connected = false;
        if (room.speculative) room.active_at = now;
        if (on_demand_) engine.external_relay_opening(k);
    }
    return rooms();
}

TickResult Meeting::tick(EngineSide& engine, Instant now) {
    TickResult result;
    const bool due = now >= announce_at_;

    struct Leaving {
        Key peer;
        bool for_direct = false;
        std::optional<Duration> remembered;
        bool received = false;
    };
    // Collected first and erased after the loop, since erasing the current room inside it would
    // invalidate the loop's iterator.
    std::vector<Leaving> leaving;

    for (auto& [k, room] : rooms_) {
        const bool good = good_direct_path(engine, k);
        if (good) {
            if (!room.direct_since) room.direct_since = now;
        } else {
            // The direct path must be good without a break; one tick that finds otherwise restarts
            // the count.
            room.direct_since.reset();
        }

        bool announce = due;
        // Besides the regular round every 15 seconds, a new connection gets one announcement after
        // 1 second and one after 3. A tick takes at most one of these steps, and the step is used
        // up even if nothing is sent.
        if (room.connected_at && room.announced < 2) {
            auto since = elapsed(now, *room.connected_at);
            if (since >= (room.announced == 0 ? seconds(1) : seconds(3))) {
                ++room.announced;
                announce = true;
            }
        }
        if (announce && room.connected && !good) engine.announce_to_peer(k, now);

        if (!on_demand_) continue;
        const seconds idle_limit = room.received && !room.speculative ? idle_after_use : idle_otherwise;
        if (room.direct_since && now - *room.direct_since >= room.interval) {
            leaving.push_back({k, true, room.received ? std::optional(room.interval) : std::nullopt, room.received});
        } else if (elapsed(now, room.active_at) >= idle_limit) {
            leaving.push_back({k, false, std::nullopt, room.received});
        }
    }

    for (const Leaving& l : leaving) {
        rooms_.erase(l.peer);
        engine.external_relay_closed(l.peer);
        // Set only if the room was left for a direct path after packets had come through it;
        // join() reads it when the peer comes back.
        if (l.remembered) backoff_[l.peer] = {now, *l.remembered};
        if (!l.for_direct) {
            Duration hold = hold_after_use;
            if (!l.received) {
                auto previous = holds_.find(l.peer);
                // While no packet is received the hold doubles: 300, 600, then 1200 seconds. The
                // entry stays in the map after its time has passed, which is what lets the next
                // hold grow.
                hold = previous == holds_.end() ? first_hold : std::min(previous->second.hold * 2, longest_hold);
            }
            holds_[l.peer] = {now + hold, hold};
        }
        result.left.push_back(l.peer);
    }

    std::erase_if(backoff_, [&](const auto& e) { return elapsed(now, e.second.left_at) >= backoff_memory; });
    if (due) announce_at_ = now + announce_every;
    if (!on_demand_) return result;

    const std::vector<Key> keys = engine.peer_keys();
    const std::set<Key> known(keys.begin(), keys.end());
    std::erase_if(trouble_, [&](const auto& e) { return !known.count(e.first); });
    std::erase_if(holds_, [&](const auto& e) { return !known.count(e.first); });

    for (const Key& k : keys) {
        if (good_direct_path(engine, k)) holds_.erase(k);
        if (!needs_help(engine, k)) {
            trouble_.erase(k);
            continue;
        }
        Instant t = trouble_.try_emplace(k, now).first->second;
        if (rooms_.count(k)) continue;
        if (auto h = holds_.find(k); h != holds_.end()) {
            if (now < h->second.not_before) continue;
            // Trouble that began before the hold ended is counted from now, so the full wait still
            // has to pass before joining.
            if (t < h->second.not_before) {
                trouble_[k] = now;
                t = now;
            }
        }
        seconds wait = trouble_wait;
        // The lighthouses are asked for a route first and get 8 seconds instead of 3 before the
        // relay is tried.
        if (engine.own_device_may_help(k)) {
            engine.ensure_path(k, now);
            wait = trouble_wait_with_help;
        }
        if (elapsed(now, t) >= wait && join(k, now)) {
            rooms_[k].speculative = true;
            result.joined.push_back(k);
        }
    }
    return result;
}

}  // namespace quillmere_net::meet
