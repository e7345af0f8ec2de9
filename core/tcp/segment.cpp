#include "core/tcp/segment.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/bytes/byte_order.h"
#include "platform/checksum/internet_checksum.h"

namespace quillmere_net::tcp {
namespace {

constexpr std::size_t ip_header_size = 20;
constexpr std::size_t tcp_header_size = 20;
constexpr std::uint8_t protocol_tcp = 6;

using qm::bytes::be16;
using qm::bytes::be32;
using qm::bytes::put16;
using qm::bytes::put32;

std::uint32_t pseudo_header_sum(std::uint32_t src, std::uint32_t dst, std::size_t tcp_length) {
    std::uint8_t ph[12];
    put32(ph, src);
    put32(ph + 4, dst);
    ph[8] = 0;
    ph[9] = protocol_tcp;
    put16(ph + 10, static_cast<std::uint16_t>(tcp_length));
    return checksum_add(0, ph);
}

}  // namespace

std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    return qm::checksum::add(sum, bytes);
}

std::uint16_t checksum_fold(std::uint32_t sum) { return qm::checksum::finish(sum); }

const char* parse_error_text(ParseError e) {
    switch (e) {
        case ParseError::TooShort: return "packet too short";
        case ParseError::NotIpv4: return "not IPv4";
        case ParseError::NotTcp: return "not TCP";
        case ParseError::Fragment: return "IP fragment";
        case ParseError::BadChecksum: return "bad checksum";
        case ParseError::BadHeader: return "bad header";
    }
    return "unknown";
}

std::variant<Segment, ParseError> parse_segment(std::span<const std::uint8_t> packet, Checksums checksums) {
    const bool check = checksums == Checksums::checked;
    if (packet.empty()) return ParseError::TooShort;
    if ((packet[0] >> 4) != 4) return ParseError::NotIpv4;
    if (packet.size() < ip_header_size) return ParseError::TooShort;
    const std::size_t ihl = std::size_t(packet[0] & 0x0f) * 4;
    const std::size_t total = be16(&packet[2]);
    if (ihl < ip_header_size || total < ihl) return ParseError::BadHeader;
    if (packet.size() < total) return ParseError::TooShort;
    if (packet[9] != protocol_tcp) return ParseError::NotTcp;
    const std::uint16_t frag = be16(&packet[6]);
    if ((frag & 0x2000) != 0 || (frag & 0x1fff) != 0) return ParseError::Fragment;
    if (check && checksum_fold(checksum_add(0, packet.subspan(0, ihl))) != 0) return ParseError::BadChecksum;

    const auto tcp = packet.subspan(ihl, total - ihl);
    if (tcp.size() < tcp_header_size) return ParseError::TooShort;
    const std::size_t data_offset = std::size_t(tcp[12] >> 4) * 4;
    if (data_offset < tcp_header_size || data_offset > tcp.size()) return ParseError::BadHeader;

    Segment s;
    s.source.address = be32(&packet[12]);
    s.destination.address = be32(&packet[16]);
    if (check) {
        const std::uint32_t sum =
            checksum_add(pseudo_header_sum(s.source.address, s.destination.address, tcp.size()), tcp);
        if (checksum_fold(sum) != 0) return ParseError::BadChecksum;
    }

    s.source.port = be16(&tcp[0]);
    s.destination.port = be16(&tcp[2]);
    s.seq = Seq(be32(&tcp[4]));
    s.ack = Seq(be32(&tcp[8]));
    s.flags = tcp[13] & 0x3f;
    s.window = be16(&tcp[14]);
    // Options: unknown kinds are skipped by their length; a malformed list ends the walk.
    for (std::size_t i = tcp_header_size; i < data_offset;) {
        const std::uint8_t kind = tcp[i];
        if (kind == 0) break;
        if (kind == 1) { ++i; continue; }
        if (i + 1 >= data_offset) break;
        const std::size_t len = tcp[i + 1];
        if (len < 2 || i + len > data_offset) break;
        if (kind == 2 && len == 4) s.mss = be16(&tcp[i + 2]);
        if (kind == 3 && len == 3) s.window_scale = tcp[i + 2];
        if (kind == 4 && len == 2) s.sack_permitted = true;
        if (kind == 5 && len >= 10 && (len - 2) % 8 == 0) {
            s.sack_count = static_cast<std::uint8_t>(std::min<std::size_t>((len - 2) / 8, max_sack_blocks));
            for (std::size_t b = 0; b < s.sack_count; ++b) {
                s.sack[b] = {Seq(be32(&tcp[i + 2 + 8 * b])), Seq(be32(&tcp[i + 6 + 8 * b]))};
            }
        }
        i += len;
    }
    s.payload = tcp.subspan(data_offset);
    return s;
}

