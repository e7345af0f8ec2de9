/*
 * Turns the daemon's requests into calls on a node and its engine, and their answers back into the
 * daemon's own types. make_engine_node comes first and hands over a node that was created without
 * error; after that, the helpers at the top convert addresses and paths on their way through. The
 * engine is asked for through node_ on each call and no reference to it is kept, so calls made
 * after replace_engine reach the engine the node holds then. send_packet leaves the sealing to
 * flush, so a flush has to follow it.
 */
#include "daemon/node/build.h"
#include "daemon/engine_node/engine_node.h"

namespace quillmere_net::daemon {
namespace {

json::SocketAddress to_json(const candidates::SocketAddr& a) { return json::SocketAddress{a.v6, a.ip, a.port}; }

candidates::SocketAddr to_node(const json::SocketAddress& a) {
    candidates::SocketAddr s;
    s.v6 = a.v6;
    s.ip = a.address;
    s.port = a.port;
    // An IPv4 address uses just the first four bytes; clearing the rest makes two addresses that
    // differ only there come out alike.
    if (!a.v6) std::fill(s.ip.begin() + 4, s.ip.end(), 0);
    return s;
}

std::vector<candidates::SocketAddr> to_node(const std::vector<json::SocketAddress>& list) {
    std::vector<candidates::SocketAddr> out;
    out.reserve(list.size());
    for (const auto& a : list) out.push_back(to_node(a));
    return out;
}

// Gives a path only as far as its details go: a direct path with no address becomes none, and a
// relay without a named device counts as going through the service.
Path to_path(const node::Path& p) {
    switch (p.kind) {
    case node::PathKind::direct:
        if (p.addr) return Path::direct(to_json(*p.addr));
        return Path::none();
    case node::PathKind::relay:
        if (p.via == node::RelayVia::device && p.device) return Path::through_device(*p.device);
        return Path::through_service();
    case node::PathKind::none: break;
    }
    return Path::none();
}

}  // namespace

Key32 EngineNode::public_key() const { return node_->engine().public_key(); }

bool EngineNode::has_socket(bool v6) const {
    if (v6) return node_->ipv6_port().has_value();
    auto a = node_->local_addr();
    return a && !a->v6;
}

std::optional<json::SocketAddress> EngineNode::socket_address(bool v6) const {
    auto a = node_->local_addr();
    if (!v6) {
        if (a && !a->v6) return to_json(*a);
        return std::nullopt;
    }
    if (a && a->v6) return to_json(*a);
    auto port = node_->ipv6_port();
    if (!port) return std::nullopt;
    // Only the port is known here, so the address is all zeros; a caller must not take it for an
    // address others can reach.
    return json::SocketAddress{true, {}, *port};
}

std::array<std::uint8_t, 4> EngineNode::overlay_ipv4() const { return node_->engine().overlay_ip(); }
std::array<std::uint8_t, 16> EngineNode::overlay_ipv6() const { return node_->engine().overlay_ip6(); }
bool EngineNode::lighthouse() const { return node_->engine().is_lighthouse(); }

std::optional<service::Answer> EngineNode::service_answer() const {
    auto a = node_->engine().service_answer();
    if (!a) return std::nullopt;
    return service::Answer{a->allowed, a->at};
}

// The answer keeps its own time in at, while the engine is also given the current steady-clock
// time.
void EngineNode::set_service_answer(const service::Answer& answer) {
    node_->engine().set_service_answer(answer.allowed, answer.at, std::chrono::steady_clock::now());
}

void EngineNode::tell_service(Instant now) { node_->engine().tell_service(std::nullopt, now); }

std::vector<std::pair<Key32, std::uint32_t>> EngineNode::replace_engine(const config::NodeConfig& settings) {
    return node_->replace_engine(settings);
}

void EngineNode::check_from_fresh_port(const Key32& peer, std::uint32_t number, Instant now) {
    node_->engine().check_from_fresh_port(peer, number, now);
}

void EngineNode::add_peer(const PeerSettings& p, Instant now) {
    node::PeerConfig c;
    c.public_key = p.key;
    c.lighthouse = p.lighthouse;
    if (p.endpoint) c.endpoint = to_node(*p.endpoint);
    // A rule that doesn't parse is left out and the peer is still added with the others, so
    // c.allow can be shorter than p.rules.
    for (const std::string& text : p.rules) {
        if (auto rule = node::PortRule::parse(text)) c.allow.push_back(*rule);
    }
    c.reach = p.reach;
    c.helper = p.helper;
    c.own = p.own;
    node_->engine().add_peer(c, now);
}

// An unknown peer gives nullopt, while a known peer with no path gives Path::none(); callers can
// tell the two apart because has_peer is asked first.
std::optional<Path> EngineNode::path(const Key32& peer) const {
    if (!node_->engine().has_peer(peer)) return std::nullopt;
    return to_path(node_->engine().path(peer));
}

std::optional<std::string> EngineNode::unreachable(const Key32& peer) const {
    return node_->engine().no_direct_reason(peer);
}

// Both codes are cut down to one byte, so they must lie between 0 and 255; 256 would reach the
// engine as 0.
std::optional<Health> EngineNode::health(const Key32& peer, int relay_code, int away_code) const {
    auto h = node_->engine().health(peer, static_cast<std::uint8_t>(relay_code), static_cast<std::uint8_t>(away_code));
    if (!h) return std::nullopt;
    return Health{h->route, h->through, h->hint};
}

std::vector<Key32> EngineNode::lighthouses() const { return node_->engine().lighthouses(); }

std::vector<json::SocketAddress> EngineNode::local_candidates() const {
    std::vector<json::SocketAddress> out;
    for (const auto& c : node_->local_candidates()) out.push_back(to_json(c.addr));
    return out;
}

std::vector<json::SocketAddress> EngineNode::stun_servers() const {
    std::vector<json::SocketAddress> out;
    for (const auto& a : node_->engine().stun_servers()) out.push_back(to_json(a));
    return out;
}

void EngineNode::set_stun_servers(const std::vector<json::SocketAddress>& servers, Instant now) {
    const auto list = to_node(servers);
    node_->engine().set_stun_servers(list, now);
}

// Picks the mapped entries out of the node's local candidates, so local_candidates lists these
// addresses too.
std::vector<json::SocketAddress> EngineNode::mapped_candidates() const {
    std::vector<json::SocketAddress> out;
    for (const auto& c : node_->local_candidates()) {
        if (c.kind == candidates::CandidateKind::mapped) out.push_back(to_json(c.addr));
    }
    return out;
}

void EngineNode::set_mapped_candidates(const std::vector<json::SocketAddress>& addresses, Instant) {
    const auto list = to_node(addresses);
    node_->engine().set_mapped_candidates(list);
}

bool EngineNode::set_peer_candidates(const Key32& peer, const std::vector<std::string>& candidates, Instant now) {
    candidates::CandidateSet set;
    for (const std::string& text : candidates) set.candidates.push_back({text, std::nullopt, true});
    return node_->engine().set_peer_candidates(peer, set, now);
}

bool EngineNode::remember_endpoint(const Key32& peer, const json::SocketAddress& address, Instant now) {
    return node_->engine().remember_endpoint(peer, to_node(address), now);
}

void EngineNode::send_packet(Instant now, std::span<const std::uint8_t> packet) {
    // The packets sent before the next flush are sealed together then.
    node_->engine().begin_seal_batch();
    node_->engine().send_packet(now, packet);
}

void EngineNode::flush() { node_->flush(); }

std::error_code EngineNode::poll(std::chrono::milliseconds longest, int also_readable) {
    return node_->poll(longest, also_readable);
}

std::vector<Bytes> EngineNode::take_delivered() { return node_->engine().take_delivered(); }

Built make_engine_node(const config::NodeConfig& settings) {
    std::error_code error;
    auto node = net::Node::create(settings, error);
    if (!node) {
        const bool in_use = error == std::errc::address_in_use;
        return {nullptr, {in_use ? BuildError::Kind::address_in_use : BuildError::Kind::other, error.message()}};
    }
    // The daemon's node sends, and seals its large batches, off the service loop's thread.
    node->send_on_own_thread();
    return {std::make_unique<EngineNode>(std::move(node)), {}};
}

// Fields that the event's kind doesn't use keep their defaults, so a reader must look at kind
// first.
Event path_log_event(const node::Event& e) {
    Event out;
    out.peer = e.peer;
    switch (e.kind) {
    case node::Event::Kind::path:
        out.kind = Event::Kind::path;
        out.path = to_path(e.path);
        // The kind is tested after to_path, which may have turned a direct path into none; a round
        // trip is kept only for a path that stayed direct, and is cut to whole milliseconds, so
        // 1.9 ms becomes 1.
        if (e.rtt && out.path.kind == Path::Kind::direct)
            out.path.rtt = std::chrono::duration_cast<std::chrono::milliseconds>(*e.rtt);
        break;
    case node::Event::Kind::unreachable:
        out.kind = Event::Kind::unreachable;
        out.reason = e.reason;
        break;
    case node::Event::Kind::nat:
        out.kind = Event::Kind::nat;
        // Only numbers up to 3 are cast; 4 or more becomes NatKind::unknown.
        out.nat = e.nat <= 3 ? static_cast<NatKind>(e.nat) : NatKind::unknown;
        break;
    case node::Event::Kind::fresh_port: out.kind = Event::Kind::fresh_port; break;
    case node::Event::Kind::service:
        out.kind = Event::Kind::service;
        out.allowed = e.allowed;
        out.at = e.at;
        break;
    // An engine event of a kind not listed above still comes out, as other, with its peer.
    default: out.kind = Event::Kind::other;
    }
    return out;
}

}  // namespace quillmere_net::daemon
