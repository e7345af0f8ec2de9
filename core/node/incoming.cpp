// Incoming datagrams: classification, the probe exchange, lighthouse forwarding, and the
// WireGuard step with the bookkeeping that tells which way a peer is reachable.
#include <algorithm>
#include <cstring>

#include "core/keys/node_key.h"
#include "core/node/engine.h"
#include "core/wg/messages.h"
#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::node {

namespace {

// Probe nonces remembered per peer: at least the latest 256 (nonces without a time stamp are
// known as seen only while kept), and every one still within the freshness window, up to a
// bound far above what a peer probing all its paths sends in that time.
constexpr std::size_t seen_probes_kept = 256;
constexpr std::size_t seen_probes_bound = 8192;

constexpr std::uint8_t forward_request = 0xF3;
constexpr std::uint8_t forwarded = 0xF4;

Key key_at(ByteView bytes, std::size_t at) {
    Key k{};
    std::memcpy(k.data(), bytes.data() + at, 32);
    return k;
}

using qm::bytes::le32;

std::span<const std::uint8_t> address_bytes(const SocketAddr& a) {
    return std::span<const std::uint8_t>(a.ip.data(), a.v6 ? 16 : 4);
}

}  // namespace

SocketAddr Engine::normalise(const SocketAddr& from) const {
    SocketAddr a = candidates::unmap_v4(from);
    if (!a.v6 || (!from.v6)) return a;
    if (ipv4_usable_ && !nat64_prefix_) return a;
    std::array<std::uint8_t, 12> prefix = candidates::well_known_nat64;
    if (nat64_prefix_) std::copy(nat64_prefix_->begin(), nat64_prefix_->begin() + 12, prefix.begin());
    if (std::equal(prefix.begin(), prefix.end(), a.ip.begin()))
        return SocketAddr::v4({a.ip[12], a.ip[13], a.ip[14], a.ip[15]}, a.port);
    return a;
}

void Engine::handle_datagram_on(Instant now, std::uint32_t socket, const SocketAddr& raw_from, ByteView bytes) {
    touch(now);
    if (bytes.empty()) return;
    if (candidates::in_overlay6(raw_from)) return;
    rx_socket_ = socket;
    const SocketAddr from = normalise(raw_from);
    if (bytes.size() >= 20 && bytes[0] < 0x40 && bytes[4] == 0x21 && bytes[5] == 0x12 && bytes[6] == 0xA4 &&
        bytes[7] == 0x42 && ((std::size_t(bytes[2]) << 8) | bytes[3]) == bytes.size() - 20) {
        if (stun_.handle(bytes, now)) refresh_local_candidates();
        return;
    }
    switch (bytes[0]) {
        case 1:
            if (bytes.size() == wg::initiation_size && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) {
                const auto verdict = screen_handshake(from, bytes, now);
                if (verdict == wg::HandshakeLimiter::Verdict::limited) return;
                // The sender of an initiation is found with the cheap checks first (mac1, and
                // under load mac2, answered with a cookie reply) and only then the
                // Diffie-Hellman; the lookup also counts the message toward the node's load.
                std::array<std::uint8_t, wg::cookie_reply_size> reply{};
                auto r = wg::read_initiation_anonymous(identity_, *cookies_, bytes, address_bytes(from), now, reply,
                                                       verdict == wg::HandshakeLimiter::Verdict::cookie_first);
                if (r.opened) ++initiations_opened_;
                if (r.status == wg::AnonymousInitiation::Status::cookie_reply) {
                    ++cookie_replies_sent_;
                    flood_seen(now);
                    out_via(from, std::span(reply.data(), r.reply_size), socket);
                }
                else if (r.status == wg::AnonymousInitiation::Status::ok && peers_.count(r.initiator))
                    decapsulate(r.initiator, from, bytes, std::nullopt, now);
            }
            break;
        case 2:
            if (bytes.size() == wg::response_size &&
                screen_handshake(from, bytes, now) == wg::HandshakeLimiter::Verdict::limited)
                return;
            [[fallthrough]];
        case 3:
        case 4:
            if (auto key = identify(bytes, now)) decapsulate(*key, from, bytes, std::nullopt, now);
            break;
        case forward_request:
            if (!handle_forward_request(from, bytes)) return;
            break;
        case forwarded:
            if (!handle_forwarded(from, bytes, now)) return;
            break;
        case candidates::probe_type:
            handle_probe(socket, from, bytes, now);
            break;
        case candidates::ack_type:
            handle_ack(socket, from, bytes, now);
            break;
        default:
            break;
    }
    // Held during a node's batch, the pump runs once at its end; beyond this many segments
    // taken meanwhile it runs on the way, so a long batch's acknowledgements are not all left
    // to its end.
    constexpr std::size_t held_segments_limit = 512;
    if (!stream_pump_held_ || stream_segments_held_ >= held_segments_limit) pump_streams(now);
    else stream_pump_due_ = true;
}

