// The socket address every part of the engine speaks: IPv4 or IPv6 with flow label and scope,
// its text form ("a.b.c.d:port", "[v6%scope]:port") and the conversions to and from the
// socket API. Pure values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace quillmere_net::candidates {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

struct SocketAddr {
    bool v6 = false;
    Ipv6 ip{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;
    std::uint32_t flow = 0;
    std::uint32_t scope = 0;

    static SocketAddr v4(const Ipv4& ip, std::uint16_t port);
    static SocketAddr v6_of(const Ipv6& ip, std::uint16_t port, std::uint32_t scope = 0);
    Ipv4 ip4() const { return {ip[0], ip[1], ip[2], ip[3]}; }
    std::string text() const;
    // Text of the IP alone (RFC 5952 for IPv6, without scope).
    std::string ip_text() const;
    // Fills a sockaddr_in / sockaddr_in6; returns its length.
    std::size_t to_sockaddr(sockaddr_storage& out) const;
    static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa);

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddr> parse_socket_addr(std::string_view text);
// A bare IP address (no port).
std::optional<SocketAddr> parse_ip(std::string_view text);

struct SocketAddrHash {
    std::size_t operator()(const SocketAddr& a) const;
};

}  // namespace quillmere_net::candidates
