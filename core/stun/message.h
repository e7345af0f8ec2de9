// STUN binding messages (binding method only, no authentication): the request the client sends,
// the reader of requests and success responses, and the response a server writes.
// Formats only; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillmere_net::stun {

using Transaction = std::array<std::uint8_t, 12>;
inline constexpr std::uint32_t magic_cookie = 0x2112A442;

// An IPv4 or IPv6 socket address (IPv6 with flow label and scope 0).
struct Address {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
    std::uint16_t port = 0;

    static Address v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
    friend bool operator==(const Address&, const Address&) = default;
};

std::array<std::uint8_t, 20> binding_request(const Transaction& transaction);
std::optional<Transaction> parse_request(std::span<const std::uint8_t> datagram);
std::optional<std::pair<Transaction, Address>> parse_response(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> binding_response(const Transaction& transaction, const Address& observed);

}  // namespace quillmere_net::stun
