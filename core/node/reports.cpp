// Peer statistics as JSON.
#include "core/json/writer.h"
#include "core/node/engine.h"

namespace quillmere_net::node {

std::optional<std::string> Engine::peer_stats(const Key& key, Instant now) const {
    const Peer* p = find(key);
    if (p == nullptr) return std::nullopt;
    Path current = path(key);
    const PathState* dp = p->direct ? p->path_for(*p->direct) : nullptr;
    auto stats = p->tunnel->stats(now);
    json::Writer w;
    w.begin_object();
    w.key("path").string(path_word(current.kind));
    w.key("addr");
    if (p->direct) w.string(p->direct->text());
    else w.null();
    w.key("kind");
    if (dp) w.string(candidates::word(dp->kind));
    else w.null();
    w.key("rtt_ms");
    if (dp && dp->srtt) w.raw(millis_text(*dp->srtt));
    else w.null();
    w.key("last_rx_ms");
    if (p->last_direct_rx)
        w.number(static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *p->last_direct_rx).count())));
    else w.null();
    w.key("nat").string(nat_word(p->nat));
    w.key("via");
    if (current.kind == PathKind::relay) w.string(current.via == RelayVia::device ? "device" : "service");
    else w.null();
    w.key("via_device");
    if (current.kind == PathKind::relay && current.device) w.string(key_hex(*current.device));
    else w.null();
    w.key("failure");
    if (p->reported_why) w.string(*p->reported_why);
    else w.null();
    w.key("why");
    if (auto reason = no_direct_reason(key)) w.string(*reason);
    else w.null();
    w.key("session").boolean(stats.since_handshake.has_value());
    w.key("tx_bytes").number(stats.tx_bytes);
    w.key("rx_bytes").number(stats.rx_bytes);
    w.key("datagrams_received").number(p->datagrams_received);
    w.key("candidates").begin_array();
    for (const auto& ps : p->paths) {
        w.begin_object();
        w.key("addr").string(ps.addr.text());
        w.key("kind").string(candidates::word(ps.kind));
        w.key("state").string(candidates::word(ps.state));
        w.key("rtt_ms");
        if (ps.srtt) w.raw(millis_text(*ps.srtt));
        else w.null();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

std::optional<health::Health> Engine::health(const Key& key, std::uint8_t relay_code,
                                             std::uint8_t away_code) const {
    const Peer* p = find(key);
    if (p == nullptr) return std::nullopt;
    if (direct_shaky(key)) return health::of({}, std::nullopt, relay_code, away_code, true);
    Path current = path(key);
    health::PathFacts facts;
    if (current.kind == PathKind::direct) facts.route = health::Route::direct;
    else if (current.via == RelayVia::service) facts.route = health::Route::service;
    else if (current.via == RelayVia::device && current.device) {
        facts.route = health::Route::device;
        facts.device = *current.device;
    }
    std::optional<std::string> reason;
    if (!p->direct) reason = p->paths.empty() ? std::optional<std::string>("no-address") : p->why;
    bool looking = still_looking(key, std::chrono::seconds(20));
    return health::of(facts, reason, relay_code, away_code, looking);
}

}  // namespace quillmere_net::node
