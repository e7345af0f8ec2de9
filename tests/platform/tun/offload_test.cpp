#include "platform/tun/offload.h"

#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes/byte_order.h"
#include "platform/checksum/internet_checksum.h"

namespace qm::tun::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t ack = 0x10, psh = 0x08, fin = 0x01, syn = 0x02, cwr = 0x80;

using bytes::be16;
using bytes::be32;
using bytes::put16;
using bytes::put32;

struct Flow {
    bool v6 = false;
    std::uint8_t source = 1, destination = 2;  // last byte of each address
    std::uint16_t source_port = 40000, destination_port = 5201;
};

std::size_t transport_of(const Bytes& p) { return (p[0] >> 4) == 6 ? 40 : 20; }

std::uint32_t pseudo(const Bytes& p, std::size_t tcp_length) {
    const bool v6 = (p[0] >> 4) == 6;
    return checksum::pseudo_header(std::span(p.data() + (v6 ? 8 : 12), v6 ? 16u : 4u),
                                   std::span(p.data() + (v6 ? 24 : 16), v6 ? 16u : 4u), 6,
                                   static_cast<std::uint32_t>(tcp_length));
}

// A TCP segment with a timestamp option and correct checksums.
Bytes segment(const Flow& f, std::uint32_t seq, std::uint8_t flags, std::size_t payload, std::uint8_t fill = 0,
              std::uint32_t ack_number = 77) {
    const std::size_t t = f.v6 ? 40 : 20, tcp_header = 32;
    Bytes p(t + tcp_header + payload, 0);
    if (f.v6) {
        p[0] = 0x60;
        put16(&p[4], static_cast<std::uint16_t>(tcp_header + payload));
        p[6] = 6;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = f.source;
        p[24] = 0xfd;
        p[39] = f.destination;
    } else {
        p[0] = 0x45;
        put16(&p[2], static_cast<std::uint16_t>(p.size()));
        put16(&p[4], 0x1234);
        put16(&p[6], 0x4000);
        p[8] = 64;
        p[9] = 6;
        p[12] = 10;
        p[15] = f.source;
        p[16] = 10;
        p[19] = f.destination;
        put16(&p[10], checksum::finish(checksum::add(0, std::span(p.data(), 20))));
    }
    std::uint8_t* tcp = &p[t];
    put16(tcp, f.source_port);
    put16(tcp + 2, f.destination_port);
    put32(tcp + 4, seq);
    put32(tcp + 8, ack_number);
    tcp[12] = static_cast<std::uint8_t>((tcp_header / 4) << 4);
    tcp[13] = flags;
    put16(tcp + 14, 512);
    tcp[20] = 1;
    tcp[21] = 1;
    tcp[22] = 8;
    tcp[23] = 10;
    put32(tcp + 24, 1000);
    put32(tcp + 28, 2000);
    for (std::size_t i = 0; i < payload; ++i) p[t + tcp_header + i] = static_cast<std::uint8_t>(fill + i * 7);
    put16(tcp + 16, checksum::finish(checksum::add(pseudo(p, p.size() - t), std::span(tcp, p.size() - t))));
    return p;
}

bool checksums_right(const Bytes& p) {
    const std::size_t t = transport_of(p);
    if (t == 20 && checksum::fold(checksum::add(0, std::span(p.data(), 20))) != 0xffff) return false;
    return checksum::fold(checksum::add(pseudo(p, p.size() - t), std::span(p.data() + t, p.size() - t))) == 0xffff;
}

