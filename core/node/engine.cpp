#include "core/node/engine.h"

#include <algorithm>
#include <cstring>

#include "core/ip/packet.h"
#include "core/keys/node_key.h"
#include "core/node/tcp_streams.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::node {

namespace {

constexpr std::size_t max_queue = 256;
constexpr std::size_t max_paths = 24;

stun::Address to_stun(const SocketAddr& a) {
    stun::Address s;
    s.v6 = a.v6;
    s.ip = a.ip;
    s.port = a.port;
    return s;
}

std::vector<stun::Address> to_stun(std::span<const SocketAddr> list) {
    std::vector<stun::Address> out;
    for (const auto& a : list) out.push_back(to_stun(a));
    return out;
}

bool is_loopback(const SocketAddr& a) {
    if (!a.v6) return a.ip[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[15] == 1;
}

std::uint8_t nat_from_word(std::string_view w) {
    if (w == "open") return 1;
    if (w == "endpoint-independent") return 2;
    if (w == "address-dependent" || w == "symmetric") return 3;
    return 0;
}

}  // namespace

std::size_t KeyHash::operator()(const Key& k) const {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

Ipv4 overlay_ip_of(const Key& key) {
    std::uint8_t last = key[1] == 254 ? 1 : key[1] == 255 ? 2 : static_cast<std::uint8_t>(key[1] + 1);
    return {10, 77, key[0], last};
}

Ipv6 overlay_ip6_of(const Key& key) { return ip::overlay_ip6(key); }

// --- Peer ---

PathState* Peer::path_for(const SocketAddr& address) {
    for (auto& p : paths)
        if (p.addr == address) return &p;
    return nullptr;
}

const PathState* Peer::path_for(const SocketAddr& address) const {
    for (const auto& p : paths)
        if (p.addr == address) return &p;
    return nullptr;
}

bool Peer::add_candidate(const SocketAddr& address, CandidateKind kind, Instant now) {
    if (candidates::in_overlay6(address)) return false;
    if (auto* existing = path_for(address)) {
        if (existing->state != PathStatus::valid) existing->restart(now);
        if (kind != CandidateKind::peer_reflexive && existing->kind == CandidateKind::peer_reflexive)
            existing->kind = kind;
        return false;
    }
    if (paths.size() >= max_paths) {
        auto failed = std::find_if(paths.begin(), paths.end(),
                                   [](const PathState& p) { return p.state == PathStatus::failed; });
        if (failed == paths.end()) return false;
        paths.erase(failed);
    }
    paths.push_back(PathState::fresh(address, kind, now));
    return true;
}

bool Peer::direct_unconfirmed() const {
    if (!confirm_after) return false;
    if (!direct) return true;
    const auto* p = path_for(*direct);
    if (p == nullptr || !p->last_ack) return true;
    return *p->last_ack < *confirm_after;
}

// --- Engine ---

Engine::Engine(const config::NodeConfig& config, Instant now, std::chrono::system_clock::time_point wall)
    : private_key_(config.private_key),
      public_key_(config.private_key.public_key()),
      identity_(wg::StaticIdentity::from_private(config.private_key.bytes())),
      cookies_(std::make_shared<wg::CookieChecker>()),
      wall_at_created_(wall),
      created_(now),
      overlay_ip_(overlay_ip_of(public_key_)),
      overlay_ip6_(overlay_ip6_of(public_key_)),
      punch_timeout_(config.punch_timeout),
      keepalive_(config.keepalive),
      fast_keepalive_(config.fast_keepalive),
      probe_interval_(config.probe_interval),
      punch_give_up_(config.punch_give_up),
      registration_interval_(config.registration_interval),
      registration_ttl_(config.registration_ttl),
      handshake_retry_(config.handshake_retry),
      tick_interval_(config.tick_interval),
      lighthouse_count_(config.lighthouses),
      candidacy_(config.candidacy),
      lighthouse_(config.lighthouse),
      fresh_ports_(config.fresh_ports),
      nat64_prefix_(config.nat64_prefix),
      now_(now),
      latest_(now),
      is_lighthouse_(config.lighthouse),
      lighthouse_since_(now),
      stun_({}, config.stun_keepalive, now) {
    crypto_threads_ = config.crypto_workers == 0 ? wg::CryptoWorkers::machine_cores() : config.crypto_workers;
    for (const auto& a : config.advertise) {
        SocketAddr s;
        s.v6 = a.v6;
        s.ip = a.address;
        s.port = a.port;
        advertise_.push_back(s);
    }
    std::vector<stun::Address> servers;
    for (const auto& a : config.stun_servers) {
        stun::Address s;
        s.v6 = a.v6;
        s.ip = a.address;
        s.port = a.port;
        servers.push_back(s);
    }
    stun_.set_servers(servers, now);
    qm::crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&probe_serial_), sizeof probe_serial_));
    scratch_.resize(65535 + 148);
    opened_.resize(65535 + 148);
    if (config.streams) {
        std::array<std::uint8_t, 8> seed_bytes{};
        qm::crypto::random_bytes(seed_bytes);
        std::uint64_t seed = 0;
        for (auto b : seed_bytes) seed = (seed << 8) | b;
        streams_ = make_tcp_streams(overlay_ip_, *config.streams, now, seed);
        open_ahead_from_ = 512;
    }
}