void Engine::open_ahead(std::span<const ByteView> datagrams) {
    open_ahead_.clear();
    // Fewer than this and the hand-over to other threads costs more than it saves.
    const std::size_t minimum = open_ahead_from_;
    if (crypto_threads_ <= 1 || datagrams.size() < minimum) return;
    for (const ByteView d : datagrams) {
        if (d.size() < wg::transport_overhead || le32(d, 0) != 4) continue;
        auto index = peer_by_index_.find(wg::Tunnel::index_of(le32(d, 4)));
        if (index == peer_by_index_.end()) continue;
        if (Peer* p = find(index->second)) p->tunnel->open_later(d, open_ahead_);
    }
    if (open_ahead_.size() < minimum) {
        open_ahead_.clear();
        return;
    }
    if (!crypto_workers_) crypto_workers_ = std::make_unique<wg::CryptoWorkers>(crypto_threads_);
    open_ahead_.run(*crypto_workers_);
}

void Engine::receive_keys(wg::ReceiveKeys& out) const {
    for (const auto& [key, peer] : peers_) peer.tunnel->receive_keys(out);
}

wg::HandshakeLimiter::Verdict Engine::screen_handshake(const SocketAddr& from, ByteView bytes, Instant now) {
    // A wrong mac1 spends nobody's budget; a right one needs only our public key, so beyond it
    // each sender address gets a few handshakes (or cookie replies) a second. One whose budget
    // is spent is turned away before the keyed hash. A steady flood of either kind from one
    // address lists it for the kernel to drop.
    using Verdict = wg::HandshakeLimiter::Verdict;
    const auto source = address_bytes(from);
    if (!handshake_limiter_.has_token(source, now)) {
        ++handshakes_limited_;
        flood_seen(now);
        if (handshake_limiter_.refused(source)) block_sender(from, now);
        return Verdict::limited;
    }
    if (!wg::check_mac1(identity_.mac1_key, bytes)) {
        if (handshake_limiter_.wrong_mac1(source, now)) {
            flood_seen(now);
            block_sender(from, now);
        }
        return Verdict::limited;
    }
    const Verdict verdict = handshake_limiter_.allow(source, now);
    if (verdict == Verdict::limited) ++handshakes_limited_;
    if (verdict != Verdict::allowed) flood_seen(now);
    return verdict;
}

void Engine::block_sender(const SocketAddr& from, Instant now) {
    SocketAddr sender = from;
    sender.port = 0;
    sender.flow = 0;
    sender.scope = 0;
    if (sender.v6) std::fill(sender.ip.begin() + 8, sender.ip.end(), std::uint8_t{0});
    const auto listed = std::find_if(blocked_senders_.begin(), blocked_senders_.end(),
                                     [&](const BlockedSender& b) { return b.address == sender; });
    if (listed != blocked_senders_.end() || blocked_senders_.size() >= max_blocked) return;
    blocked_senders_.push_back({sender, now + block_time});
    ++blocked_senders_changed_;
    ++senders_blocked_;
}

void Engine::flood_seen(Instant now) {
    if (flood_) {
        flood_->last = now;
        return;
    }
    flood_ = Flood{now, now, cookie_replies_sent_, handshakes_limited_, handshake_limiter_.evicted(), senders_blocked_};
    warn("handshake flood: answering with cookie replies, and turning away addresses past their budget");
}

void Engine::flood_upkeep(Instant now) {
    // Over once a minute has passed without a sign of it, so that one that comes and goes is
    // told once.
    if (!flood_ || now - flood_->last < std::chrono::minutes(1)) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(flood_->last - flood_->since).count();
    std::string text = "handshake flood over after " + std::to_string(seconds) + " s: " +
                       std::to_string(cookie_replies_sent_ - flood_->cookies) + " cookie replies, " +
                       std::to_string(handshakes_limited_ - flood_->limited) + " messages turned away";
    if (const auto crowded = handshake_limiter_.evicted() - flood_->crowded; crowded != 0)
        text += ", " + std::to_string(crowded) + " new addresses asked for a cookie first";
    if (const auto blocked = senders_blocked_ - flood_->blocked; blocked != 0)
        text += ", " + std::to_string(blocked) + " times a sender's handshakes were left to the system to drop";
    flood_.reset();
    warn(std::move(text));
}

