// Datagram pieces: cutting, recognising them in tunnel packets, and reassembly with its limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/pieces/piece.h"
#include "core/pieces/reassembler.h"

namespace quillmere_net::datagram {
namespace {

using namespace std::chrono_literals;

Bytes data_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 10));
    return b;
}

std::vector<Bytes> pieces_of(std::uint32_t id, const Bytes& d) {
    return std::get<std::vector<Bytes>>(fragment(id, d));
}

PeerKey key(std::uint8_t b) {
    PeerKey k{};
    k.fill(b);
    return k;
}

TEST(DatagramPieces, SizesAndHeaders) {
    struct Case {
        std::size_t length;
        std::size_t pieces;
        std::size_t last_data;
    };
    for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{1164, 1, 1164}, Case{1165, 2, 1},
                          Case{1048576, 901, 976}}) {
        SCOPED_TRACE(c.length);
        const auto p = pieces_of(0x01020304, data_of(c.length));
        ASSERT_EQ(p.size(), c.pieces);
        EXPECT_EQ(p.back().size(), header_size + c.last_data);
        for (std::size_t i = 0; i + 1 < p.size(); ++i) EXPECT_EQ(p[i].size(), header_size + piece_data);
        const auto h = parse_header(p.back());
        ASSERT_TRUE(h);
        EXPECT_EQ(h->id, 0x01020304u);
        EXPECT_EQ(h->index, c.pieces - 1);
        EXPECT_EQ(h->count, c.pieces);
        EXPECT_EQ(p.back()[0], 0x01);  // big-endian
    }
    const auto refused = fragment(1, data_of(1048577));
    ASSERT_TRUE(std::holds_alternative<FragmentError>(refused));
    EXPECT_STREQ(error_text(std::get<FragmentError>(refused)), "too large");
}

TEST(DatagramPieces, EnvelopeIsExactlyOneTunnelPacketAndIsRecognised) {
    const std::array<std::uint8_t, 4> a{10, 77, 1, 2}, b{10, 77, 3, 4};
    const auto p = pieces_of(9, data_of(5000));
    const Bytes packet = envelope(a, b, p[0]);
    EXPECT_EQ(packet.size(), 1200u);
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(packet[6] & 0x40, 0x40);  // don't fragment
    const auto payload = piece_in(packet, b);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(std::equal(payload->begin(), payload->end(), p[0].begin(), p[0].end()));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const std::vector<Case> not_pieces = {
        {"other address", [](Bytes& x) { x[19] = 9; }},
        {"tcp", [](Bytes& x) { x[9] = 6; }},
        {"other port", [](Bytes& x) { x[22] = 0; }},
        {"truncated below total length", [](Bytes& x) { x.resize(600); }},
        {"udp length past the packet", [](Bytes& x) { x[24] = 0xff; }},
        {"udp length below 8", [](Bytes& x) { x[24] = 0; x[25] = 4; }},
        {"ipv6", [](Bytes& x) { x[0] = 0x60; }},
        {"tiny", [](Bytes& x) { x.resize(27); }},
    };
    for (const auto& c : not_pieces) {
        Bytes x = packet;
        c.change(x);
        EXPECT_FALSE(piece_in(x, b)) << c.name;
    }
    Bytes other_source_port = packet;
    other_source_port[20] = 0;
    EXPECT_TRUE(piece_in(other_source_port, b));
}

TEST(DatagramReassembler, AnyOrderWithRepeatsCompletesOnce) {
    Reassembler r;
    const Bytes d = data_of(100000);
    auto p = pieces_of(5, d);
    std::mt19937 rng(3);
    std::shuffle(p.begin(), p.end(), rng);
    const Instant t{};
    std::optional<Bytes> whole;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (i > 0) { EXPECT_FALSE(r.ingest(key(1), p[i - 1], t)); }  // a repeat never counts
        auto got = r.ingest(key(1), p[i], t);
        if (i + 1 < p.size()) EXPECT_FALSE(got);
        else whole = got;
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, d);
    EXPECT_EQ(r.partial_count(), 0u);
    EXPECT_EQ(r.stored_bytes(), 0u);
    // The same id from two peers is two datagrams.
    const auto q = pieces_of(6, data_of(3000));
    EXPECT_FALSE(r.ingest(key(1), q[0], t));
    EXPECT_FALSE(r.ingest(key(2), q[1], t));
    EXPECT_EQ(r.partial_count(), 2u);
}

TEST(DatagramReassembler, SinglePiecesAndMalformedPieces) {
    Reassembler r;
    const Instant t{};
    auto empty = r.ingest(key(1), pieces_of(1, {})[0], t);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    const Bytes bad_count{0, 0, 0, 1, 0, 0, 0x03, 0x86};  // count 902
    const Bytes index_is_count{0, 0, 0, 1, 0, 2, 0, 2};
    const Bytes zero_count{0, 0, 0, 1, 0, 0, 0, 0};
    const Bytes seven{0, 0, 0, 1, 0, 0, 0};
    for (const auto& b : {bad_count, index_is_count, zero_count, seven}) EXPECT_FALSE(r.ingest(key(1), b, t));
    EXPECT_EQ(r.partial_count(), 0u);
    // A piece whose count disagrees with its partial is ignored; the partial stays.
    auto p = pieces_of(7, data_of(3000));
    auto q = pieces_of(7, data_of(5000));
    EXPECT_FALSE(r.ingest(key(1), p[0], t));
    EXPECT_FALSE(r.ingest(key(1), q[1], t));
    EXPECT_FALSE(r.ingest(key(1), p[1], t));
    EXPECT_EQ(r.ingest(key(1), p[2], t), data_of(3000));
}

