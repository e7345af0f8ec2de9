// Everything a node sends to a peer: tunnel packets, control messages, forced handshakes, and
// the choice of where one WireGuard datagram goes (direct, candidates, lighthouse, relay).
#include <algorithm>
#include <cstring>

#include "core/ip/packet.h"
#include "core/node/engine.h"
#include "core/wg/messages.h"

namespace quillmere_net::node {

namespace {
constexpr std::size_t relay_queue_limit = 512;
constexpr std::size_t seal_overhead = 148;
// Below this many segments a pump seals them on the engine thread. A stream's pump is at most
// a window of segments, and handing it to the workers and waiting for them cost the stream more
// than the sealing itself: two nodes' streams ran about a fifth faster one way (a tenth both
// ways) with pumps of up to a 1 MiB window sealed here than with the workers from 16 segments.
constexpr std::size_t seal_batch_from = 1024;
// Packets a stream pump sends at a time when its owner can send them on the way (see
// Engine::send_in_parts).
constexpr std::size_t pump_part = 128;
}  // namespace

std::optional<Key> Engine::peer_for_address(const std::variant<Ipv4, Ipv6>& ip) const {
    if (auto* v4 = std::get_if<Ipv4>(&ip)) return peer_for_overlay(*v4);
    auto it = peer_by_ip6_.find(std::get<Ipv6>(ip));
    if (it == peer_by_ip6_.end()) return std::nullopt;
    return it->second;
}

std::optional<Key> Engine::peer_for_overlay(const Ipv4& ip) const {
    auto it = peer_by_ip_.find(ip);
    if (it == peer_by_ip_.end()) return std::nullopt;
    return it->second;
}

void Engine::send_packet(Instant now, ByteView packet, Bytes* owned) {
    touch(now);
    if (packet.empty()) return;
    std::optional<Key> key;
    int version = packet[0] >> 4;
    if (version == 6 && packet.size() >= 40) {
        Ipv6 d{};
        std::memcpy(d.data(), packet.data() + 24, 16);
        key = peer_for_address(d);
    } else if (version == 4 && packet.size() >= 20) {
        Ipv4 d{};
        std::memcpy(d.data(), packet.data() + 16, 4);
        key = peer_for_overlay(d);
    } else {
        return;
    }
    if (!key) return;
    Peer* p = find(*key);
    Bytes clamped;
    ByteView out = packet;
    if (ip::is_tcp_syn(packet)) {
        clamped.assign(packet.begin(), packet.end());
        ip::clamp_mss(clamped);
        out = clamped;
    }
    if (!p->allow.empty()) flows_.outbound(out, now);
    if (version == 4 && out.size() > ip::tunnel_mtu) {
        bool dont_fragment = (out[6] & 0x40) != 0;
        if (dont_fragment) {
            if (std::equal(overlay_ip_.begin(), overlay_ip_.end(), out.begin() + 12))
                delivered_.push_back(ip::fragmentation_needed(out, ip::tunnel_mtu));
            return;
        }
        for (const auto& piece : ip::fragment_v4(out, ip::tunnel_mtu)) seal_and_send(*key, *p, piece, now);
        return;
    }
    seal_and_send(*key, *p, out, now, out.data() == packet.data() ? owned : nullptr);
}

void Engine::seal_and_send(const Key& key, ByteView packet, Instant now, Bytes* owned) {
    if (Peer* p = find(key)) seal_and_send(key, *p, packet, now, owned);
}

void Engine::seal_and_send(const Key& key, Peer& peer, ByteView packet, Instant now, Bytes* owned) {
    Peer* p = &peer;
    ensure_path(key, *p, now);
    // A packet that lies in a buffer of ours after room for the transport header, with room for
    // the padding and tag after it, is sealed where it lies.
    const std::size_t sealed_size = wg::transport_size(packet.size());
    if (owned != nullptr &&
        (packet.data() != owned->data() + wg::transport_field::payload || owned->capacity() < sealed_size))
        owned = nullptr;
    if (seal_batch_) {
        // A buffer of its own, since the encryption happens when the batch ends.
        Bytes buffer;
        if (owned != nullptr) {
            buffer = std::move(*owned);  // the same storage: `packet` still points into it
            buffer.resize(sealed_size);
        } else {
            buffer = take_buffer({});
            buffer.resize(packet.size() + seal_overhead);
        }
        // What is not sealed later goes back where it came from.
        const auto put_back = [&] {
            if (owned != nullptr) *owned = std::move(buffer);
            else recycle(std::move(buffer));
        };
        const std::size_t jobs = seal_later_.size();
        auto r = p->tunnel->encapsulate(packet, buffer, now, &seal_later_);
        if (r.action != wg::Action::to_network) {
            put_back();
            return;
        }
        p->last_tx = now;
        if (seal_later_.size() == jobs) {
            // Not a transport message (a handshake initiation): out at once.
            transmit(key, *p, r.data);
            put_back();
            return;
        }
        buffer.resize(r.data.size());
        sealed_later_.push_back({key, std::move(buffer)});
        // A long batch goes out in parts: whatever is sealed in place meanwhile (a control
        // message, a keepalive) leaves ahead of at most this many older counters, well inside
        // the receiver's replay window.
        constexpr std::size_t batch_limit = 512;
        if (sealed_later_.size() >= batch_limit) {
            end_seal_batch();
            seal_batch_ = true;
        }
        return;
    }
    if (owned != nullptr) {
        owned->resize(sealed_size);
        auto r = p->tunnel->encapsulate(packet, *owned, now);
        if (r.action != wg::Action::to_network) return;
        p->last_tx = now;
        if (r.data.data() != owned->data()) {
            transmit(key, *p, r.data);
            return;
        }
        owned->resize(r.data.size());
        transmit(key, *p, r.data, owned);
        return;
    }
    if (scratch_.size() < packet.size() + seal_overhead) scratch_.resize(packet.size() + seal_overhead);
    auto r = p->tunnel->encapsulate(packet, std::span(scratch_.data(), packet.size() + seal_overhead), now);
    if (r.action != wg::Action::to_network) return;
    p->last_tx = now;
    // The sealed datagram stays in the scratch buffer: transmit only copies it out.
    transmit(key, *p, r.data);
}

void Engine::end_seal_batch() {
    seal_batch_ = false;
    if (sealed_later_.empty()) return;
    if (!crypto_workers_) crypto_workers_ = std::make_unique<wg::CryptoWorkers>(crypto_threads_);
    seal_later_.run(*crypto_workers_);
    for (std::size_t i = 0; i < sealed_later_.size(); ++i) {
        SealedLater& s = sealed_later_[i];
        if (seal_later_.sealed(i)) transmit(s.key, s.bytes, &s.bytes);
        recycle(std::move(s.bytes));
    }
    sealed_later_.clear();
    seal_later_.clear();
}

bool Engine::end_seal_batch_later(wg::SealLater& seal) {
    seal.clear();
    if (sealed_later_.size() < seal_later_from) {
        end_seal_batch();
        return false;
    }
    for (const SealedLater& s : sealed_later_) {
        const Peer* p = find(s.key);
        if (p == nullptr || !sends_whole_direct(s.key, *p)) {
            end_seal_batch();
            return false;
        }
    }
    seal_batch_ = false;
    std::swap(seal, seal_later_);
    // Each buffer moves into its datagram whole (the jobs point into it), to the direct path.
    for (SealedLater& s : sealed_later_) transmit(s.key, s.bytes, &s.bytes);
    sealed_later_.clear();
    return true;
}

void Engine::ensure_path(const Key& key, Instant now) {
    if (Peer* p = find(key)) ensure_path(key, *p, now);
}

void Engine::ensure_path(const Key& key, Peer& p, Instant now) {
    if (p.lighthouse || p.direct || p.via_device) return;
    if (p.path_request_at && now - *p.path_request_at < std::chrono::seconds(1)) return;
    p.path_request_at = now;
    control::IntroductionRequest request{key};
    for (const auto& lh : lighthouses()) send_control(lh, request);
}

bool Engine::relay_ok(const Key& key) const {
    return (relay_ready_.count(key) || relay_opening_.count(key)) && relay_out_.size() < relay_queue_limit;
}

bool Engine::relay_copy(const Key& key, const Peer& p) const {
    return (p.missed != 0 || p.direct_unconfirmed()) && relay_ok(key);
}

std::vector<SocketAddr> Engine::extra_paths(const Peer& p, ByteView datagram) const {
    std::vector<SocketAddr> extra;
    if (datagram.empty() || datagram[0] != 4) return extra;
    if (p.direct_unconfirmed()) {
        for (const auto& ps : p.paths)
            if (ps.state != PathStatus::failed && ps.addr != *p.direct) extra.push_back(ps.addr);
    } else if (p.data_source && p.data_source->first != *p.direct) {
        const auto* d = p.path_for(*p.direct);
        if (!(d && d->last_ack && *d->last_ack >= p.data_source->second)) extra.push_back(p.data_source->first);
    }
    return extra;
}

bool Engine::sends_whole_direct(const Key& key, const Peer& p) const {
    static constexpr std::uint8_t transport[] = {4};
    return p.direct && !relay_copy(key, p) && extra_paths(p, transport).empty() && via(p) == 0 &&
           family_route(*p.direct).has_value();
}

void Engine::transmit(const Key& key, ByteView datagram, Bytes* owned) {
    if (Peer* p = find(key)) transmit(key, *p, datagram, owned);
}

void Engine::transmit(const Key& key, Peer& peer, ByteView datagram, Bytes* owned) {
    Peer* p = &peer;
    if (p->direct) {
        if (relay_copy(key, *p)) relay_out_.emplace_back(key, Bytes(datagram.begin(), datagram.end()));
        const std::vector<SocketAddr> extra = extra_paths(*p, datagram);
        if (owned != nullptr && extra.empty()) {
            out_via(*p->direct, std::move(*owned), via(*p));
            return;
        }
        out_via(*p->direct, datagram, via(*p));
        for (const auto& a : extra) out_via(a, datagram, 0);
        return;
    }
    const bool relay = relay_ok(key);
    std::vector<SocketAddr> spray;
    for (const auto& ps : p->paths)
        if (ps.state != PathStatus::failed) spray.push_back(ps.addr);
    std::optional<std::pair<SocketAddr, std::uint32_t>> route;
    if (p->via_device) {
        if (const Peer* lh = find(*p->via_device); lh && lh->direct) route = std::make_pair(*lh->direct, via(*p->via_device));
    }
    if (relay && (!route || p->via_device_check)) relay_out_.emplace_back(key, Bytes(datagram.begin(), datagram.end()));
    for (const auto& a : spray) out_via(a, datagram, 0);
    if (route) {
        Bytes frame;
        frame.reserve(33 + datagram.size());
        frame.push_back(0xF3);
        frame.insert(frame.end(), key.begin(), key.end());
        frame.insert(frame.end(), datagram.begin(), datagram.end());
        out_via(route->first, frame, route->second);
    }
}

std::uint32_t Engine::via(const Key& key) const {
    const Peer* p = find(key);
    return p == nullptr ? 0 : via(*p);
}

std::uint32_t Engine::via(const Peer& p) const {
    if (!p.direct) return 0;
    const auto* ps = p.path_for(*p.direct);
    return ps ? ps->socket : 0;
}

std::optional<SocketAddr> Engine::family_route(const SocketAddr& to) const {
    if (!to.v6) {
        if (ipv4_usable_) return to;
        if (!ipv6_usable_) return std::nullopt;
        std::array<std::uint8_t, 12> prefix = candidates::well_known_nat64;
        if (nat64_prefix_) std::copy(nat64_prefix_->begin(), nat64_prefix_->begin() + 12, prefix.begin());
        SocketAddr six = SocketAddr::v6_of(candidates::nat64_synthesize(prefix, to.ip4()), to.port);
        if (candidates::in_overlay6(six)) return std::nullopt;
        return six;
    }
    if (ipv6_usable_ && !candidates::in_overlay6(to)) return to;
    return std::nullopt;
}

void Engine::out_via(const SocketAddr& to, ByteView bytes, std::uint32_t socket) {
    auto dest = family_route(to);
    if (!dest) return;
    transmits_.push_back(Transmit{*dest, take_buffer(bytes), socket});
}

void Engine::out_via(const SocketAddr& to, Bytes&& bytes, std::uint32_t socket) {
    auto dest = family_route(to);
    if (!dest) return;
    transmits_.push_back(Transmit{*dest, std::move(bytes), socket});
}

void Engine::send_control(const Key& key, const control::Control& message) {
    Peer* p = find(key);
    if (p == nullptr) return;
    auto payload = control::encode(message);
    auto packet = ip::udp_packet(overlay_ip_, p->ip, control::port, control::port, payload);
    if (scratch_.size() < packet.size() + seal_overhead) scratch_.resize(packet.size() + seal_overhead);
    auto r = p->tunnel->encapsulate(packet, std::span(scratch_.data(), packet.size() + seal_overhead), latest_);
    if (r.action != wg::Action::to_network) return;
    transmit(key, r.data);
}

void Engine::start_handshake(const Key& key, Instant now) {
    touch(now);
    Peer* p = find(key);
    if (p == nullptr) return;
    std::array<std::uint8_t, 256> buffer{};
    auto r = p->tunnel->format_handshake_initiation(buffer, true, now);
    if (r.action != wg::Action::to_network) return;
    p->last_handshake_attempt = now;
    transmit(key, r.data);
}

std::optional<std::string> Engine::send_datagram(Instant now, const Key& key, ByteView data) {
    if (data.size() > datagram::max_datagram) return std::string("too large");
    Peer* p = find(key);
    if (p == nullptr) return std::string("unknown peer");
    std::uint32_t id = datagram_counter_++;
    auto pieces = datagram::fragment(id, data);
    if (auto* err = std::get_if<datagram::FragmentError>(&pieces)) return std::string(datagram::error_text(*err));
    const Ipv4 dest = p->ip;
    const auto& all = std::get<std::vector<Bytes>>(pieces);
    const int rounds = all.size() <= datagram::repeated_up_to ? 2 : 1;
    for (int round = 0; round < rounds; ++round)
        for (const auto& piece : all) {
            auto packet = ip::udp_packet(overlay_ip_, dest, datagram::port, datagram::port, piece);
            send_packet(now, packet);
        }
    return std::nullopt;
}

void Engine::hold_stream_pump() { stream_pump_held_ = true; }

void Engine::release_stream_pump(Instant now) {
    stream_pump_held_ = false;
    if (std::exchange(stream_pump_due_, false)) pump_streams(now);
}

void Engine::pump_streams(Instant now) {
    stream_pump_due_ = false;
    stream_segments_held_ = 0;
    if (!streams_) return;
    std::vector<Bytes> packets;
    std::vector<std::uint16_t> incoming;
    for (;;) {
        const bool more = streams_->poll(now, packets, incoming, send_queued_ ? pump_part : 0);
        send_stream_packets(now, packets, incoming);
        if (!more) return;
        send_queued_();
    }
}

void Engine::send_stream_packets(Instant now, std::vector<Bytes>& packets, std::vector<std::uint16_t>& incoming) {
    for (auto port : incoming) {
        Event e;
        e.kind = Event::Kind::incoming;
        e.port = port;
        emit(e);
    }
    // A pump's segments are sealed together on the crypto workers (their counters still taken
    // in order here); inside a batch already begun they join it, and its owner ends it.
    const bool own_batch = !seal_batch_ && packets.size() >= seal_batch_from;
    if (own_batch) begin_seal_batch();
    // Each segment lies after room for the transport header and is sealed there; its buffer
    // then goes out with it.
    const std::size_t room = streams_->headroom();
    for (auto& packet : packets) {
        if (packet.size() < room) continue;
        send_packet(now, ByteView(packet).subspan(room), room == wg::transport_field::payload ? &packet : nullptr);
    }
    if (own_batch) end_seal_batch();
    // Buffers that went out are made up from those the sent datagrams left, so the stack's
    // next segments find buffers of their own; the rest were copied and go back as they are.
    for (auto& packet : packets)
        if (packet.capacity() == 0 && !spare_.empty()) packet = take_buffer({});
    streams_->recycle(packets);
    incoming.clear();
}

std::optional<Transmit> Engine::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    Transmit t = std::move(transmits_.front());
    transmits_.pop_front();
    return t;
}

