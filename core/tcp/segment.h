// One TCP segment inside an IPv4 packet, as a value: parse a packet into its fields and write
// the fields back as a packet with both checksums. No I/O; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "core/tcp/seq.h"

namespace quillmere_net::tcp {

namespace flag {
inline constexpr std::uint8_t fin = 0x01;
inline constexpr std::uint8_t syn = 0x02;
inline constexpr std::uint8_t rst = 0x04;
inline constexpr std::uint8_t psh = 0x08;
inline constexpr std::uint8_t ack = 0x10;
}  // namespace flag

struct Endpoint {
    std::uint32_t address = 0;  // IPv4, host order
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

struct Segment {
    Endpoint source;
    Endpoint destination;
    Seq seq;
    Seq ack;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;                 // as written in the header (not scaled)
    std::optional<std::uint16_t> mss;         // option 2
    std::optional<std::uint8_t> window_scale; // option 3
    bool sack_permitted = false;              // option 4, on a SYN
    // Option 5: blocks [left, right) the receiver holds beyond `ack`, the most recent first.
    std::uint8_t sack_count = 0;
    std::array<std::pair<Seq, Seq>, 4> sack{};
    std::span<const std::uint8_t> payload;    // view into the parsed packet or the sender's buffer

    bool has(std::uint8_t f) const { return (flags & f) != 0; }
    // Sequence space the segment occupies: payload plus one each for SYN and FIN.
    std::size_t sequence_length() const {
        return payload.size() + (has(flag::syn) ? 1 : 0) + (has(flag::fin) ? 1 : 0);
    }
};

enum class ParseError {
    TooShort,      // shorter than its headers say
    NotIpv4,       // version is not 4 (the kernel also sends IPv6 into a tunnel)
    NotTcp,        // another protocol
    Fragment,      // a fragment of a larger packet; the stack never reassembles IP fragments
    BadChecksum,   // IPv4 header or TCP checksum wrong
    BadHeader,     // header length fields inconsistent
};
const char* parse_error_text(ParseError e);

// Whether a packet's IP and TCP checksums are summed and checked. A packet that arrived sealed
// in a tunnel is authenticated byte for byte by its AEAD tag already: its sums can only be
// wrong where its sender computed them wrong, and checking them again is a pass over every byte.
enum class Checksums { checked, trusted };

std::variant<Segment, ParseError> parse_segment(std::span<const std::uint8_t> packet,
                                                Checksums checksums = Checksums::checked);

// Most selective-acknowledgement blocks one segment carries (they share 40 bytes of options).
inline constexpr std::size_t max_sack_blocks = 4;

// Writes the segment as a complete IPv4 packet (no IP options, don't-fragment set, TTL 64)
// into `out`, replacing its contents.
// `headroom` bytes are left before the packet in `out` (out.size() is headroom plus the packet),
// and the buffer has room for `tailroom` more after it: a lower layer can then frame the packet
// where it lies instead of copying it.
void serialize_segment(const Segment& segment, std::vector<std::uint8_t>& out, std::size_t headroom = 0,
                       std::size_t tailroom = 0);

// Internet checksum (ones' complement sum) helpers.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_fold(std::uint32_t sum);

}  // namespace quillmere_net::tcp