TEST(DatagramReassembler, PerPeerCountEvictsThatPeersOldest) {
    Reassembler r;
    const Instant t{};
    const auto other = pieces_of(999, data_of(2000));
    EXPECT_FALSE(r.ingest(key(2), other[0], t));
    for (std::uint32_t id = 1; id <= 64; ++id) {
        EXPECT_FALSE(r.ingest(key(1), pieces_of(id, data_of(2000))[0], t + std::chrono::milliseconds(id)));
    }
    EXPECT_EQ(r.partial_count(key(1)), 64u);
    EXPECT_FALSE(r.ingest(key(1), pieces_of(65, data_of(2000))[0], t + 100ms));
    EXPECT_EQ(r.partial_count(key(1)), 64u);
    EXPECT_EQ(r.partial_count(key(2)), 1u);
    // Id 1 was the oldest: its second piece starts a new partial (evicting id 2 in turn).
    EXPECT_FALSE(r.ingest(key(1), pieces_of(1, data_of(2000))[1], t + 100ms));
    EXPECT_FALSE(r.ingest(key(1), pieces_of(2, data_of(2000))[1], t + 100ms));
    EXPECT_TRUE(r.ingest(key(1), pieces_of(4, data_of(2000))[1], t + 100ms));
    EXPECT_TRUE(r.ingest(key(2), other[1], t + 100ms));
}

TEST(DatagramReassembler, ByteLimitsDropOldestPartialsFirst) {
    ReassemblerLimits limits;
    limits.bytes_per_peer = 10 * piece_data;
    limits.bytes_total = 15 * piece_data;
    Reassembler r(limits);
    const Instant t{};
    const Bytes big = data_of(20 * piece_data);
    auto a = pieces_of(1, big), b = pieces_of(2, big), c = pieces_of(3, big);
    for (int i = 0; i < 6; ++i) r.ingest(key(1), a[i], t);
    for (int i = 0; i < 6; ++i) r.ingest(key(1), b[i], t + 1ms);
    // Peer 1 holds at most 10 pieces' worth: the older partial (id 1) went.
    EXPECT_EQ(r.partial_count(key(1)), 1u);
    EXPECT_LE(r.stored_bytes(), limits.bytes_per_peer);
    for (int i = 0; i < 10; ++i) r.ingest(key(2), c[i], t + 2ms);
    // The total limit then drops the oldest partial of anyone (peer 1's).
    EXPECT_EQ(r.partial_count(key(1)), 0u);
    EXPECT_EQ(r.partial_count(key(2)), 1u);
    EXPECT_LE(r.stored_bytes(), limits.bytes_total);
    // A partial that alone is bigger than the peer limit cannot complete; nothing else breaks.
    for (const auto& piece : c) EXPECT_FALSE(r.ingest(key(2), piece, t + 3ms));
    EXPECT_LE(r.stored_bytes(), limits.bytes_per_peer);
    // A datagram within the limits still arrives.
    auto small = pieces_of(4, data_of(3 * piece_data));
    std::optional<Bytes> whole;
    for (const auto& piece : small) whole = r.ingest(key(2), piece, t + 4ms);
    EXPECT_EQ(whole, data_of(3 * piece_data));
}

TEST(DatagramReassembler, ADatagramThatCameWholeIsNotBroughtAgainByItsCopy) {
    Reassembler r;
    const Instant t{};
    const auto single = pieces_of(7, data_of(500));
    const auto three = pieces_of(8, data_of(3000));
    EXPECT_EQ(r.ingest(key(1), single[0], t), data_of(500));
    for (const auto& piece : three) r.ingest(key(1), piece, t);
    // The second round, in any order: nothing again, and nothing held.
    EXPECT_FALSE(r.ingest(key(1), single[0], t + 10ms));
    for (auto i : {2, 0, 1}) EXPECT_FALSE(r.ingest(key(1), three[std::size_t(i)], t + 10ms));
    EXPECT_EQ(r.partial_count(), 0u);
    // Another peer's datagram of the same number is its own.
    EXPECT_EQ(r.ingest(key(2), single[0], t + 10ms), data_of(500));
    // A number is remembered for two seconds (a sender that started again counts from 1).
    EXPECT_EQ(r.ingest(key(1), single[0], t + 2s), data_of(500));
    r.expire(t + 5s);
    std::optional<Bytes> again;
    for (const auto& piece : three) again = r.ingest(key(1), piece, t + 5s);
    EXPECT_EQ(again, data_of(3000));
}

TEST(DatagramReassembler, ExpiresAfterTwoSeconds) {
    Reassembler r;
    const Instant t{};
    auto p = pieces_of(1, data_of(3000));
    auto q = pieces_of(2, data_of(3000));
    r.ingest(key(1), p[0], t);
    r.ingest(key(1), q[0], t + 1s);
    EXPECT_EQ(r.expire(t + 1999ms), 2u);
    EXPECT_EQ(r.expire(t + 2s), 1u);
    EXPECT_FALSE(r.ingest(key(1), p[1], t + 2s));  // a fresh partial now
    EXPECT_EQ(r.expire(t + 3s), 1u);
    EXPECT_EQ(r.stored_bytes(), piece_data);
}

}  // namespace
}  // namespace quillmere_net::datagram
