#include "core/node/events.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/json/writer.h"
#include "platform/crypto/digests.h"

namespace quillmere_net::node {

std::string key_hex(const Key& key) {
    return qm::crypto::hex_lower(key);
}

std::string millis_text(Duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = (d - secs).count();
    double ms = (static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9) * 1000.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", ms);
    std::string s = buf;
    // Shortest form that reads back the same value.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, ms);
        if (std::strtod(buf, nullptr) == ms) {
            s = buf;
            break;
        }
    }
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string_view nat_word(std::uint8_t nat) {
    switch (nat) {
        case 1: return "open";
        case 2: return "endpoint-independent";
        case 3: return "address-dependent";
        default: return "unknown";
    }
}

std::string_view path_word(PathKind kind) {
    switch (kind) {
        case PathKind::direct: return "direct";
        case PathKind::relay: return "relay";
        default: return "none";
    }
}

Event Event::path_event(const Key& peer, Path path, std::optional<Duration> rtt) {
    Event e;
    e.kind = Kind::path;
    e.peer = peer;
    e.path = std::move(path);
    e.rtt = rtt;
    return e;
}

Event Event::simple(Kind kind, const Key& peer) {
    Event e;
    e.kind = kind;
    e.peer = peer;
    return e;
}

std::string Event::to_json() const {
    json::Writer w;
    w.begin_object();
    switch (kind) {
        case Kind::local_candidates:
            w.key("type").string("local_candidates");
            break;
        case Kind::need_candidates:
            w.key("peer").string(key_hex(peer)).key("type").string("need_candidates");
            break;
        case Kind::path: {
            w.key("addr");
            if (path.kind == PathKind::direct && path.addr) w.string(path.addr->text());
            else w.null();
            w.key("path").string(path_word(path.kind));
            w.key("peer").string(key_hex(peer));
            w.key("rtt_ms");
            if (rtt) w.raw(millis_text(*rtt));
            else w.null();
            w.key("type").string("path");
            w.key("via");
            if (path.kind == PathKind::relay && path.via == RelayVia::device) w.string("device");
            else if (path.kind == PathKind::relay && path.via == RelayVia::service) w.string("service");
            else w.null();
            w.key("via_device");
            if (path.kind == PathKind::relay && path.via == RelayVia::device && path.device)
                w.string(key_hex(*path.device));
            else w.null();
            break;
        }
        case Kind::unreachable:
            w.key("peer").string(key_hex(peer)).key("reason").string(reason).key("type").string(
                "unreachable");
            break;
        case Kind::nat:
            w.key("kind").string(nat_word(nat)).key("type").string("nat");
            break;
        case Kind::fresh_port:
            w.key("peer").string(key_hex(peer)).key("type").string("fresh_port");
            break;
        case Kind::incoming:
            w.key("port").number(port).key("type").string("incoming");
            break;
        case Kind::service:
            w.key("allowed").boolean(allowed).key("at").number(at).key("from").string(key_hex(peer));
            w.key("type").string("service");
            break;
    }
    w.end_object();
    return w.take();
}

}  // namespace quillmere_net::node