Engine::~Engine() = default;

Peer* Engine::find(const Key& key) {
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

const Peer* Engine::find(const Key& key) const {
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : &it->second;
}

const Peer* Engine::peer(const Key& key) const { return find(key); }

void Engine::set_wall_clock(Instant now, std::chrono::system_clock::time_point wall) {
    wall_at_created_ = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - created_);
}

std::int64_t Engine::wall_seconds(Instant at) const {
    const auto wall = wall_at_created_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - created_);
    return std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
}

void Engine::note(std::string text) {
    if (notes_.size() >= max_queue) notes_.pop_front();
    notes_.push_back(std::move(text));
}

void Engine::warn(std::string text) {
    if (warnings_.size() >= max_queue) warnings_.pop_front();
    warnings_.push_back(text);
    note(std::move(text));
}

void Engine::emit(Event event) {
    if (events_.size() >= max_queue) events_.pop_front();
    events_.push_back(std::move(event));
}

std::optional<Event> Engine::poll_event() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::vector<Event> Engine::take_events() {
    std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

bool Engine::add_peer(const PeerConfig& config, Instant now) {
    touch(now);
    const Key& key = config.public_key;
    if (key == public_key_) return false;
    auto endpoint = config.endpoint ? std::optional(candidates::unmap_v4(*config.endpoint)) : std::nullopt;
    if (Peer* p = find(key)) {
        p->allow = config.allow;
        p->helper = config.helper;
        if (config.reach) p->reach = std::set<Key>(config.reach->begin(), config.reach->end());
        else p->reach.reset();
        if (p->own != config.own) {
            p->own = config.own;
            if (p->own && service_answer_) p->tell_service_at = now;
            else p->tell_service_at.reset();
            p->service_told = 0;
        }
        if (config.lighthouse) {
            p->lighthouse = true;
            p->lighthouse_configured = true;
            last_registration_.reset();
        }
        if (endpoint) p->add_candidate(*endpoint, CandidateKind::configured, now);
        return true;
    }
    Ipv4 ip4 = overlay_ip_of(key);
    if (ip4 == overlay_ip_ || peer_by_ip_.count(ip4)) {
        note("a device was not added: its address " + SocketAddr::v4(ip4, 0).ip_text() + " is already in use");
        return false;
    }
    Ipv6 ip6 = overlay_ip6_of(key);
    if (ip6 == overlay_ip6_ || peer_by_ip6_.count(ip6)) {
        note("a device was not added: its address " + SocketAddr::v6_of(ip6, 0).ip_text() +
             " is already in use");
        return false;
    }
    if (config.lighthouse) last_registration_.reset();
    std::uint32_t index = next_index_++;
    wg::TunnelConfig tc;
    tc.private_key = private_key_.bytes();
    tc.peer_public = key;
    tc.index = index;
    tc.cookies = cookies_;
    tc.wall_at_created = wall_at_created_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                now - created_);
    tc.created = now;
    tc.opened_ahead = &open_ahead_;
    tc.keys_changed = &receive_keys_changed_;
    Peer peer;
    peer.key = key;
    peer.ip = ip4;
    peer.ip6 = ip6;
    peer.index = index;
    peer.tunnel = std::make_unique<wg::Tunnel>(std::move(tc));
    peer.probe_key = candidates::probe_key(private_key_.bytes(), key);
    peer.allow = config.allow;
    if (config.reach) peer.reach = std::set<Key>(config.reach->begin(), config.reach->end());
    peer.helper = config.helper;
    peer.own = config.own;
    peer.lighthouse = config.lighthouse;
    peer.lighthouse_configured = config.lighthouse;
    peer.next_keepalive = now;
    peer.search_started = now;
    if (endpoint) peer.add_candidate(*endpoint, CandidateKind::configured, now);
    peer_by_index_[index] = key;
    peer_by_ip_[ip4] = key;
    peer_by_ip6_[ip6] = key;
    peers_.emplace(key, std::move(peer));
    return true;
}

