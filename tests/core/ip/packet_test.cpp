/*
 * Builds IPv4 and IPv6 packets byte by byte and checks how the packet functions read, cut, rewrite
 * and answer them, mostly by looking at fixed offsets in the raw bytes. v4_packet makes the plain
 * datagrams; syn starts from it for IPv4, lays out its own header for IPv6, and fills in the TCP
 * checksum last. be16 reads fields back, and tcp_checksum_ok recomputes a checksum to compare with
 * the stored one. The tests share just the two constant addresses, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/ip/packet.h"

namespace qi = quillmere_net::ip;
using qi::Bytes;

namespace {

const qi::V4 a4 = {10, 77, 0, 1};
const qi::V4 b4 = {10, 77, 0, 2};

// Reads two bytes in network order. There is no bounds check, so at + 1 must lie inside the
// packet.
std::uint16_t be16(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

// An IPv4 packet of `total` bytes with the given header length and flags; payload bytes count up.
Bytes v4_packet(std::size_t total, std::size_t header = 20, std::uint16_t flags = 0, std::uint8_t proto = 17) {
    Bytes p(total);
    // The low half counts the header in 32-bit words: 20 bytes give 0x45, 24 give 0x46. The header
    // length must therefore be a multiple of four, and total must be at least 20 for the address
    // copies below. The header checksum at bytes 10 and 11 stays zero.
    p[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[4] = 0x12;
    p[5] = 0x34;
    // The flags argument is the whole 16-bit field: 0x4000 is don't-fragment, 0x2000 is
    // more-fragments, and the low 13 bits are the offset in units of eight bytes.
    p[6] = static_cast<std::uint8_t>(flags >> 8);
    p[7] = static_cast<std::uint8_t>(flags);
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], a4.data(), 4);
    std::memcpy(&p[16], b4.data(), 4);
    // Starts after the header, so option bytes stay zero. Each byte holds its own position modulo
    // 256, which makes a shifted or swapped piece show up in a comparison.
    for (std::size_t i = header; i < total; ++i) p[i] = static_cast<std::uint8_t>(i);
    return p;
}

// A TCP SYN; `options` follow the fixed TCP header.
Bytes syn(bool v6, const Bytes& options, std::uint16_t flags = 0) {
    std::size_t ip = v6 ? 40 : 20;
    std::size_t tcp = 20 + options.size();
    Bytes p(ip + tcp);
    if (v6) {
        p[0] = 0x60;
        // The IPv6 payload length leaves out the 40-byte IP header, unlike the IPv4 total length.
        p[4] = static_cast<std::uint8_t>(tcp >> 8);
        p[5] = static_cast<std::uint8_t>(tcp);
        p[6] = 6;
        p[7] = 64;
        p[23] = 1;
        p[39] = 2;
    } else {
        p = v4_packet(ip + tcp, 20, flags, 6);
        // Clears the counting payload, which would otherwise end up in the TCP ports, flags and
        // window.
        std::fill(p.begin() + 20, p.end(), 0);
    }
    // The TCP header length is also counted in 32-bit words, so options must be a multiple of four
    // bytes long: 20 + 4 gives 6, stored as 0x60.
    p[ip + 12] = static_cast<std::uint8_t>((tcp / 4) << 4);
    p[ip + 13] = 0x02;
    std::copy(options.begin(), options.end(), p.begin() + static_cast<std::ptrdiff_t>(ip + 20));
    // This has to come last, because the checksum covers the flags and options written above.
    qi::fix_tcp_checksum(p, ip);
    return p;
}

// Verifies a TCP checksum by summing with it in place.
bool tcp_checksum_ok(const Bytes& p) {
    Bytes copy = p;
    // The TCP header starts at 40 for IPv6; for IPv4 the header length nibble decides.
    std::size_t t = (p[0] >> 4) == 6 ? 40 : (p[0] & 15) * 4;
    std::uint16_t stored = be16(p, t + 16);
    qi::fix_tcp_checksum(copy, t);
    return be16(copy, t + 16) == stored;
}

}  // namespace

TEST(IpPacket, ChecksumKnownValues) {
    EXPECT_EQ(qi::checksum({}), 0xFFFF);
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; complemented 220d.
    const std::uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(qi::checksum(words), 0x220d);
    const std::uint8_t odd[] = {0x01};
    // A lone last byte counts as the high half of a word padded with zero, so 0x01 adds 0x0100 and
    // not 0x0001.
    EXPECT_EQ(qi::checksum(odd), static_cast<std::uint16_t>(~0x0100));
}

TEST(IpPacket, UdpBuildAndParse) {
    const std::uint8_t payload[] = {'h', 'i'};
    Bytes p = qi::udp_packet(a4, b4, 47100, 47101, payload);
    // 20 bytes of IP header, 8 of UDP header and 2 of payload.
    ASSERT_EQ(p.size(), 30u);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(be16(p, 6), 0x4000);
    EXPECT_EQ(p[8], 64);
    // Summing a header together with its own correct checksum gives 0xFFFF, whose complement is 0.
    // The later header checks use the same property.
    EXPECT_EQ(qi::checksum(qi::ByteView(p.data(), 20)), 0);
    auto u = qi::parse_udp(p);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->source_port, 47100);
    EXPECT_EQ(u->destination_port, 47101);
    EXPECT_EQ(u->source, a4);
    EXPECT_EQ(std::string(u->payload.begin(), u->payload.end()), "hi");

    Bytes trailing = p;
    trailing.push_back(0xEE);  // bytes beyond the total length are ignored
    EXPECT_TRUE(qi::parse_udp(trailing));
    Bytes bad_len = p;
    bad_len[25] = 40;  // UDP length beyond the datagram
    EXPECT_FALSE(qi::parse_udp(bad_len));
    EXPECT_FALSE(qi::parse_udp(Bytes(p.begin(), p.begin() + 27)));
}

TEST(IpPacket, Udp6NeverSendsZeroChecksum) {
    qi::V6 s{}, d{};
    s[15] = 1;
    d[15] = 2;
    int checked = 0;
    // The other fields are fixed, so running the last payload word through all 65536 values also
    // meets the sum whose checksum works out as 0. UDP over IPv6 may not carry 0 and sends 0xFFFF
    // instead. Bytes 46 and 47 are the checksum: 40 bytes of IP header plus 6.
    for (int v = 0; v < 65536; ++v) {
        const std::uint8_t payload[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        Bytes p = qi::udp6_packet(s, d, 1, 2, payload);
        ASSERT_NE(be16(p, 46), 0);
        if (be16(p, 46) == 0xFFFF) ++checked;
    }
    EXPECT_GT(checked, 0);  // the zero case was met and mapped
}

TEST(IpPacket, Classifiers) {
    for (auto f : {qi::is_tcp_syn(Bytes{}), qi::destination(Bytes{}).has_value(), qi::source(Bytes{}).has_value(),
                   qi::first_fragment(Bytes{}).has_value(), qi::later_fragment(Bytes{}).has_value(),
                   qi::parse_udp(Bytes{}).has_value(), qi::ipv4_destination(Bytes{}).has_value()}) {
        EXPECT_FALSE(f);
    }
    // The first piece has offset 0 and more to come, the later one starts at 5 * 8 = 40 bytes, and
    // the whole one has just don't-fragment set.
    Bytes first = v4_packet(100, 20, 0x2000);
    Bytes later = v4_packet(100, 20, 0x0005);
    Bytes whole = v4_packet(100, 20, 0x4000);
    EXPECT_TRUE(qi::first_fragment(first));
    EXPECT_EQ(qi::first_fragment(first)->identification, 0x1234);
    EXPECT_FALSE(qi::later_fragment(first));
    EXPECT_TRUE(qi::later_fragment(later));
    EXPECT_FALSE(qi::first_fragment(whole));
    EXPECT_EQ(std::get<qi::V4>(*qi::destination(whole)), b4);

    EXPECT_TRUE(qi::is_tcp_syn(syn(false, {})));
    EXPECT_TRUE(qi::is_tcp_syn(syn(true, {})));
    // Offset 1 makes this a later fragment. Its bytes still look like a SYN, but a later fragment
    // doesn't begin with a TCP header, so they must not be read as one.
    Bytes frag_syn = syn(false, {}, 0x0001);
    EXPECT_FALSE(qi::is_tcp_syn(frag_syn));

    // The address is six fixed bytes followed by the first ten key bytes, so keys that agree in
    // those ten share an address.
    std::array<std::uint8_t, 32> key{};
    for (int i = 0; i < 10; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    qi::V6 expect = {0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(qi::overlay_ip6(key), expect);
}

TEST(IpPacket, FragmentV4) {
    auto parts = qi::fragment_v4(v4_packet(1500), 1200);
    ASSERT_EQ(parts.size(), 2u);
    // A limit of 1200 leaves 1180 bytes after the header, rounded down to a multiple of eight:
    // 1176, so the first piece is 1196 long. The remaining 1480 - 1176 = 304 bytes make the second
    // 324, at offset 1176 / 8 = 147.
    EXPECT_EQ(parts[0].size(), 1196u);
    EXPECT_EQ(parts[1].size(), 324u);
    EXPECT_EQ(be16(parts[0], 6), 0x2000 | 0);
    EXPECT_EQ(be16(parts[1], 6), 147);
    for (const auto& f : parts) EXPECT_EQ(qi::checksum(qi::ByteView(f.data(), 20)), 0);
    // Payload is reassembled in order.
    Bytes joined(parts[0].begin() + 20, parts[0].end());
    joined.insert(joined.end(), parts[1].begin() + 20, parts[1].end());
    Bytes original = v4_packet(1500);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), original.begin() + 20));

    // A fragment that is cut again keeps its offset and more-fragments flag.
    auto again = qi::fragment_v4(v4_packet(1500, 20, 0x2000 | 10), 1200);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(be16(again[0], 6), 0x2000 | 10);
    EXPECT_EQ(be16(again[1], 6), 0x2000 | (10 + 147));

    Bytes options = v4_packet(1500, 24);
    // A header with options isn't cut: the packet comes back whole although it is over the limit.
    EXPECT_EQ(qi::fragment_v4(options, 1200), std::vector<Bytes>{options});
    Bytes short_total = v4_packet(100);
    // The header now claims 80 of the 100 bytes, and what lies beyond that is dropped.
    short_total[3] = 80;
    auto one = qi::fragment_v4(short_total, 1200);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 80u);
}

TEST(IpPacket, ClampMss) {
    struct Case {
        const char* what;
        bool v6;
        Bytes options;
        bool changes;
        std::uint16_t mss_after;  // 0: no MSS option expected
    };
    // The IPv6 result is 20 lower than the IPv4 one, matching its 20 bytes longer header. An
    // option length of 1 can't even cover its own two leading bytes, and a length of 9 runs past
    // the four bytes present; in both cases the packet is left as it was.
    const Case cases[] = {
        {"v4 1460 lowered", false, {2, 4, 0x05, 0xb4}, true, 1160},
        {"v4 536 kept", false, {2, 4, 0x02, 0x18}, false, 536},
        {"v4 without option kept", false, {}, false, 0},
        {"v4 after nops", false, {1, 1, 2, 4, 0x05, 0xb4, 0, 0}, true, 1160},
        {"v6 1440 lowered", true, {2, 4, 0x05, 0xa0}, true, 1140},
        {"option of length 1", false, {3, 1, 2, 4, 0x05, 0xb4, 0, 0}, false, 0},
        {"option past header", false, {3, 9, 0, 0}, false, 0},
    };
    for (const auto& c : cases) {
        Bytes p = syn(c.v6, c.options);
        Bytes before = p;
        EXPECT_EQ(qi::clamp_mss(p), c.changes) << c.what;
        if (!c.changes) {
            // A false result also promises that no byte was touched.
            EXPECT_EQ(p, before) << c.what;
            continue;
        }
        std::size_t t = c.v6 ? 40 : 20;
        std::size_t i = t + 20;
        while (p[i] == 1) ++i;
        // The loop above skips one-byte padding options, so i is at the MSS option and its value
        // follows the kind and length bytes.
        EXPECT_EQ(be16(p, i + 2), c.mss_after) << c.what;
        EXPECT_TRUE(tcp_checksum_ok(p)) << c.what;
    }

    // Without an MSS option an IPv6 SYN gains one, while the IPv4 row above stays as it is. The
    // packet grows from 60 to 64 bytes, so the TCP header length goes from 5 to 6 words and the
    // payload length from 20 to 24.
    Bytes v6 = syn(true, {});
    ASSERT_TRUE(qi::clamp_mss(v6));
    EXPECT_EQ(v6.size(), 64u);
    EXPECT_EQ(v6[52] >> 4, 6);
    EXPECT_EQ(be16(v6, 4), 24);
    EXPECT_EQ(v6[60], 2);
    EXPECT_EQ(v6[61], 4);
    EXPECT_EQ(be16(v6, 62), 1140);
    EXPECT_TRUE(tcp_checksum_ok(v6));

    Bytes fragmented = syn(false, {2, 4, 0x05, 0xb4}, 0x2000);
    EXPECT_FALSE(qi::clamp_mss(fragmented));
}

TEST(IpPacket, FragmentationNeeded) {
    Bytes big = v4_packet(1400, 20, 0x4000);
    Bytes icmp = qi::fragmentation_needed(big, 1200);
    // The answer quotes the start of the packet it refuses: its 20-byte header and the next 8
    // bytes, behind a new IP header and 8 bytes of ICMP.
    ASSERT_EQ(icmp.size(), 20u + 8 + 28);
    EXPECT_EQ(icmp[9], 1);
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
    EXPECT_EQ(be16(icmp, 26), 1200);
    // The addresses are swapped, so the message goes back to the sender and appears to come from
    // the destination.
    EXPECT_EQ(std::get<qi::V4>(*qi::destination(icmp)), a4);
    EXPECT_EQ(std::get<qi::V4>(*qi::source(icmp)), b4);
    EXPECT_EQ(qi::checksum(qi::ByteView(icmp.data(), 20)), 0);
    EXPECT_EQ(qi::checksum(qi::ByteView(icmp.data() + 20, icmp.size() - 20)), 0);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 28, icmp.begin() + 28));
}
