// Path maintenance: probe timers of candidate paths, keepalives on the direct path, its death,
// unreachable verdicts with back-off and fresh-port checks; and the queries built on them.
#include <algorithm>

#include "core/keys/node_key.h"
#include "core/node/engine.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::node {

namespace {
constexpr auto max_backoff = std::chrono::seconds(600);
}

void Engine::handle_timeout(Instant now) {
    touch(now);
    for (const auto& request : stun_.send_due(now)) {
        SocketAddr to;
        to.v6 = request.server.v6;
        to.ip = request.server.ip;
        to.port = request.server.port;
        out_via(to, request.bytes, 0);
    }
    // The keys are copied first and maintain_peer looks each one up again, so the walk does not
    // hold a position in peers_ while events are emitted; a peer that is gone by its turn is
    // skipped.
    std::vector<Key> keys;
    keys.reserve(peers_.size());
    for (const auto& [k, p] : peers_) keys.push_back(k);
    for (const auto& k : keys) maintain_peer(k, now);
    periodic(now);
}

// The serial goes up with every nonce, so two probes made within the same second still differ.
candidates::Nonce Engine::next_probe_nonce(Instant now) {
    return candidates::stamped_nonce(static_cast<std::uint32_t>(wall_seconds(now)), probe_serial_++);
}

// Sends one round of probes on a path. The index must lie within peer.paths; the path's own timers
// are left for the caller to set.
void Engine::send_probe(Peer& peer, std::size_t index, Instant now) {
    auto& ps = peer.paths[index];
    const candidates::Nonce nonce = next_probe_nonce(now);
    ps.remember_probe(nonce, now);
    auto probe = candidates::encode_probe(public_key_, nonce, peer.probe_key);
    // A valid path is probed from the socket it is recorded on; one that is not yet valid starts
    // from the main socket, number 0.
    std::uint32_t socket = ps.state == PathStatus::valid ? ps.socket : 0;
    out_via(ps.addr, probe, socket);
    // While a fresh port is on trial, an unproven path gets a second probe from it. That probe has
    // its own nonce, remembered separately from the first.
    if (ps.state != PathStatus::valid && peer.fresh_port) {
        const candidates::Nonce second = next_probe_nonce(now);
        ps.remember_probe(second, now);
        auto probe2 = candidates::encode_probe(public_key_, second, peer.probe_key);
        out_via(ps.addr, probe2, *peer.fresh_port);
    }
}

// Needs peer.direct to be set, since it is read at once. The address moves to last_direct, where
// watch_last_direct goes on testing it.
void Engine::kill_direct(Peer& peer, Instant now) {
    const Key key = peer.key;
    SocketAddr old = *peer.direct;
    peer.direct.reset();
    peer.last_direct = old;
    peer.last_direct_died = now;
    peer.watch_at = now + watch_gap;
    peer.missed = 0;
    peer.last_keepalive.reset();
    peer.looking_since = now;
    for (auto& ps : peer.paths) {
        ps.last_ack.reset();
        ps.restart(now);
    }
    note("path to " + keys::short_text(key) + " via " + old.text() + " died");
    // Asked after direct was cleared, so the event carries the route that is left rather than the
    // one that died.
    Path now_path = path(key);
    if (now_path.via == RelayVia::service) relay_used_.insert(key);
    emit(Event::path_event(key, now_path));
    emit(Event::simple(Event::Kind::need_candidates, key));
    // Peers reached through this device lose their route with it. Those whose route was still
    // being checked are cleared silently; a path event goes out for the established ones.
    for (auto& [k, other] : peers_) {
        if (other.via_device != key) continue;
        bool established = !other.via_device_check;
        other.via_device.reset();
        other.via_device_check.reset();
        other.looking_since.reset();
        if (other.via_hint == key) other.via_hint.reset();
        if (established) {
            Path op = path(k);
            if (op.via == RelayVia::service) relay_used_.insert(k);
            emit(Event::path_event(k, op));
        }
    }
}

