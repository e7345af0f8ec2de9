// The STUN Binding request (RFC 5389) that the daemon's and the host's STUN clients both send.
// Header-only, no I/O; each client reads answers by its own rules.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::stun_wire {

inline constexpr std::uint32_t magicCookie = 0x2112A442;
inline constexpr std::array<std::uint8_t, 4> magicCookieBytes{0x21, 0x12, 0xA4, 0x42};

// Type 0x0001, length 0, the magic cookie, the 12-byte transaction ID.
inline std::array<std::uint8_t, 20> bindingRequest(const std::array<std::uint8_t, 12>& transaction) {
    std::array<std::uint8_t, 20> r{0x00, 0x01, 0x00, 0x00};
    std::copy(magicCookieBytes.begin(), magicCookieBytes.end(), r.begin() + 4);
    std::copy(transaction.begin(), transaction.end(), r.begin() + 8);
    return r;
}

}  // namespace qm::stun_wire
