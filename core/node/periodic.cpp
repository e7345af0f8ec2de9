// The engine's periodic work (at most once per tick), lighthouse registration and elections,
// and the next deadline.
#include <algorithm>

#include "core/node/engine.h"

namespace quillmere_net::node {

namespace {

// Overseers first, then higher score, then smaller key.
bool ranks_before(const std::pair<Key, control::Candidacy>& a, const std::pair<Key, control::Candidacy>& b) {
    bool ao = a.second.role == control::Role::overseer, bo = b.second.role == control::Role::overseer;
    if (ao != bo) return ao;
    if (a.second.score != b.second.score) return a.second.score > b.second.score;
    return a.first < b.first;
}

}  // namespace

std::vector<Key> elect(std::vector<std::pair<Key, control::Candidacy>> members, std::size_t count) {
    std::erase_if(members, [](const auto& m) {
        return !(m.second.role == control::Role::overseer ||
                 (m.second.role != control::Role::never && m.second.capable));
    });
    std::stable_sort(members.begin(), members.end(), ranks_before);
    std::vector<Key> out;
    for (std::size_t i = 0; i < members.size() && i < count; ++i) out.push_back(members[i].first);
    return out;
}

void Engine::periodic(Instant now) {
    if (now - now_ < tick_interval_) {
        pump_streams(now);
        return;
    }
    now_ = now;
    registration_pass(now);
    if (is_lighthouse_) lighthouse_upkeep(now);
    service_pass(now);
    // Relay-service paths that ended.
    for (auto it = relay_used_.begin(); it != relay_used_.end();) {
        Path p = path(*it);
        if (p.via == RelayVia::service) {
            ++it;
            continue;
        }
        Key k = *it;
        it = relay_used_.erase(it);
        if (p.kind == PathKind::none) emit(Event::path_event(k, Path::none()));
    }
    // Fall back to a lighthouse when no direct path turned up in time.
    std::vector<std::pair<Key, Key>> fallbacks;
    for (const auto& [k, p] : peers_) {
        if (p.direct || p.via_device || !p.looking_since || now - *p.looking_since < punch_timeout_) continue;
        std::optional<Key> chosen;
        if (p.via_hint)
            if (const Peer* h = find(*p.via_hint); h && h->direct) chosen = *p.via_hint;
        if (!chosen)
            for (const auto& [lk, lp] : peers_)
                if (lp.lighthouse && lp.direct && lk != k) {
                    chosen = lk;
                    break;
                }
        if (chosen) fallbacks.emplace_back(k, *chosen);
    }
    for (const auto& [k, lh] : fallbacks) {
        Peer* p = find(k);
        note("direct path timed out; trying through lighthouse");
        p->via_device = lh;
        p->via_device_check = now;
        start_handshake(k, now);
    }
    // Route attempts that did not settle.
    for (auto& [k, p] : peers_) {
        if (p.via_device_check && now - *p.via_device_check >= std::chrono::seconds(12)) {
            p.via_device.reset();
            p.via_device_check.reset();
            p.looking_since.reset();
        }
    }
    // Forced handshakes.
    std::vector<Key> keys;
    for (const auto& [k, p] : peers_) keys.push_back(k);
    for (const auto& k : keys) {
        Peer* p = find(k);
        if (!(p->direct || p->via_device)) continue;
        if (p->tunnel->stats(now).since_handshake) continue;
        if (p->last_handshake_attempt && now - *p->last_handshake_attempt < handshake_retry_) continue;
        start_handshake(k, now);
    }
    // WireGuard timers.
    std::array<std::uint8_t, 256> buffer{};
    for (const auto& k : keys) {
        Peer* p = find(k);
        if (p == nullptr) continue;
        auto r = p->tunnel->update_timers(buffer, now);
        if (r.action == wg::Action::to_network) {
            Bytes d(r.data.begin(), r.data.end());
            transmit(k, d);
        }
    }
    reassembler_.expire(now);
    handshake_limiter_.expire(now);
    if (std::erase_if(blocked_senders_, [&](const BlockedSender& b) { return now >= b.until; }) != 0)
        ++blocked_senders_changed_;
    flood_upkeep(now);
    refresh_local_candidates();
    pump_streams(now);
}

void Engine::registration_pass(Instant now) {
    if (last_registration_ && now - *last_registration_ < registration_interval_) return;
    last_registration_ = now;
    control::CandidacyMsg m;
    for (const auto& c : local_candidates()) m.endpoints.push_back(c.addr);
    m.candidacy = candidacy_;
    for (const auto& k : lighthouses()) send_control(k, m);
}

void Engine::lighthouse_upkeep(Instant now) {
    auto before = registrations_.size();
    std::erase_if(registrations_, [&](const auto& e) { return now - e.second.at >= registration_ttl_; });
    if (registrations_.size() != before) last_election_.reset();
    else if (last_election_ && now - *last_election_ < registration_interval_) return;
    if (now - lighthouse_since_ < registration_interval_ * 2) return;
    bool missing = false;
    for (const auto& [k, p] : peers_)
        if (p.lighthouse && !registrations_.count(k)) missing = true;
    if (missing && now - lighthouse_since_ < registration_ttl_) return;
    hold_election(now);
    last_election_ = now;
}

void Engine::hold_election(Instant now) {
    (void)now;
    std::vector<std::pair<Key, control::Candidacy>> members;
    for (const auto& [k, r] : registrations_) members.emplace_back(k, r.candidacy);
    members.emplace_back(public_key_, candidacy_);
    auto chosen = elect(members, lighthouse_count_);
    if (lighthouse_ && std::find(chosen.begin(), chosen.end(), public_key_) == chosen.end())
        chosen.push_back(public_key_);
    for (auto& [k, p] : peers_) {
        bool in = std::find(chosen.begin(), chosen.end(), k) != chosen.end();
        if (in) p.lighthouse = true;
        else if (p.lighthouse && !p.lighthouse_configured) p.lighthouse = false;
    }
    control::Lighthouses message;
    for (const auto& k : chosen) {
        control::LighthouseEntry e;
        e.key = k;
        if (k == public_key_) {
            for (const auto& c : local_candidates()) e.endpoints.push_back(c.addr);
        } else if (auto it = registrations_.find(k); it != registrations_.end()) {
            e.endpoints.push_back(it->second.addr);
            e.endpoints.insert(e.endpoints.end(), it->second.endpoints.begin(), it->second.endpoints.end());
        }
        message.entries.push_back(std::move(e));
    }
    std::vector<Key> registered;
    for (const auto& [k, r] : registrations_) registered.push_back(k);
    for (const auto& k : registered) send_control(k, message);
}

void Engine::service_pass(Instant now) {
    std::vector<Key> keys;
    for (const auto& [k, p] : peers_)
        if (p.own) keys.push_back(k);
    for (const auto& k : keys) {
        Peer* p = find(k);
        if (path(k).kind == PathKind::none) {
            p->has_path = false;
            continue;
        }
        if (service_answer_ && !p->has_path && p->known_answer != service_answer_) {
            p->tell_service_at = now;
            p->service_told = 0;
        }
        p->has_path = true;
        if (p->tell_service_at && now >= *p->tell_service_at) {
            if (service_answer_) {
                send_control(k, control::ServiceAnswer{service_answer_->allowed, service_answer_->at, false});
                ++service_sent_;
            }
            p = find(k);
            p->service_told = std::min<std::uint32_t>(p->service_told + 1, 6);
            p->tell_service_at = p->service_told >= 6 ? now + std::chrono::seconds(3600)
                                                      : now + std::chrono::seconds(1u << p->service_told);
        }
    }
}

Instant Engine::poll_timeout(Instant now) const {
    Instant deadline = now_ + tick_interval_;
    for (const auto& [k, p] : peers_) {
        for (const auto& ps : p.paths)
            if (ps.state == PathStatus::checking) deadline = std::min(deadline, ps.next_probe);
        if (p.direct) deadline = std::min(deadline, p.next_keepalive);
        if (p.retry_at) deadline = std::min(deadline, *p.retry_at);
        if (!p.direct && p.last_direct) deadline = std::min(deadline, p.watch_at);
    }
    if (auto due = stun_.next_due()) deadline = std::min(deadline, *due);
    if (streams_)
        if (auto delay = streams_->poll_delay(now)) deadline = std::min(deadline, now + *delay);
    return deadline;
}

}  // namespace quillmere_net::node
