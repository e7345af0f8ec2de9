#include "core/pieces/piece.h"

#include <algorithm>

#include "core/ip/packet.h"
#include "platform/bytes/byte_order.h"

namespace quillmere_net::datagram {

std::optional<PieceHeader> parse_header(ByteView piece) {
    if (piece.size() < header_size) return std::nullopt;
    PieceHeader h;
    h.id = qm::bytes::be32(piece.data());
    h.index = static_cast<std::uint16_t>(piece[4] << 8 | piece[5]);
    h.count = static_cast<std::uint16_t>(piece[6] << 8 | piece[7]);
    if (h.count == 0 || h.count > max_pieces || h.index >= h.count) return std::nullopt;
    return h;
}

const char* error_text(FragmentError e) {
    switch (e) {
        case FragmentError::TooLarge: return "too large";
    }
    return "too large";
}

std::variant<std::vector<Bytes>, FragmentError> fragment(std::uint32_t id, ByteView data) {
    if (data.size() > max_datagram) return FragmentError::TooLarge;
    const std::size_t count = data.empty() ? 1 : (data.size() + piece_data - 1) / piece_data;
    std::vector<Bytes> pieces;
    pieces.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * piece_data;
        const std::size_t end = std::min(begin + piece_data, data.size());
        Bytes p;
        p.reserve(header_size + (end - begin));
        qm::bytes::append32(p, id);
        p.push_back(std::uint8_t(i >> 8));
        p.push_back(std::uint8_t(i));
        p.push_back(std::uint8_t(count >> 8));
        p.push_back(std::uint8_t(count));
        p.insert(p.end(), data.begin() + begin, data.begin() + end);
        pieces.push_back(std::move(p));
    }
    return pieces;
}

Bytes envelope(const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& destination,
               ByteView piece) {
    Bytes packet = ip::udp_packet(source, destination, port, port, piece);
    // Pieces go without a UDP checksum: the tunnel already authenticates every packet.
    if (packet.size() >= 28 && (packet[0] >> 4) == 4) {
        const std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
        packet[ihl + 6] = 0;
        packet[ihl + 7] = 0;
    }
    return packet;
}

std::optional<ByteView> piece_in(ByteView packet, const std::array<std::uint8_t, 4>& own_address) {
    if (packet.size() < 28 || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
    const std::size_t total = std::size_t(packet[2]) << 8 | packet[3];
    if (packet[9] != 17 || ihl < 20) return std::nullopt;
    if (ihl + 8 > total || total > packet.size()) return std::nullopt;
    if (!std::equal(own_address.begin(), own_address.end(), packet.begin() + 16)) return std::nullopt;
    const auto udp = packet.subspan(ihl);
    const std::size_t udp_len = std::size_t(udp[4]) << 8 | udp[5];
    if (udp_len < 8 || udp_len > total - ihl) return std::nullopt;
    const std::uint16_t dport = static_cast<std::uint16_t>(udp[2] << 8 | udp[3]);
    if (dport != port) return std::nullopt;
    return udp.subspan(8, udp_len - 8);
}

}  // namespace quillmere_net::datagram