bool Engine::remove_peer(const Key& key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) return false;
    Ipv4 ip4 = it->second.ip;
    peers_.erase(it);
    ++receive_keys_changed_;
    relay_used_.erase(key);
    external_relay_closed(key);
    std::erase_if(peer_by_index_, [&](const auto& e) { return e.second == key; });
    std::erase_if(peer_by_ip_, [&](const auto& e) { return e.second == key; });
    std::erase_if(peer_by_ip6_, [&](const auto& e) { return e.second == key; });
    registrations_.erase(key);
    for (auto& [k, p] : peers_) {
        if (p.via_device == key) {
            p.via_device.reset();
            p.via_device_check.reset();
        }
        if (p.via_hint == key) p.via_hint.reset();
    }
    if (streams_) streams_->abort_remote(ip4);
    return true;
}

bool Engine::set_peer_own(const Key& key, bool own, Instant now) {
    Peer* p = find(key);
    if (p == nullptr) return false;
    if (p->own != own) {
        p->own = own;
        if (own && service_answer_) p->tell_service_at = now;
        else p->tell_service_at.reset();
        p->service_told = 0;
    }
    return true;
}

bool Engine::set_peer_candidates(const Key& key, const candidates::CandidateSet& set, Instant now) {
    touch(now);
    Peer* p = find(key);
    if (p == nullptr) return false;
    auto list = set.to_candidates();
    std::erase_if(p->paths, [&](const PathState& ps) {
        if (ps.state != PathStatus::failed) return false;
        return std::none_of(list.begin(), list.end(), [&](const auto& c) { return c.addr == ps.addr; });
    });
    for (const auto& c : list) p->add_candidate(c.addr, c.kind, now);
    for (auto& ps : p->paths)
        if (ps.state == PathStatus::failed) ps.restart(now);
    if (set.nat) p->nat = nat_from_word(*set.nat);
    p->reported_why.reset();
    p->retry_at.reset();
    p->retry_backoff = Duration{0};
    if (!p->direct && !p->looking_since) p->looking_since = now;
    return true;
}

void Engine::look_for(const Key& key, Instant now) {
    if (find(key) != nullptr) ensure_path(key, now);
}

