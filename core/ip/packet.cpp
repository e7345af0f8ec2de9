/*
 * Reads, builds and alters raw IP packets held in byte buffers. The readers check version and
 * length before they touch the fields, and return an empty optional or false for a packet that
 * doesn't fit. The builders compute a checksum only after the bytes it covers are in place, with
 * its own field at zero. clamp_mss relies on is_tcp_syn for the first bounds checks and on
 * fix_tcp_checksum after a change. No state is kept between calls.
 */
#include "core/ip/packet.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/byte_order.h"
#include "platform/checksum/internet_checksum.h"

namespace quillmere_net::ip {

namespace {

using qm::bytes::be16;
using qm::bytes::put16;

int version(ByteView p) { return p.empty() ? -1 : p[0] >> 4; }

template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView p, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), p.data() + at, N);
    return out;
}

std::uint32_t add_words(std::uint32_t sum, ByteView data) { return qm::checksum::add(sum, data); }

std::uint16_t finish(std::uint32_t sum) { return qm::checksum::finish(sum); }

// The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. Reads the first byte, so the
// view must not be empty.
std::size_t header_length(ByteView p) { return static_cast<std::size_t>(p[0] & 0x0F) * 4; }

void write_v4_header(std::uint8_t* h, std::uint16_t total, std::uint16_t flags_offset, std::uint8_t protocol,
                     const V4& src, const V4& dst) {
    h[0] = 0x45;
    h[1] = 0;
    put16(h + 2, total);
    put16(h + 4, 0);
    put16(h + 6, flags_offset);
    h[8] = 64;
    h[9] = protocol;
    put16(h + 10, 0);
    std::memcpy(h + 12, src.data(), 4);
    std::memcpy(h + 16, dst.data(), 4);
    put16(h + 10, checksum(ByteView(h, 20)));
}

}  // namespace

// Tests only the SYN bit, so SYN-ACK segments match too. An IPv6 packet counts only when TCP
// directly follows the fixed header, with the flags at 40 + 13 = 53; of IPv4 fragments, only the
// one at offset 0 can match, as it holds the start of the TCP header.
bool is_tcp_syn(ByteView p) {
    if (p.empty()) return false;
    std::size_t flags_at;
    if (version(p) == 6) {
        if (p.size() < 40 || p[6] != 6) return false;
        flags_at = 53;
    } else if (version(p) == 4) {
        if (p.size() < 20) return false;
        std::size_t h = header_length(p);
        if (h < 20 || h > p.size()) return false;
        if ((be16(p, 6) & 0x1FFF) != 0 || p[9] != 6) return false;
        flags_at = h + 13;
    } else {
        return false;
    }
    return flags_at < p.size() && (p[flags_at] & 0x02) != 0;
}

std::optional<Address> destination(ByteView p) {
    if (version(p) == 4 && p.size() >= 20) return Address(take<4>(p, 16));
    if (version(p) == 6 && p.size() >= 40) return Address(take<16>(p, 24));
    return std::nullopt;
}

std::optional<Address> source(ByteView p) {
    if (version(p) == 4 && p.size() >= 20) return Address(take<4>(p, 12));
    if (version(p) == 6 && p.size() >= 40) return Address(take<16>(p, 8));
    return std::nullopt;
}

std::optional<V4> ipv4_destination(ByteView p) {
    if (version(p) == 4 && p.size() >= 20) return take<4>(p, 16);
    return std::nullopt;
}

// Matches offset 0 with the more-fragments bit set. An unfragmented packet has neither and gets no
// key here or from later_fragment; both functions build the same key for the pieces of one packet.
std::optional<FragmentKey> first_fragment(ByteView p) {
    if (p.size() < 20 || version(p) != 4) return std::nullopt;
    std::uint16_t fo = be16(p, 6);
    if ((fo & 0x1FFF) != 0 || (fo & 0x2000) == 0) return std::nullopt;
    return FragmentKey{take<4>(p, 12), be16(p, 4), p[9]};
}

std::optional<FragmentKey> later_fragment(ByteView p) {
    if (p.size() < 20 || version(p) != 4) return std::nullopt;
    if ((be16(p, 6) & 0x1FFF) == 0) return std::nullopt;
    return FragmentKey{take<4>(p, 12), be16(p, 4), p[9]};
}

std::optional<Udp> parse_udp(ByteView p) {
    if (p.size() < 28 || version(p) != 4 || p[9] != 17) return std::nullopt;
    std::size_t h = header_length(p);
    std::size_t total = be16(p, 2);
    // h + 8 <= total keeps total - h below from wrapping around. Bytes after the total length are
    // ignored: with h = 20, total = 40 and a UDP length of 16, the payload is the 8 bytes at
    // offset 28, even in a longer buffer.
    if (h < 20 || h + 8 > total || total > p.size()) return std::nullopt;
    std::size_t u = be16(p, h + 4);
    if (u < 8 || u > total - h) return std::nullopt;
    Udp out;
    out.source = take<4>(p, 12);
    out.destination = take<4>(p, 16);
    out.source_port = be16(p, h);
    out.destination_port = be16(p, h + 2);
    out.payload = p.subspan(h + 8, u - 8);
    return out;
}