// One peer's turn. The steps are ordered: timers and keepalives collect the indexes to probe, the
// probes go out, a death is then carried out, and a peer left without a direct path moves on to
// the verdicts.
void Engine::maintain_peer(const Key& key, Instant now) {
    Peer* pp = find(key);
    if (pp == nullptr) return;
    Peer& peer = *pp;
    std::vector<std::size_t> due;
    // 1. path timers
    for (std::size_t i = 0; i < peer.paths.size(); ++i) {
        auto& ps = peer.paths[i];
        switch (ps.state) {
            case PathStatus::checking:
                // The time limit is tested before the probe timer, so a path past it fails without
                // a last probe.
                if (now - ps.started > punch_give_up_) {
                    ps.state = PathStatus::failed;
                    ps.probes.clear();
                } else if (now >= ps.next_probe) {
                    // Counted before retry_gap is asked, so the gap is worked out with this probe
                    // included.
                    ps.unanswered += 1;
                    ps.next_probe = now + ps.retry_gap(probe_interval_);
                    due.push_back(i);
                }
                break;
            case PathStatus::valid:
                // The direct path is judged by the keepalive misses below, not by the age of its
                // last answer.
                if (peer.direct && ps.addr == *peer.direct) break;
                // With a keepalive of 25 s, a spare path fails once its last answer is more than
                // 75 s old, or when it has none.
                if (!ps.last_ack || now - *ps.last_ack > keepalive_ * 3) ps.state = PathStatus::failed;
                break;
            case PathStatus::failed:
                break;
        }
    }
    // 2. keepalives on the direct path
    bool dead = false;
    if (peer.direct) {
        bool fast = false;
        // Something was sent after the last datagram came in on the direct path, and the silence
        // has outlasted the fast gap. A keepalive further off than that gap is pulled to now, so
        // the test below passes in this same call.
        if (peer.last_tx && (!peer.last_direct_rx || *peer.last_tx > *peer.last_direct_rx) &&
            (!peer.last_direct_rx || now - *peer.last_direct_rx > fast_keepalive_)) {
            fast = true;
            if (peer.next_keepalive > now + fast_keepalive_) peer.next_keepalive = now;
        }
        if (now >= peer.next_keepalive) {
            const PathState* dp = peer.path_for(*peer.direct);
            std::optional<Instant> ack = dp ? dp->last_ack : std::nullopt;
            // Shared handling of a miss. The first one restarts the other paths too, so
            // alternatives are being checked before the direct path is given up; a count of 3 ends
            // it. With 25 s and 5 s gaps, no traffic and a confirmed path, a keepalive at 0 s that
            // stays unanswered gives misses at 25, 30 and 35 s, the last being the death.
            auto apply_miss = [&](bool just_became_one) {
                if (just_became_one) {
                    for (auto& ps : peer.paths)
                        if (ps.state != PathStatus::checking || ps.addr == *peer.direct) ps.restart(now);
                }
                if (peer.missed > 2) {
                    dead = true;
                    return;
                }
                peer.last_keepalive = now;
                fast = true;
            };
            // An answer counts if it came at or after the last keepalive; an older one says
            // nothing about that keepalive.
            if (peer.last_keepalive && ack && *ack >= *peer.last_keepalive) {
                peer.missed = 0;
                peer.last_keepalive = now;
                fast = fast || peer.direct_unconfirmed();
            } else if (peer.last_keepalive) {
                peer.missed += 1;
                // Passes true on the step from 0 to 1, so later misses do not restart the paths
                // again.
                apply_miss(peer.missed == 1);
            } else if (peer.missed == 1 || peer.missed > 2) {
                // No keepalive has been sent to judge by, but a count is already standing. It is
                // acted on as it is, without being raised.
                apply_miss(peer.missed == 1);
            } else {
                peer.last_keepalive = now;
                if (peer.missed == 0) fast = fast || peer.direct_unconfirmed();
                else fast = true;
            }
            if (!dead) {
                peer.next_keepalive = now + (fast ? fast_keepalive_ : keepalive_);
                for (std::size_t i = 0; i < peer.paths.size(); ++i)
                    if (peer.paths[i].addr == *peer.direct) {
                        due.push_back(i);
                        break;
                    }
            }
        }
    }
    // 3. probes
    for (auto i : due) send_probe(peer, i, now);
    // 4. death
    if (dead) kill_direct(peer, now);
    // Looked up afresh after the probes and a possible death. A peer that has a direct path needs
    // no verdict.
    pp = find(key);
    if (pp == nullptr || pp->direct) return;
    Peer& p = *pp;
    watch_last_direct(p, now);
    // 5. verdicts
    std::string reason = nat_ == 3 && p.nat == 3   ? "both-symmetric"
                         : (nat_ == 3) != (p.nat == 3) ? "symmetric-nat"
                                                       : "blocked";
    // std::all_of is true for an empty list, so emptiness is tested first: a peer without
    // candidate paths gets no verdict.
    bool all_failed = !p.paths.empty() && std::all_of(p.paths.begin(), p.paths.end(), [](const PathState& ps) {
        return ps.state == PathStatus::failed;
    });
    // A peer reached through another device has the reason recorded, but no event, fresh port or
    // back-off follows.
    if (p.via_device) {
        if (all_failed) p.why = reason;
        return;
    }
    // While a back-off runs nothing else is decided. At its end the paths are checked anew and
    // reported_why is cleared, which permits another verdict; why stays, so no_direct_reason can
    // still answer meanwhile.
    if (p.retry_at) {
        if (now >= *p.retry_at) {
            for (auto& ps : p.paths) {
                if (ps.state != PathStatus::valid) ps.state = PathStatus::checking;
                ps.unanswered = 0;
                ps.started = now;
                ps.next_probe = now;
            }
            p.retry_at.reset();
            p.reported_why.reset();
            emit(Event::simple(Event::Kind::need_candidates, key));
        }
        return;
    }
    if (p.reported_why || !all_failed) return;
    // One extra round before the verdict. The port number set here makes send_probe send its
    // second probe, and when the paths fail again fresh_port is set, so this branch is passed
    // over.
    if (fresh_ports_ && reason == "blocked" && !p.fresh_port) {
        fresh_port_high_ += 1;
        // Numbers count upwards and are not reused by this engine. Node::flush binds a side port
        // when it first meets a number it has no socket for.
        p.fresh_port = fresh_port_high_;
        for (auto& ps : p.paths) {
            if (ps.state != PathStatus::valid) ps.state = PathStatus::checking;
            ps.unanswered = 0;
            ps.started = now;
            ps.next_probe = now;
        }
        note(keys::short_text(key) + " unreachable from our port; checking from a fresh one");
        emit(Event::simple(Event::Kind::fresh_port, key));
        return;
    }
    // The trial is over: paths go back to the main socket, and the next round after the back-off
    // may try a new port.
    p.fresh_port.reset();
    for (auto& ps : p.paths) ps.socket = 0;
    p.reported_why = reason;
    p.why = reason;
    // With a keepalive above 150 s the lower bound would pass 600 s; both are then 600 s.
    Duration lower = std::min<Duration>(std::max<Duration>(keepalive_ * 4, std::chrono::seconds(2)), max_backoff);
    // With a keepalive of 25 s the lower bound is 100 s, so a back-off of 100 s grows to 200, 400
    // and then 600 s. std::clamp requires the lower bound not to exceed the upper.
    p.retry_backoff = std::clamp<Duration>(p.retry_backoff * 2, lower, max_backoff);
    p.retry_at = now + p.retry_backoff;
    note(keys::short_text(key) + " unreachable: " + reason);
    Event e = Event::simple(Event::Kind::unreachable, key);
    e.reason = reason;
    emit(e);
}

