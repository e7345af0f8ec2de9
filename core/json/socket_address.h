// IP socket addresses as the core's records write them: "1.2.3.4:5" or "[::1]:5".
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_net::json {

struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    std::uint16_t port = 0;

    std::string text() const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a decimal port of at most
// 65535; anything else gives nothing.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// A bare IPv4 or IPv6 address text (no port, no brackets).
std::optional<SocketAddress> parse_ip_address(std::string_view text);

}  // namespace quillmere_net::json