std::vector<Transmit> Engine::take_transmits() {
    std::vector<Transmit> out(std::make_move_iterator(transmits_.begin()), std::make_move_iterator(transmits_.end()));
    transmits_.clear();
    return out;
}

std::optional<std::pair<Key, Bytes>> Engine::next_relay_packet() {
    if (relay_out_.empty()) return std::nullopt;
    auto out = std::move(relay_out_.front());
    relay_out_.pop_front();
    return out;
}

std::vector<Bytes> Engine::take_delivered() { return std::exchange(delivered_, {}); }

namespace {
constexpr std::size_t spare_limit = 1024;
constexpr std::size_t spare_capacity_limit = 65536;
}  // namespace

Bytes Engine::take_buffer(ByteView content) {
    if (spare_.empty()) return Bytes(content.begin(), content.end());
    Bytes buffer = std::move(spare_.back());
    spare_.pop_back();
    buffer.assign(content.begin(), content.end());
    return buffer;
}

void Engine::recycle(Bytes&& buffer) {
    if (spare_.size() >= spare_limit || buffer.capacity() == 0 || buffer.capacity() > spare_capacity_limit) return;
    buffer.clear();
    spare_.push_back(std::move(buffer));
}

void Engine::recycle(std::vector<Bytes>&& buffers) {
    for (Bytes& b : buffers) recycle(std::move(b));
    // The list itself becomes the next turn's delivery list, with its capacity.
    if (delivered_.empty() && delivered_.capacity() < buffers.capacity()) {
        buffers.clear();
        delivered_.swap(buffers);
    }
}

std::vector<std::pair<Key, Bytes>> Engine::take_datagrams() {
    std::vector<std::pair<Key, Bytes>> out(std::make_move_iterator(datagrams_.begin()),
                                           std::make_move_iterator(datagrams_.end()));
    datagrams_.clear();
    return out;
}

}  // namespace quillmere_net::node