std::optional<Key> Engine::identify(ByteView bytes, Instant now) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t type = le32(bytes, 0);
    if (type < 1 || type > 4) return std::nullopt;
    std::uint32_t receiver = 0;
    switch (type) {
        case 1: {
            // Forwarded or relayed: there is no sender address a cookie could bind to, and the
            // one it came from proves nothing. It counts toward the load like any initiation
            // and, under load, is refused before the Diffie-Hellman.
            auto r = wg::read_initiation_anonymous(identity_, *cookies_, bytes, {}, now);
            if (r.opened) ++initiations_opened_;
            if (r.status == wg::AnonymousInitiation::Status::ok && peers_.count(r.initiator)) return r.initiator;
            return std::nullopt;
        }
        case 2:
            if (bytes.size() != 92) return std::nullopt;
            receiver = le32(bytes, 8);
            break;
        case 3:
            if (bytes.size() != 64) return std::nullopt;
            receiver = le32(bytes, 4);
            break;
        case 4:
            if (bytes.size() < 32) return std::nullopt;
            receiver = le32(bytes, 4);
            break;
    }
    auto it = peer_by_index_.find(wg::Tunnel::index_of(receiver));
    if (it == peer_by_index_.end()) return std::nullopt;
    return it->second;
}

// False when handling ends without pumping the streams (no such sender or receiver).
bool Engine::handle_forward_request(const SocketAddr& from, ByteView bytes) {
    if (bytes.size() < 34 || !is_lighthouse_) return true;
    const Registration* sender = nullptr;
    Key sender_key{};
    for (const auto& [k, r] : registrations_)
        if (r.addr == from) {
            sender = &r;
            sender_key = k;
            break;
        }
    if (sender == nullptr) return false;
    Key wanted = key_at(bytes, 1);
    if (!may_meet(sender_key, wanted)) return false;
    auto target = registrations_.find(wanted);
    if (target == registrations_.end()) return false;
    Bytes out;
    out.reserve(bytes.size());
    out.push_back(0xF4);
    out.insert(out.end(), sender_key.begin(), sender_key.end());
    out.insert(out.end(), bytes.begin() + 33, bytes.end());
    out_via(target->second.addr, out, 0);
    return true;
}

bool Engine::handle_forwarded(const SocketAddr& from, ByteView bytes, Instant now) {
    if (bytes.size() <= 33) return true;
    const Key* lighthouse = nullptr;
    for (const auto& [k, p] : peers_) {
        if (!p.lighthouse) continue;
        bool match = p.direct == from ||
                     std::any_of(p.paths.begin(), p.paths.end(), [&](const PathState& ps) { return ps.addr == from; });
        if (match) {
            lighthouse = &k;
            break;
        }
    }
    if (lighthouse == nullptr) return false;
    Key via = *lighthouse;
    Key sender = key_at(bytes, 1);
    ByteView inner = bytes.subspan(33);
    auto found = identify(inner, now);
    if (!found || *found != sender) return true;
    decapsulate(sender, std::nullopt, inner, via, now);
    return true;
}

void Engine::handle_probe(std::uint32_t socket, const SocketAddr& from, ByteView bytes, Instant now) {
    if (bytes.size() < 33) return;
    Key key = key_at(bytes, 1);
    Peer* p = find(key);
    if (p == nullptr) return;
    auto nonce = candidates::verify_probe(bytes, p->probe_key);
    if (!nonce) return;
    auto seen = std::find_if(p->seen_probes.begin(), p->seen_probes.end(),
                             [&](const SeenProbe& s) { return s.nonce == *nonce; });
    if (seen != p->seen_probes.end()) {
        // Nothing fresh proves the sender is the peer: a duplicate on the way gets one more
        // answer where the original came from, and neither ever makes a path.
        if (seen->from != from || seen->answered_again) return;
        seen->answered_again = true;
        out_via(from, candidates::encode_ack(public_key_, *nonce, from, p->probe_key), socket);
        return;
    }
    if (!probe_is_fresh(*p, *nonce, now)) return;
    p->seen_probes.push_back({*nonce, from, now, false});
    while (p->seen_probes.size() > seen_probes_bound ||
           (p->seen_probes.size() > seen_probes_kept && now - p->seen_probes.front().at > probe_freshness))
        p->seen_probes.pop_front();
    auto ack = candidates::encode_ack(public_key_, *nonce, from, p->probe_key);
    p->last_direct_rx = now;
    if (auto* ps = p->path_for(from)) {
        if (ps->state == PathStatus::failed) ps->restart(now);
    } else if (p->add_candidate(from, CandidateKind::peer_reflexive, now)) {
        note("probe from new address " + from.text());
    }
    if (p->reported_why) {
        p->reported_why.reset();
        p->retry_at.reset();
    }
    out_via(from, ack, socket);
}

