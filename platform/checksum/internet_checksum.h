// The Internet checksum (the ones' complement sum of 16-bit big-endian words) over IP headers,
// TCP and UDP segments and their pseudo-headers. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qm::checksum {

// Adds `bytes` to a running sum (not yet folded or complemented). An odd final byte counts as
// the high byte of a word, so only the last piece of a checksummed range may be odd.
std::uint32_t add(std::uint32_t sum, std::span<const std::uint8_t> bytes);

// Adds one 16-bit value to a running sum.
std::uint32_t add16(std::uint32_t sum, std::uint16_t value);

// The sum folded to 16 bits, not complemented: what a checksum field holds when the rest of the
// sum is left to someone else (a partial checksum), or 0xFFFF when a received range checks out.
std::uint16_t fold(std::uint32_t sum);

// The checksum to store: the folded sum complemented.
inline std::uint16_t finish(std::uint32_t sum) { return static_cast<std::uint16_t>(~fold(sum)); }

// The sum of a TCP or UDP pseudo-header: both addresses (4 or 16 bytes each), the protocol
// number and the transport length.
std::uint32_t pseudo_header(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                            std::uint8_t protocol, std::uint32_t length);

}  // namespace qm::checksum