std::vector<Key> Engine::peer_keys() const {
    std::vector<Key> out;
    for (const auto& [k, p] : peers_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

std::uint8_t Engine::peer_nat(const Key& key) const {
    const Peer* p = find(key);
    return p ? p->nat : 255;
}

Path Engine::path(const Key& key) const {
    const Peer* p = find(key);
    if (p == nullptr) return Path::none();
    if (p->direct) return Path::direct(*p->direct);
    if (p->via_device && !p->via_device_check) return Path::through_device(*p->via_device);
    auto it = relay_ready_.find(key);
    if (it != relay_ready_.end() && it->second && now_ - *it->second < std::chrono::seconds(45))
        return Path::through_service();
    return Path::none();
}

void Engine::select(const Key& key, const SocketAddr& address, Instant now) {
    touch(now);
    if (candidates::in_overlay6(address)) return;
    Peer* p = find(key);
    if (p == nullptr) return;
    bool had = p->direct.has_value();
    p->direct = address;
    p->why.reset();
    p->via_device.reset();
    p->via_device_check.reset();
    p->looking_since.reset();
    p->missed = 0;
    p->last_keepalive.reset();
    p->data_source.reset();
    p->next_keepalive = now + keepalive_;
    std::optional<Duration> rtt;
    if (const auto* ps = p->path_for(address)) rtt = ps->srtt;
    emit(Event::path_event(key, Path::direct(address), rtt));
    note("direct path to " + keys::short_text(key) + " via " + address.text());
    if (!had) {
        if (!p->tunnel->stats(now).since_handshake) start_handshake(key, now);
        if (!local_candidates().empty()) send_control(key, candidates_message());
    }
}

void Engine::set_local_addresses(std::span<const SocketAddr> addresses, bool ipv4_usable, bool ipv6_usable) {
    local_addresses_.clear();
    for (const auto& a : addresses)
        if (candidates::usable_local(a) || is_loopback(a)) local_addresses_.push_back(a);
    ipv4_usable_ = ipv4_usable;
    ipv6_usable_ = ipv6_usable;
    stun_.set_local(to_stun(local_addresses_));
    refresh_local_candidates();
}

void Engine::add_mapped_candidate(const SocketAddr& address) {
    SocketAddr a = candidates::unmap_v4(address);
    if (std::find(mapped_candidates_.begin(), mapped_candidates_.end(), a) == mapped_candidates_.end()) {
        mapped_candidates_.insert(mapped_candidates_.begin(), a);
        if (mapped_candidates_.size() > 4) mapped_candidates_.resize(4);
    }
    refresh_local_candidates();
}

void Engine::set_mapped_candidates(std::span<const SocketAddr> addresses) {
    std::vector<SocketAddr> list;
    for (const auto& a : addresses) {
        SocketAddr u = candidates::unmap_v4(a);
        if (!list.empty() && list.back() == u) continue;
        list.push_back(u);
    }
    if (list.size() > 4) list.resize(4);
    if (list == mapped_candidates_) return;
    mapped_candidates_ = std::move(list);
    refresh_local_candidates();
}

std::vector<candidates::Candidate> Engine::local_candidates() const {
    std::vector<candidates::Candidate> out;
    auto add = [&](const SocketAddr& a, CandidateKind kind) {
        if (out.size() >= 16 || candidates::in_overlay6(a)) return;
        for (const auto& c : out)
            if (c.addr == a) return;
        out.push_back({a, kind});
    };
    const auto& base = advertise_.empty() ? local_addresses_ : advertise_;
    for (const auto& a : base)
        if (!a.v6) add(a, CandidateKind::lan);
    for (const auto& a : base)
        if (a.v6) add(a, CandidateKind::ipv6);
    for (const auto& a : mapped_candidates_) add(a, CandidateKind::mapped);
    for (const auto& m : stun_.mapped()) {
        SocketAddr a;
        a.v6 = m.v6;
        a.ip = m.ip;
        a.port = m.port;
        add(a, CandidateKind::reflexive);
    }
    for (const auto& a : reported_addresses_) add(a, CandidateKind::reflexive);
    return out;
}

candidates::CandidateSet Engine::local_candidate_set() const {
    auto list = local_candidates();
    return candidates::CandidateSet::from_candidates(list, nat_word(nat_));
}

control::Candidates Engine::candidates_message() const {
    control::Candidates m;
    for (const auto& c : local_candidates()) {
        m.endpoints.push_back(c.addr);
        m.kinds.push_back(static_cast<std::uint8_t>(c.kind));
    }
    m.nat = nat_;
    return m;
}

void Engine::refresh_local_candidates() {
    auto kind = static_cast<std::uint8_t>(stun_.nat_kind());
    if (kind != 0 && kind != nat_) {
        nat_ = kind;
        Event e;
        e.kind = Event::Kind::nat;
        e.nat = kind;
        emit(e);
    }
    auto list = local_candidates();
    if (list == announced_candidates_ && nat_ == announced_nat_) return;
    announced_candidates_ = list;
    announced_nat_ = nat_;
    emit(Event{});  // local_candidates
    auto message = candidates_message();
    std::vector<Key> targets;
    for (const auto& [k, p] : peers_)
        if (p.direct || p.via_device) targets.push_back(k);
    for (const auto& k : targets) send_control(k, message);
}

std::vector<std::pair<Key, std::uint32_t>> Engine::fresh_ports_by_peer() const {
    std::vector<std::pair<Key, std::uint32_t>> out;
    for (const auto& [k, p] : peers_) {
        if (p.fresh_port) {
            out.emplace_back(k, *p.fresh_port);
            continue;
        }
        if (p.direct)
            if (const auto* ps = p.path_for(*p.direct); ps && ps->socket != 0) out.emplace_back(k, ps->socket);
    }
    return out;
}

void Engine::check_from_fresh_port(const Key& key, std::uint32_t socket, Instant now) {
    touch(now);
    if (socket == 0 || !fresh_ports_) return;
    fresh_port_high_ = std::max(fresh_port_high_, socket);
    Peer* p = find(key);
    if (p == nullptr) return;
    p->fresh_port = socket;
    for (auto& ps : p->paths)
        if (ps.state != PathStatus::valid) ps.restart(now);
}

bool Engine::in_use() const {
    if (streams_) return streams_->in_use();
    return std::any_of(peers_.begin(), peers_.end(),
                       [](const auto& e) { return e.second.direct || e.second.via_device; });
}

void Engine::send_udp(const Ipv4& destination, std::uint16_t port, ByteView payload, Instant now) {
    auto packet = ip::udp_packet(overlay_ip_, destination, port, port, payload);
    send_packet(now, packet);
}

std::vector<std::uint32_t> Engine::fresh_ports_in_use() const {
    std::set<std::uint32_t> used;
    for (const auto& [k, p] : peers_) {
        if (p.fresh_port && *p.fresh_port != 0) used.insert(*p.fresh_port);
        for (const auto& ps : p.paths)
            if (ps.socket != 0) used.insert(ps.socket);
    }
    return {used.begin(), used.end()};
}

bool Engine::peer_is_own(const Key& key) const {
    const Peer* p = find(key);
    return p != nullptr && p->own;
}

bool Engine::remember_endpoint(const Key& key, const SocketAddr& address, Instant now) {
    Peer* p = find(key);
    if (p == nullptr) return false;
    p->add_candidate(candidates::unmap_v4(address), CandidateKind::peer_reflexive, now);
    return true;
}

std::vector<Key> Engine::lighthouses() const {
    std::vector<Key> out;
    for (const auto& [k, p] : peers_)
        if (p.lighthouse) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<SocketAddr> Engine::stun_servers() const {
    std::vector<SocketAddr> out;
    for (const auto& s : stun_.servers()) {
        SocketAddr a;
        a.v6 = s.v6;
        a.ip = s.ip;
        a.port = s.port;
        out.push_back(a);
    }
    return out;
}

void Engine::set_stun_servers(std::span<const SocketAddr> servers, Instant now) {
    stun_.set_servers(to_stun(servers), now);
    stun_.set_local(to_stun(local_addresses_));
}

bool Engine::may_meet(const Key& a, const Key& b) const {
    if (peers_.empty()) return true;
    if (const Peer* pa = find(a); pa && pa->reach) {
        if (pa->reach->empty() || !pa->reach->count(b)) return false;
    }
    if (const Peer* pb = find(b); pb && pb->reach) {
        if (pb->reach->empty()) return false;
        return pb->reach->count(a) != 0;
    }
    return true;
}

bool Engine::has_connected_peers() const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [](const auto& e) { return e.second.direct || e.second.via_device; });
}

// --- relay service bookkeeping ---

void Engine::external_relay_opening(const Key& key) {
    if (find(key) != nullptr && !relay_ready_.count(key)) relay_opening_.insert(key);
}

void Engine::external_relay_ready(const Key& key, Instant now) {
    touch(now);
    relay_opening_.erase(key);
    if (find(key) == nullptr) return;
    relay_ready_.try_emplace(key, std::nullopt);  // an entry already there keeps its instant
    announce_to_peer(key);
}

void Engine::external_relay_closed(const Key& key) {
    relay_opening_.erase(key);
    relay_ready_.erase(key);
    std::erase_if(relay_out_, [&](const auto& e) { return e.first == key; });
    bool was_used = relay_used_.erase(key) != 0;
    if (was_used && find(key) != nullptr && path(key).kind == PathKind::none)
        emit(Event::path_event(key, Path::none()));
}

void Engine::receive_relay_packet(const Key& key, ByteView packet, Instant now) {
    touch(now);
    if (!relay_ready_.count(key) || packet.empty()) return;
    std::optional<Key> sender = identify(packet, now);
    if (!sender || *sender != key) return;
    decapsulate(key, std::nullopt, packet, std::nullopt, now);
}

bool Engine::own_device_may_help(const Key& key) const {
    const Peer* p = find(key);
    if (p == nullptr || p->lighthouse) return false;
    for (const auto& [k, other] : peers_)
        if (k != key && other.lighthouse && other.direct) return true;
    return false;
}

bool Engine::set_service_answer(bool allowed, std::uint64_t at, Instant now) {
    touch(now);
    const ServiceAnswer offered{allowed, at};
    if (!service::wins(offered, service_answer_)) return false;
    service_answer_ = offered;
    tell_service(std::nullopt, now);
    return true;
}

void Engine::tell_service(const std::optional<Key>& except, Instant now) {
    for (auto& [k, p] : peers_) {
        if (!p.own || (except && *except == k)) continue;
        if ((service_answer_ && p.known_answer != service_answer_) || (!service_answer_ && p.known_answer)) {
            p.tell_service_at = now;
            p.service_told = 0;
        }
    }
}

void Engine::announce_to_peer(const Key& key) {
    if (find(key) == nullptr) return;
    send_control(key, candidates_message());
}

}  // namespace quillmere_net::node