bool Engine::probe_is_fresh(Peer& peer, const candidates::Nonce& nonce, Instant now) {
    const auto stamp = candidates::nonce_stamp(nonce);
    if (!stamp) return true;
    const std::int64_t clock = wall_seconds(now);
    const std::int64_t off = static_cast<std::int64_t>(*stamp) - clock;
    const std::int64_t window = probe_freshness.count();
    if (off >= -window && off <= window && *stamp >= wall_seconds(created_) - probe_before_start.count()) return true;
    // Said once in a while: clocks far apart keep every probe of the peer's refused.
    if (!peer.stale_probe_said || now - *peer.stale_probe_said >= std::chrono::minutes(10)) {
        peer.stale_probe_said = now;
        warn("probe from " + keys::short_text(peer.key) + " stamped " + std::to_string(off) +
             " s from our clock refused (sent again by someone, or the clocks disagree)");
    }
    return false;
}

void Engine::handle_ack(std::uint32_t socket, const SocketAddr& from, ByteView bytes, Instant now) {
    if (bytes.size() < 33) return;
    Key key = key_at(bytes, 1);
    Peer* p = find(key);
    if (p == nullptr) return;
    auto content = candidates::verify_ack(bytes, p->probe_key);
    if (!content) return;
    PathState* matched = nullptr;
    Duration sample{0};
    for (auto& ps : p->paths) {
        auto it = std::find_if(ps.probes.begin(), ps.probes.end(),
                               [&](const auto& o) { return o.nonce == content->nonce; });
        if (it == ps.probes.end()) continue;
        matched = &ps;
        sample = std::max(Duration{0}, Duration(now - it->sent));
        std::erase_if(ps.probes, [&](const auto& o) { return o.nonce == content->nonce; });
        break;
    }
    if (matched == nullptr) return;
    auto mark = [&](PathState& ps) {
        ps.add_rtt_sample(sample);
        if (!(socket != 0 && ps.state == PathStatus::valid)) ps.socket = socket;
        ps.state = PathStatus::valid;
        ps.last_ack = now;
    };
    mark(*matched);
    const SocketAddr answered = matched->addr;
    if (matched->addr != from) {
        p->add_candidate(from, CandidateKind::peer_reflexive, now);
        if (auto* other = p->path_for(from)) mark(*other);
    }
    p->last_direct_rx = now;
    p->missed = 0;
    p->reported_why.reset();
    p->retry_at.reset();
    p->retry_backoff = Duration{0};
    SocketAddr observed = candidates::unmap_v4(content->observed);
    if (candidates::usable_local(observed) &&
        std::find(local_addresses_.begin(), local_addresses_.end(), observed) == local_addresses_.end() &&
        std::find(reported_addresses_.begin(), reported_addresses_.end(), observed) == reported_addresses_.end()) {
        reported_addresses_.insert(reported_addresses_.begin(), observed);
        if (reported_addresses_.size() > 4) reported_addresses_.resize(4);
        refresh_local_candidates();
    }
    p = find(key);
    if (p == nullptr) return;
    // Only a path this answer proved alive may replace the current one: another path's
    // round-trip time is as old as its last answer, and what answered there may have gone since
    // (a peer whose port changed).
    auto chosen = candidates::choose(p->paths, p->direct, now, keepalive_ * 3);
    if (chosen && chosen != p->direct && (*chosen == from || *chosen == answered)) select(key, *chosen, now);
}

