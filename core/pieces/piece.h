// Datagram pieces: a datagram of up to 1 MiB cut into numbered pieces that each fit one tunnel
// packet (UDP port 47101 inside the tunnel), and the test that picks such packets out of the
// decrypted tunnel traffic. Values only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quillmere_net::datagram {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t port = 47101;
inline constexpr std::size_t header_size = 8;
inline constexpr std::size_t piece_data = 1164;        // 20 + 8 + 8 + 1164 = 1200, one tunnel packet
inline constexpr std::size_t max_datagram = 1048576;
inline constexpr std::size_t max_pieces = 901;         // ceil(max_datagram / piece_data)
// A datagram of at most this many pieces is sent twice, the second round of pieces right behind
// the first: it is lost only when one of its pieces is lost in both rounds. On a link that loses
// 1 % of its packets a datagram of 3 pieces is lost 3 times in a hundred, sent twice 3 times in
// ten thousand; the larger ones go once, as doubling them would cost more than it saves.
inline constexpr std::size_t repeated_up_to = 8;

struct PieceHeader {
    std::uint32_t id = 0;      // the same in every piece of one datagram
    std::uint16_t index = 0;   // 0-based
    std::uint16_t count = 0;   // 1..max_pieces
};

// The header of a well-formed piece: at least 8 bytes, count 1..901, index below count.
std::optional<PieceHeader> parse_header(ByteView piece);

enum class FragmentError { TooLarge };
// "too large"
const char* error_text(FragmentError e);

// The pieces of `data` in index order, each a complete UDP payload; an empty datagram is one
// 8-byte piece. Refuses data longer than max_datagram.
std::variant<std::vector<Bytes>, FragmentError> fragment(std::uint32_t id, ByteView data);

// A piece wrapped for the tunnel: IPv4 from `source` to `destination`, UDP 47101 to 47101,
// don't-fragment set, no UDP checksum.
Bytes envelope(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
               ByteView piece);

// The UDP payload when `packet` is a piece addressed to `own_address`: IPv4, protocol 17, sane
// header and UDP lengths, destination port 47101. The source port and the checksum are not
// examined. A view into `packet`.
std::optional<ByteView> piece_in(ByteView packet, const std::array<std::uint8_t, 4>& own_address);

}  // namespace quillmere_net::datagram