V6 overlay6_network() {
    V6 out{};
    const std::uint8_t prefix[6] = {0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65};
    std::memcpy(out.data(), prefix, 6);
    return out;
}

V6 overlay_ip6(const std::array<std::uint8_t, 32>& key) {
    V6 out = overlay6_network();
    std::memcpy(out.data() + 6, key.data(), 10);
    return out;
}

std::uint16_t checksum(ByteView data) { return finish(add_words(0, data)); }

// To compute a new checksum, pass the whole transport segment with its checksum field zeroed. The
// pseudo header's even length keeps the 16-bit words of the data aligned in the running sum.
std::uint16_t checksum6(const V6& src, const V6& dst, std::uint8_t next_header, ByteView data) {
    std::uint8_t pseudo[40];
    std::memcpy(pseudo, src.data(), 16);
    std::memcpy(pseudo + 16, dst.data(), 16);
    auto len = static_cast<std::uint32_t>(data.size());
    pseudo[32] = static_cast<std::uint8_t>(len >> 24);
    pseudo[33] = static_cast<std::uint8_t>(len >> 16);
    pseudo[34] = static_cast<std::uint8_t>(len >> 8);
    pseudo[35] = static_cast<std::uint8_t>(len);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = next_header;
    return finish(add_words(add_words(0, ByteView(pseudo, 40)), data));
}

Bytes udp_packet(const V4& src, const V4& dst, std::uint16_t sport, std::uint16_t dport, ByteView payload) {
    Bytes out(28 + payload.size());
    // 0x4000 is the don't-fragment flag. The UDP checksum below stays 0, which means "not
    // computed" over IPv4.
    write_v4_header(out.data(), static_cast<std::uint16_t>(28 + payload.size()), 0x4000, 17, src, dst);
    put16(out.data() + 20, sport);
    put16(out.data() + 22, dport);
    put16(out.data() + 24, static_cast<std::uint16_t>(8 + payload.size()));
    put16(out.data() + 26, 0);
    if (!payload.empty()) std::memcpy(out.data() + 28, payload.data(), payload.size());
    return out;
}

Bytes udp6_packet(const V6& src, const V6& dst, std::uint16_t sport, std::uint16_t dport, ByteView payload) {
    Bytes out(48 + payload.size());
    std::uint8_t* h = out.data();
    h[0] = 0x60;
    h[1] = h[2] = h[3] = 0;
    put16(h + 4, static_cast<std::uint16_t>(8 + payload.size()));
    h[6] = 17;
    h[7] = 64;
    std::memcpy(h + 8, src.data(), 16);
    std::memcpy(h + 24, dst.data(), 16);
    std::uint8_t* u = h + 40;
    put16(u, sport);
    put16(u + 2, dport);
    put16(u + 4, static_cast<std::uint16_t>(8 + payload.size()));
    put16(u + 6, 0);
    if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
    std::uint16_t sum = checksum6(src, dst, 17, ByteView(u, 8 + payload.size()));
    // Zero means "no checksum" for UDP; its one's-complement twin goes out instead.
    put16(u + 6, sum == 0 ? 0xFFFF : sum);
    return out;
}

std::vector<Bytes> fragment_v4(ByteView p, std::size_t mtu) {
    std::size_t total = p.size() >= 4 ? be16(p, 2) : p.size();
    std::size_t len = std::min(p.size(), total);
    std::size_t h = p.empty() ? 0 : header_length(p);
    // Fragment offsets count units of 8 bytes, so pieces are multiples of 8. With an MTU of 1200 a
    // piece is 1176 bytes: a 3000-byte packet becomes payloads of 1176, 1176 and 628 bytes with
    // offset fields 0, 147 and 294.
    std::size_t piece = mtu >= 28 ? ((mtu - 20) / 8) * 8 : 0;
    if (!(len > h && h == 20 && len > mtu) || piece < 8) {
        return {Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(len))};
    }
    std::uint16_t fo = be16(p, 6);
    // The input may itself be a fragment: its offset is added to that of each piece, and its
    // more-fragments bit stays set on the last one.
    std::size_t base = static_cast<std::size_t>(fo & 0x1FFF) * 8;
    bool more_in = (fo & 0x2000) != 0;
    std::vector<Bytes> out;
    std::size_t payload = len - 20;
    for (std::size_t at = 0, i = 0; at < payload; at += piece, ++i) {
        std::size_t n = std::min(piece, payload - at);
        Bytes f(20 + n);
        std::memcpy(f.data(), p.data(), 20);
        put16(f.data() + 2, static_cast<std::uint16_t>(20 + n));
        bool more = (at + n < payload) || more_in;
        auto offset = static_cast<std::uint16_t>(((base + at) / 8) & 0x1FFF);
        put16(f.data() + 6, static_cast<std::uint16_t>(offset | (more ? 0x2000 : 0)));
        put16(f.data() + 10, 0);
        put16(f.data() + 10, checksum(ByteView(f.data(), 20)));
        std::memcpy(f.data() + 20, p.data() + 20 + at, n);
        out.push_back(std::move(f));
    }
    return out;
}