void Engine::decapsulate(const Key& key, const std::optional<SocketAddr>& from, ByteView bytes,
                         const std::optional<Key>& via, Instant now) {
    Peer* p = find(key);
    if (p == nullptr || bytes.empty()) return;
    std::vector<Bytes> replies;
    std::optional<ByteView> packet;
    ByteView source = from ? address_bytes(*from) : ByteView{};
    auto r = p->tunnel->decapsulate(source, bytes, opened_, now);
    bool authenticated = false;
    switch (r.action) {
        case wg::Action::error:
            return;
        case wg::Action::to_network: {
            replies.emplace_back(r.data.begin(), r.data.end());
            // A cookie reply proves nothing about the sender; everything else that the tunnel
            // answers (a handshake response, queued packets) followed an authenticated message.
            authenticated = bytes[0] != 3 && replies.front()[0] != 3;
            for (;;) {
                auto more = p->tunnel->decapsulate(source, {}, opened_, now);
                if (more.action == wg::Action::to_network) {
                    replies.emplace_back(more.data.begin(), more.data.end());
                    continue;
                }
                if (more.action == wg::Action::to_tunnel_ipv4 || more.action == wg::Action::to_tunnel_ipv6)
                    packet = more.data;
                break;
            }
            break;
        }
        case wg::Action::to_tunnel_ipv4:
        case wg::Action::to_tunnel_ipv6:
            packet = r.data;
            authenticated = true;
            break;
        case wg::Action::done:
            // A keepalive, or the response that completed our handshake.
            authenticated = bytes[0] == 4 || bytes[0] == 2;
            break;
    }
    if (authenticated) {
        // Heard again after a silence (a lift, a tunnel under a road): the streams to the peer
        // that wait out a backed-off retransmission send again now, not at their next try, up to
        // a second later. A second at least: the streams' tries are a second apart at most, so
        // that is an outage; the shorter gaps of a lossy link are the streams' own to repair.
        constexpr auto silence = std::chrono::seconds(1);
        if (streams_ && p->last_heard && now - *p->last_heard >= silence) streams_->peer_heard(p->ip, now);
        p->last_heard = now;
        bookkeeping(*p, from, via, now);
    }
    for (const auto& d : replies) transmit(key, d);
    if (packet) intake(key, *p, *packet, from, now);
}

void Engine::bookkeeping(Peer& peer, const std::optional<SocketAddr>& from, const std::optional<Key>& via,
                         Instant now) {
    const Key key = peer.key;
    if (from) {
        peer.last_direct_rx = now;
        peer.reported_why.reset();
        peer.retry_at.reset();
        const PathState* before = peer.path_for(*from);
        bool was_valid = before && before->state == PathStatus::valid;
        if (before == nullptr) peer.add_candidate(*from, CandidateKind::peer_reflexive, now);
        if (auto* ps = peer.path_for(*from)) {
            if (ps->state != PathStatus::valid) ps->socket = rx_socket_;
            ps->last_ack = now;
            ps->state = PathStatus::valid;
        }
        if (!peer.direct) {
            select(key, *from, now);
            return;
        }
        if (*from == *peer.direct) return;
        const PathState* d = peer.path_for(*peer.direct);
        if (d && d->last_ack && now - *d->last_ack <= fast_keepalive_) {
            if (was_valid) return;
            if (!peer.data_source || now - peer.data_source->second > fast_keepalive_ * 3) {
                peer.data_source = std::make_pair(*from, now);
                peer.next_keepalive = now;
            }
            return;
        }
        if (!was_valid) {
            select(key, *from, now);
        } else if (!peer.last_keepalive) {
            peer.next_keepalive = now;
        } else if (!d || !d->last_ack || *d->last_ack < *peer.last_keepalive) {
            if (now - *peer.last_keepalive > fast_keepalive_) select(key, *from, now);
        } else if (now - *peer.last_keepalive > fast_keepalive_ * 3) {
            peer.next_keepalive = now;
        }
        return;
    }
    // The peer is heard, though not directly: the address where its direct path was is worth
    // a probe at once (at most one a second).
    if (!peer.direct && peer.last_direct) {
        const Instant soonest = peer.last_watch ? std::max(now, *peer.last_watch + fast_keepalive_) : now;
        peer.watch_at = std::min(peer.watch_at, soonest);
    }
    if (via) {
        peer.last_direct_rx = now;
        if (peer.direct) return;
        bool report = false;
        if (peer.via_device != via) {
            peer.via_device = via;
            peer.via_device_check.reset();
            report = true;
        } else if (peer.via_device_check) {
            peer.via_device_check.reset();
            report = true;
        }
        if (report) emit(Event::path_event(key, Path::through_device(*via)));
        return;
    }
    if (auto it = relay_ready_.find(key); it != relay_ready_.end()) it->second = now;
    if (path(key).via == RelayVia::service && !relay_used_.count(key)) {
        relay_used_.insert(key);
        emit(Event::path_event(key, Path::through_service()));
    }
    if (peer.direct && peer.missed == 0 && !peer.direct_unconfirmed()) {
        peer.confirm_after = now;
        peer.next_keepalive = now;
    }
}

}  // namespace quillmere_net::node