void serialize_segment(const Segment& s, std::vector<std::uint8_t>& out, std::size_t headroom, std::size_t tailroom) {
    std::size_t options = 0;
    if (s.mss) options += 4;
    if (s.window_scale) options += 4;  // NOP + 3-byte option keeps 32-bit alignment
    if (s.sack_permitted) options += 4;  // two NOPs ahead of each 2-byte or 8n+2-byte option
    // The blocks take what room the 40 bytes of options leave.
    const std::size_t sack_blocks = std::min<std::size_t>({s.sack_count, max_sack_blocks, (36 - options) / 8});
    if (sack_blocks > 0) options += 4 + 8 * sack_blocks;
    const std::size_t tcp_len = tcp_header_size + options + s.payload.size();
    const std::size_t total = ip_header_size + tcp_len;
    // Headers are built on the stack and the payload appended, so the packet buffer is never
    // zero-filled first.
    std::uint8_t head[ip_header_size + tcp_header_size + 40] = {};
    const std::size_t head_len = ip_header_size + tcp_header_size + options;
    std::uint8_t* ip = head;
    ip[0] = 0x45;
    ip[1] = 0;
    put16(ip + 2, static_cast<std::uint16_t>(total));
    put16(ip + 4, 0);
    put16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = protocol_tcp;
    put16(ip + 10, 0);
    put32(ip + 12, s.source.address);
    put32(ip + 16, s.destination.address);
    put16(ip + 10, checksum_fold(checksum_add(0, {ip, ip_header_size})));

    std::uint8_t* t = ip + ip_header_size;
    put16(t, s.source.port);
    put16(t + 2, s.destination.port);
    put32(t + 4, s.seq.value());
    put32(t + 8, s.ack.value());
    t[12] = static_cast<std::uint8_t>(((tcp_header_size + options) / 4) << 4);
    t[13] = s.flags;
    put16(t + 14, s.window);
    put16(t + 16, 0);
    put16(t + 18, 0);
    std::uint8_t* o = t + tcp_header_size;
    if (s.mss) {
        o[0] = 2; o[1] = 4; put16(o + 2, *s.mss);
        o += 4;
    }
    if (s.window_scale) {
        o[0] = 1; o[1] = 3; o[2] = 3; o[3] = *s.window_scale;
        o += 4;
    }
    if (s.sack_permitted) {
        o[0] = 1; o[1] = 1; o[2] = 4; o[3] = 2;
        o += 4;
    }
    if (sack_blocks > 0) {
        o[0] = 1; o[1] = 1; o[2] = 5; o[3] = static_cast<std::uint8_t>(2 + 8 * sack_blocks);
        o += 4;
        for (std::size_t b = 0; b < sack_blocks; ++b) {
            put32(o, s.sack[b].first.value());
            put32(o + 4, s.sack[b].second.value());
            o += 8;
        }
    }
    std::uint32_t sum = pseudo_header_sum(s.source.address, s.destination.address, tcp_len);
    sum = checksum_add(sum, {t, tcp_header_size + options});
    sum = checksum_add(sum, s.payload);  // the header part is of even length, so sums chain
    put16(t + 16, checksum_fold(sum));
    out.clear();
    out.reserve(headroom + total + tailroom);
    out.resize(headroom);
    out.insert(out.end(), head, head + head_len);
    out.insert(out.end(), s.payload.begin(), s.payload.end());
}

}  // namespace quillmere_net::tcp
