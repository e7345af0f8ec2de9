// The values of router port mapping: the router being asked, the method that made a mapping,
// why no mapping came about, and the lease a router granted. Plain values, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_net::portmap {

using Ipv4 = std::array<std::uint8_t, 4>;

// An IPv4 address with a port.
struct Endpoint {
    Ipv4 ip{};
    std::uint16_t port = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// An IPv4 or IPv6 socket address (the UPnP search may go to either family).
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // first 4 bytes for IPv4
    std::uint16_t port = 0;
    static SocketAddress of(const Endpoint& e);
    std::optional<Endpoint> v4() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The router that is asked for a mapping.
struct Router {
    SocketAddress search;  // where the UPnP discovery search goes
    Endpoint gateway;      // the NAT-PMP and PCP server; UPnP answers only from its address

    // A router given by configuration: "a.b.c.d:port", else "a.b.c.d" with port 5351.
    static std::optional<Router> stand_in(std::string_view text);
    friend bool operator==(const Router&, const Router&) = default;
};

enum class Method : std::uint8_t { nat_pmp = 0, pcp = 1, upnp = 2 };
enum class Failure : std::uint8_t { no_router = 0, no_answer = 1, refused = 2, behind_another = 3 };

std::string_view json_name(Method m);
std::string_view word(Method m);
std::optional<Method> method_from_json_name(std::string_view name);
std::string_view json_name(Failure f);
std::string_view word(Failure f);
std::optional<Failure> failure_from_json_name(std::string_view name);

namespace upnp {
// An HTTP location on the router.
struct Target {
    Endpoint address;
    std::string path;
    friend bool operator==(const Target&, const Target&) = default;
};
// The WAN connection service that holds a UPnP mapping.
struct Service {
    Endpoint address;
    std::string path;
    std::string service_type;
    friend bool operator==(const Service&, const Service&) = default;
};
}  // namespace upnp

// One mapping granted by a router; owned by the caller.
struct Lease {
    std::optional<upnp::Service> service;  // present exactly for UPnP leases
    Router router;
    std::uint32_t lifetime = 0;  // seconds; 0 for a permanent UPnP mapping
    std::array<std::uint8_t, 12> nonce{};
    Endpoint local;
    Endpoint external;
    Method method = Method::nat_pmp;

    // Whole seconds after which the lease should be renewed.
    std::uint32_t renew_after() const;
    friend bool operator==(const Lease&, const Lease&) = default;
};

// True when `previous` was made by `method` for the same local address through the same router,
// so that its external port (and PCP nonce) may be asked for again.
bool same_mapping(const std::optional<Lease>& previous, Method method, const Router& router,
                  const Endpoint& local);

// False for the ranges a router behind another translating router would be given.
bool is_public(const Ipv4& ip);

// Dotted-decimal text forms and strict readers ("a.b.c.d", "a.b.c.d:port").
std::string to_string(const Ipv4& ip);
std::string to_string(const Endpoint& e);
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Step outcome shared by the three methods.
struct StepResult {
    std::optional<Lease> lease;
    bool answered = false;
};

}  // namespace quillmere_net::portmap