// Keeps testing the address of a dead direct path, every watch_gap at first and every keepalive
// once watch_quickly_for has passed since the death.
void Engine::watch_last_direct(Peer& peer, Instant now) {
    if (!peer.last_direct || now < peer.watch_at) return;
    peer.watch_at = now + (now - peer.last_direct_died < watch_quickly_for ? Duration(watch_gap) : keepalive_);
    const auto at = std::find_if(peer.paths.begin(), peer.paths.end(),
                                 [&](const PathState& ps) { return ps.addr == *peer.last_direct; });
    if (at == peer.paths.end()) {
        peer.last_direct.reset();  // new candidates took its place
        return;
    }
    // A path being checked is probed anyway.
    if (at->state != PathStatus::failed) return;
    // A single probe outside the normal timers; the path stays failed and its retry count is
    // untouched.
    peer.last_watch = now;
    send_probe(peer, static_cast<std::size_t>(at - peer.paths.begin()), now);
}

// One missed keepalive is enough here, whereas direct_shaky waits for the second.
bool Engine::direct_in_doubt(const Key& key) const {
    const Peer* p = find(key);
    if (p == nullptr || !p->direct) return false;
    if (p->missed != 0) return true;
    return p->direct_unconfirmed();
}

bool Engine::direct_shaky(const Key& key) const {
    const Peer* p = find(key);
    if (p == nullptr || !p->direct) return false;
    if (p->direct_unconfirmed()) return true;
    return p->missed > 1;
}

