// TAI64N timestamps as the handshake initiation carries them: 8 bytes of seconds since
// 1970 plus 2^62 (big-endian), then 4 bytes of nanoseconds. A value; no clock reads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace quillmere_net::wg {

using Tai64n = std::array<std::uint8_t, 12>;

// The stamp of a wall-clock instant. Nanoseconds are rounded down to a multiple of 2^24 so
// the stamp does not reveal the sender's exact clock, as the protocol recommends.
Tai64n tai64n_from(std::chrono::system_clock::time_point wall);

// Byte order makes newer stamps compare greater.
inline bool tai64n_after(const Tai64n& a, const Tai64n& b) { return a > b; }

}  // namespace quillmere_net::wg