// What an offloading device hands over: the header, then one large segment whose TCP checksum
// field holds only the pseudo-header's sum.
Bytes large_read(const Flow& f, std::uint32_t seq, std::uint8_t flags, std::size_t payload, std::uint16_t mss) {
    Bytes p = segment(f, seq, flags, payload);
    const std::size_t t = transport_of(p);
    put16(&p[t + 16], checksum::fold(pseudo(p, p.size() - t)));
    Header h;
    h.flags = Header::needs_checksum;
    h.gso_type = f.v6 ? Header::gso_tcpv6 : Header::gso_tcpv4;
    h.header_length = static_cast<std::uint16_t>(t + 32);
    h.segment_size = mss;
    h.checksum_start = static_cast<std::uint16_t>(t);
    h.checksum_offset = 16;
    Bytes out(header_size);
    h.write(out);
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> cut(const Bytes& read) {
    Segmenter s;
    std::vector<Bytes> out;
    if (!s.start(read)) return out;
    Bytes buffer(2048, 0xa5);  // what an earlier, longer packet left behind
    while (std::size_t n = s.next(buffer)) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
    return out;
}

Bytes flatten(const Coalescer::Unit& u) {
    Bytes out(u.prefix.begin(), u.prefix.end());
    for (const auto& piece : u.rest) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

TEST(Offload, LargeSegmentsAreCutIntoCorrectPackets) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Flow f;
        f.v6 = v6;
        const std::uint32_t seq = 0xfffff000;  // the sequence numbers wrap inside the run
        const Bytes read = large_read(f, seq, ack | psh | fin | cwr, 3500, 1000);
        const auto packets = cut(read);
        ASSERT_EQ(packets.size(), 4u);
        const std::size_t t = v6 ? 40 : 20, headers = t + 32;
        Bytes payload;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const Bytes& p = packets[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(p.size(), headers + (i < 3 ? 1000 : 500));
            EXPECT_TRUE(checksums_right(p));
            if (v6) EXPECT_EQ(be16(&p[4]), p.size() - 40);
            else {
                EXPECT_EQ(be16(&p[2]), p.size());
                EXPECT_EQ(be16(&p[4]), 0x1234 + i);
            }
            EXPECT_EQ(be32(&p[t + 4]), seq + 1000 * i);
            const std::uint8_t flags = p[t + 13];
            EXPECT_EQ((flags & (psh | fin)) != 0, i == 3);
            EXPECT_EQ((flags & cwr) != 0, i == 0);
            EXPECT_EQ(std::memcmp(&p[t + 20], &read[header_size + t + 20], 12), 0);  // options kept
            payload.insert(payload.end(), p.begin() + static_cast<long>(headers), p.end());
        }
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), read.begin() + static_cast<long>(header_size + headers)));
    }
}

TEST(Offload, SinglePacketsGetTheirChecksumFinished) {
    // A UDP packet whose checksum the kernel left to us, and a plain one it finished itself.
    Bytes udp(28 + 13, 0);
    udp[0] = 0x45;
    put16(&udp[2], static_cast<std::uint16_t>(udp.size()));
    udp[8] = 64;
    udp[9] = 17;
    udp[12] = 10, udp[15] = 1, udp[16] = 10, udp[19] = 2;
    put16(&udp[10], checksum::finish(checksum::add(0, std::span(udp.data(), 20))));
    put16(&udp[24], 8 + 13);
    for (int i = 0; i < 13; ++i) udp[28 + i] = static_cast<std::uint8_t>('a' + i);
    const std::uint32_t sum = checksum::pseudo_header(std::span(&udp[12], 4), std::span(&udp[16], 4), 17, 21);
    put16(&udp[26], checksum::fold(sum));

    Header h;
    h.flags = Header::needs_checksum;
    h.checksum_start = 20;
    h.checksum_offset = 6;
    Bytes read(header_size);
    h.write(read);
    read.insert(read.end(), udp.begin(), udp.end());
    auto packets = cut(read);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(checksum::fold(checksum::add(sum, std::span(packets[0].data() + 20, 21))), 0xffff);

    Bytes plain(header_size, 0);
    const Bytes tcp = segment(Flow{}, 1, ack, 10);
    plain.insert(plain.end(), tcp.begin(), tcp.end());
    packets = cut(plain);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], tcp);
}

TEST(Offload, MalformedHeadersAreRefused) {
    const Bytes good = large_read(Flow{}, 1, ack, 3000, 1000);
    struct Case {
        const char* what;
        void (*damage)(Bytes&);
    };
    const Case cases[] = {
        {"UDP fragmentation offload", [](Bytes& b) { b[1] = Header::gso_udp; }},
        {"unknown kind", [](Bytes& b) { b[1] = 9; }},
        {"segment size zero", [](Bytes& b) { b[4] = b[5] = 0; }},
        {"checksum range past the end", [](Bytes& b) { b[6] = 0xff, b[7] = 0xff; }},
        {"IPv6 kind on an IPv4 packet", [](Bytes& b) { b[1] = Header::gso_tcpv6; }},
        {"TCP header longer than the packet", [](Bytes& b) { b.resize(header_size + 20 + 24); }},
        {"no checksum to finish", [](Bytes& b) { b[0] = 0; }},
        {"header only", [](Bytes& b) { b.resize(header_size); }},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        c.damage(b);
        Segmenter s;
        EXPECT_FALSE(s.start(b)) << c.what;
        Bytes out(2048);
        EXPECT_EQ(s.next(out), 0u) << c.what;
    }
}

