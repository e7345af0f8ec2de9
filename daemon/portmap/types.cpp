/*
 * Holds the text forms, comparisons and small decisions that the mapping steps share, with no
 * state of its own. Parsing is strict and gives nothing as soon as a part is bad; to_string and
 * json_name go the other way. same_mapping and is_public steer the methods: the first tells a
 * renewal from a new mapping, the second whether a lease is worth keeping.
 */
#include "daemon/portmap/types.h"

#include <algorithm>

namespace quillmere_net::portmap {

// The IPv4 address fills the first four bytes of the array, the same four that v4 reads back.
SocketAddress SocketAddress::of(const Endpoint& e) {
    SocketAddress s;
    std::copy(e.ip.begin(), e.ip.end(), s.ip.begin());
    s.port = e.port;
    return s;
}

std::optional<Endpoint> SocketAddress::v4() const {
    if (v6) return std::nullopt;
    return Endpoint{{ip[0], ip[1], ip[2], ip[3]}, port};
}

namespace {

// The length limit keeps the sum within 32 bits: callers pass 3 or 5, and 99999 fits, while ten
// digits could wrap before the check against max_value.
std::optional<std::uint32_t> read_decimal(std::string_view t, std::size_t max_digits,
                                          std::uint32_t max_value, bool allow_leading_zero) {
    if (t.empty() || t.size() > max_digits) return std::nullopt;
    if (!allow_leading_zero && t.size() > 1 && t[0] == '0') return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max_value) return std::nullopt;
    return v;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
    Ipv4 out{};
    for (int i = 0; i < 4; ++i) {
        // The fourth part takes all the remaining text, so in 1.2.3.4.5 it is 4.5 and fails at the
        // dot.
        std::size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        auto v = read_decimal(text.substr(0, dot), 3, 255, false);
        if (!v) return std::nullopt;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
        text = i < 3 ? text.substr(dot + 1) : std::string_view{};
    }
    return out;
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto ip = parse_ipv4(text.substr(0, colon));
    // Leading zeros are allowed in a port, within five digits: 00080 is 80, 000080 is nothing.
    auto port = read_decimal(text.substr(colon + 1), 5, 65535, true);
    if (!ip || !port) return std::nullopt;
    return Endpoint{*ip, static_cast<std::uint16_t>(*port)};
}

std::string to_string(const Ipv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::string to_string(const Endpoint& e) { return to_string(e.ip) + ":" + std::to_string(e.port); }

std::optional<Router> Router::stand_in(std::string_view text) {
    std::optional<Endpoint> gateway = parse_endpoint(text);
    if (!gateway) {
        auto ip = parse_ipv4(text);
        if (!ip) return std::nullopt;
        gateway = Endpoint{*ip, 5351};
    }
    // The UPnP search goes to the router's SSDP port: the NAT-PMP port never answers it.
    return Router{SocketAddress::of(Endpoint{gateway->ip, 1900}), *gateway};
}

std::string_view json_name(Method m) {
    switch (m) {
        case Method::nat_pmp: return "nat-pmp";
        case Method::pcp: return "pcp";
        case Method::upnp: return "upnp";
    }
    return "nat-pmp";
}

std::string_view word(Method m) {
    switch (m) {
        case Method::nat_pmp: return "NAT-PMP";
        case Method::pcp: return "PCP";
        case Method::upnp: return "UPnP";
    }
    return "NAT-PMP";
}

std::optional<Method> method_from_json_name(std::string_view name) {
    // Searching through json_name keeps both directions in step, but a new method must join this
    // list too, or its name won't be read back.
    for (Method m : {Method::nat_pmp, Method::pcp, Method::upnp})
        if (json_name(m) == name) return m;
    return std::nullopt;
}

std::string_view json_name(Failure f) {
    switch (f) {
        case Failure::no_router: return "no-router";
        case Failure::no_answer: return "no-answer";
        case Failure::refused: return "refused";
        case Failure::behind_another: return "behind-another";
    }
    return "no-router";
}

std::string_view word(Failure f) {
    switch (f) {
        case Failure::no_router: return "no router to ask";
        case Failure::no_answer: return "the router didn't answer NAT-PMP, PCP or UPnP";
        case Failure::refused: return "the router wouldn't forward a port";
        case Failure::behind_another:
            return "the router is behind another one, which doesn't forward the port";
    }
    return "no router to ask";
}

std::optional<Failure> failure_from_json_name(std::string_view name) {
    for (Failure f : {Failure::no_router, Failure::no_answer, Failure::refused, Failure::behind_another})
        if (json_name(f) == name) return f;
    return std::nullopt;
}

std::uint32_t Lease::renew_after() const {
    // A lifetime of 0 is handled apart, since the clamp below would turn it into 10. Otherwise the
    // wait is half the lifetime within 10 to 900: 600 gives 300, and 7200 gives 900.
    if (lifetime == 0) return 900;
    return std::clamp<std::uint32_t>(lifetime / 2, 10, 900);
}

bool same_mapping(const std::optional<Lease>& previous, Method method, const Router& router,
                  const Endpoint& local) {
    // Any difference, such as a new local port, makes it a new mapping, and then neither the old
    // external port nor the PCP nonce is reused.
    return previous && previous->method == method && previous->local == local &&
           previous->router == router;
}

bool is_public(const Ipv4& ip) {
    const std::uint8_t a = ip[0], b = ip[1];
    if (a == 0 || a == 10 || a == 127) return false;
    // The mask keeps the top two bits of b: 100.100.x.x gives 64 and is rejected, 100.128.x.x
    // gives 128 and goes on.
    if (a == 100 && (b & 0xC0) == 64) return false;   // 100.64.0.0/10
    if (a == 169 && b == 254) return false;
    // Here the top four bits count: 172.20.x.x gives 16 and is private, 172.32.x.x gives 32 and
    // isn't.
    if (a == 172 && (b & 0xF0) == 16) return false;   // 172.16.0.0/12
    if (a == 192 && b == 168) return false;
    if (a >= 224) return false;                        // multicast and reserved, broadcast too
    return true;
}

}  // namespace quillmere_net::portmap