// True already when the direct path is in doubt, so a relay can be sought before the third miss
// ends that path.
bool Engine::wants_relay(const Key& key) const {
    if (find(key) == nullptr) return false;
    if (path(key).kind == PathKind::none) return true;
    return direct_in_doubt(key);
}

std::optional<std::string> Engine::no_direct_reason(const Key& key) const {
    const Peer* p = find(key);
    if (p == nullptr || p->direct) return std::nullopt;
    // Tested before why, because maintain_peer reaches no verdict for a peer without paths.
    if (p->paths.empty()) return std::string("no-address");
    return p->why;
}

// Measured against the engine's stored now_, not a fresh clock reading.
bool Engine::still_looking(const Key& key, Duration window) const {
    const Peer* p = find(key);
    return p != nullptr && now_ - p->search_started < window;
}

// A move must not disturb a search in progress: any checking path of a peer without a direct one
// forbids it, lighthouses aside. After that, open streams decide if the engine has streams, and
// connected peers if not.
bool Engine::can_move_socket() const {
    for (const auto& [k, p] : peers_) {
        if (p.lighthouse || p.direct) continue;
        if (std::any_of(p.paths.begin(), p.paths.end(),
                        [](const PathState& ps) { return ps.state == PathStatus::checking; }))
            return false;
    }
    if (streams_) return !streams_->any_open();
    return !has_connected_peers();
}

void Engine::network_changed(Instant now) {
    touch(now);
    // Copied out because the next call empties the list before it is set again.
    std::vector<stun::Address> servers;
    for (const auto& s : stun_.servers()) servers.push_back(s);
    stun_.set_servers({}, now);
    stun_.set_servers(servers, now);
    stun_.set_local([&] {
        std::vector<stun::Address> l;
        for (const auto& a : local_addresses_) l.push_back(stun::Address{a.v6, a.ip, a.port});
        return l;
    }());
    reported_addresses_.clear();
    for (auto& [k, p] : peers_) {
        for (auto& ps : p.paths) {
            ps.last_ack.reset();
            ps.restart(now);
        }
        // The direct path is kept but tested at once. With last_keepalive cleared, the next turn
        // sends a keepalive without counting a miss against one sent before the change.
        p.next_keepalive = now;
        p.last_keepalive.reset();
        p.missed = 0;
        p.search_started = now;
        p.reported_why.reset();
        p.why.reset();
        // Ends a running back-off, so the restarted paths can lead to a verdict of their own.
        p.retry_at.reset();
        p.fresh_port.reset();
        p.confirm_after = now;
    }
}

}  // namespace quillmere_net::node