TEST(Offload, ARunOfSegmentsMergesBackIntoTheLargeSegment) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        Flow f;
        f.v6 = v6;
        const Bytes read = large_read(f, 5000, ack | psh, 3500, 1000);
        auto packets = cut(read);
        std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
        Coalescer c;
        const auto units = c.coalesce(views);
        ASSERT_EQ(units.size(), 1u);
        const Bytes merged = flatten(units[0]);
        // The same bytes as the kernel's large segment, header included; only the IPv4
        // identification differs (the first segment's).
        EXPECT_EQ(merged, read);
        const Header h = Header::read(merged);
        EXPECT_EQ(h.segment_size, 1000);
        EXPECT_EQ(h.header_length, (v6 ? 40 : 20) + 32);
    }
}

TEST(Offload, OnlyConsecutiveSegmentsOfOneFlowMerge) {
    Flow a, b;
    b.source_port = 40001;
    Flow back;  // the other direction of flow a
    back.source = a.destination, back.destination = a.source;
    back.source_port = a.destination_port, back.destination_port = a.source_port;

    Bytes udp = segment(a, 0, ack, 10);
    udp[9] = 17;  // not TCP (checksums no longer matter)
    Bytes corrupt = segment(a, 4000, ack, 1000);
    corrupt.back() ^= 1;
    const std::vector<Bytes> packets = {
        segment(a, 1000, ack, 1000),       // 0 a: starts a run
        segment(b, 9000, ack, 1000),       // 1 b: its own run
        segment(a, 2000, ack, 1000),       // 2 a: joins 0
        segment(back, 1, ack, 0),          // 3 a pure acknowledgement the other way: alone
        segment(b, 10000, ack | psh, 500), // 4 b: joins 1 and ends it (push, shorter)
        segment(a, 3000, ack, 1000),       // 5 a: joins 0
        corrupt,                           // 6 a: bad checksum, alone; ends a's run
        segment(a, 5000, ack, 1000),       // 7 a: may not join 0 past 6: starts a run
        segment(a, 7000, ack, 1000),       // 8 a: a gap: starts a run
        segment(a, 8000, ack, 1000, 0, 78),// 9 a: another acknowledgement number: starts a run
        segment(b, 10500, ack, 1000),      // 10 b: run 1 ended with its push: starts a run
        segment(a, 9000, ack | fin, 1000), // 11 a: FIN: alone
        udp,                               // 12 not TCP: alone
        segment(a, 10000, syn, 0),         // 13 alone
    };
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    Coalescer c;
    const auto units = c.coalesce(views);
    const std::vector<std::vector<std::size_t>> expected = {{0, 2, 5}, {1, 4}, {3}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}};
    ASSERT_EQ(units.size(), expected.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& u = units[k];
        ASSERT_EQ(u.rest.size(), expected[k].size());
        const Header h = Header::read(u.prefix);
        if (expected[k].size() == 1) {
            EXPECT_EQ(u.prefix.size(), header_size);
            EXPECT_EQ(h.gso_type, Header::gso_none);
            EXPECT_EQ(h.flags, 0);
            EXPECT_EQ(u.rest[0].data(), packets[expected[k][0]].data());
            continue;
        }
        EXPECT_EQ(h.gso_type, Header::gso_tcpv4);
        EXPECT_EQ(h.segment_size, 1000);
        // Cutting the merged segment again gives back exactly the packets merged.
        const auto again = cut(flatten(u));
        ASSERT_EQ(again.size(), expected[k].size());
        for (std::size_t m = 0; m < again.size(); ++m) {
            Bytes original = packets[expected[k][m]];
            put16(&original[4], static_cast<std::uint16_t>(be16(&packets[expected[k][0]][4]) + m));
            put16(&original[10], 0);
            put16(&original[10], checksum::finish(checksum::add(0, std::span(original.data(), 20))));
            EXPECT_EQ(again[m], original) << m;
        }
    }
}

TEST(Offload, MergingStopsBeforeTheLengthLimit) {
    std::vector<Bytes> packets;
    for (std::uint32_t i = 0; i < 60; ++i) packets.push_back(segment(Flow{}, 1 + i * 1400, ack, 1400));
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    Coalescer c;
    const auto units = c.coalesce(views);
    std::size_t total = 0;
    for (const auto& u : units) {
        EXPECT_LE(flatten(u).size() - header_size, 65535u);
        total += u.rest.size();
    }
    EXPECT_EQ(total, 60u);
    EXPECT_EQ(units.size(), 2u);
}

}  // namespace
}  // namespace qm::tun::offload