void fix_tcp_checksum(std::span<std::uint8_t> p, std::size_t t) {
    if (p.empty() || t + 18 > p.size()) return;
    p[t + 16] = p[t + 17] = 0;
    std::uint16_t sum;
    if (version(p) == 6) {
        if (p.size() < 40) return;
        sum = checksum6(take<16>(p, 8), take<16>(p, 24), 6, ByteView(p.data() + t, p.size() - t));
    } else {
        if (p.size() < 20) return;
        // The total length bounds the segment, so trailing buffer bytes stay out of the sum. The
        // IPv6 branch sums to the end of the buffer, which is why clamp_mss first compares the
        // size with the length field.
        std::size_t end = std::min<std::size_t>(be16(p, 2), p.size());
        if (end < t) end = t;
        std::size_t seg = end - t;
        std::uint8_t pseudo[12];
        std::memcpy(pseudo, p.data() + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 6;
        put16(pseudo + 10, static_cast<std::uint16_t>(seg));
        sum = finish(add_words(add_words(0, ByteView(pseudo, 12)), ByteView(p.data() + t, seg)));
    }
    put16(p.data() + t + 16, sum);
}

bool clamp_mss(Bytes& p) {
    if (!is_tcp_syn(p)) return false;
    std::size_t t;
    std::uint16_t limit;
    bool v6 = version(p) == 6;
    if (v6) {
        if (p.size() != static_cast<std::size_t>(be16(p, 4)) + 40) return false;
        t = 40;
        limit = mss_limit_v6;
    } else {
        // The TCP checksum spans the whole segment, so it can't be recomputed from a first
        // fragment alone; such a packet is left as it is.
        if ((be16(p, 6) & 0x2000) != 0 || p.size() != be16(p, 2)) return false;
        t = header_length(p);
        limit = mss_limit_v4;
    }
    if (t + 20 > p.size()) return false;
    std::size_t data_offset = static_cast<std::size_t>(p[t + 12] >> 4);
    if (data_offset < 5) return false;
    std::size_t end = t + data_offset * 4;
    if (end > p.size()) return false;
    std::size_t i = t + 20;
    while (i < end) {
        std::uint8_t kind = p[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= p.size()) return false;
        std::size_t olen = p[i + 1];
        // A length must cover at least the kind and length bytes; a 0 would keep the loop in
        // place.
        if (olen < 2 || i + olen > end) return false;
        if (kind == 2 && olen == 4) {
            std::uint16_t mss = be16(p, i + 2);
            // A value within the limit is kept. The limits are the tunnel MTU less the fixed
            // headers: 1200 - 40 = 1160 for IPv4 and 1200 - 60 = 1140 for IPv6.
            if (mss <= limit) return false;
            put16(p.data() + i + 2, limit);
            fix_tcp_checksum(p, t);
            return true;
        }
        i += olen;
    }
    // An IPv4 SYN without the option stays unchanged. Inserting adds one 32-bit word, so the 4-bit
    // data offset must be below 15 and the grown packet must stay within 65535 bytes.
    if (!v6 || data_offset >= 15 || p.size() >= 65532) return false;
    const std::uint8_t option[4] = {2, 4, static_cast<std::uint8_t>(limit >> 8), static_cast<std::uint8_t>(limit)};
    // Goes before existing options, so an end marker among them can't hide it. A bare 60-byte SYN
    // grows to 64 bytes, its data offset from 5 to 6 and its payload length from 20 to 24.
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(t + 20), option, option + 4);
    p[t + 12] = static_cast<std::uint8_t>(((data_offset + 1) << 4) | (p[t + 12] & 0x0F));
    put16(p.data() + 4, static_cast<std::uint16_t>(be16(p, 4) + 4));
    fix_tcp_checksum(p, t);
    return true;
}

Bytes fragmentation_needed(ByteView p, std::size_t mtu) {
    std::size_t h = header_length(p);
    // Quotes the IP header and the first 8 bytes after it, where TCP and UDP keep their ports: 28
    // bytes for a header without options, giving a 56-byte answer.
    std::size_t quote = std::min(p.size(), h + 8);
    Bytes out(20 + 8 + quote);
    std::uint8_t* icmp = out.data() + 20;
    icmp[0] = 3;
    icmp[1] = 4;
    put16(icmp + 2, 0);
    put16(icmp + 4, 0);
    put16(icmp + 6, static_cast<std::uint16_t>(mtu));
    std::memcpy(icmp + 8, p.data(), quote);
    put16(icmp + 2, checksum(ByteView(icmp, 8 + quote)));
    write_v4_header(out.data(), static_cast<std::uint16_t>(out.size()), 0, 1, take<4>(p, 16), take<4>(p, 12));
    return out;
}

}  // namespace quillmere_net::ip
