// Value types of the stack: segments, sequence numbers, queues, reassembly, RTT and CUBIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <numeric>

#include "core/tcp/assembler.h"
#include "core/tcp/cubic.h"
#include "core/tcp/ring_buffer.h"
#include "core/tcp/rtt.h"
#include "core/tcp/segment.h"
#include "core/tcp/seq.h"

namespace quillmere_net::tcp {
namespace {

using namespace std::chrono_literals;

Segment sample_segment(std::span<const std::uint8_t> payload) {
    Segment s;
    s.source = {0x0a4d0001, 40000};
    s.destination = {0x0a4d0102, 80};
    s.seq = Seq(0xfffffff0);
    s.ack = Seq(12345);
    s.flags = flag::syn | flag::ack;
    s.window = 5000;
    s.mss = 1160;
    s.window_scale = 7;
    s.payload = payload;
    return s;
}

TEST(TcpSegment, RoundTripKeepsEveryField) {
    const std::vector<std::uint8_t> data{1, 2, 3, 4, 5};  // odd length exercises the checksum pad
    std::vector<std::uint8_t> packet;
    serialize_segment(sample_segment(data), packet);
    ASSERT_EQ(packet.size(), 20u + 28u + 5u);
    auto parsed = parse_segment(packet);
    ASSERT_TRUE(std::holds_alternative<Segment>(parsed));
    const auto& s = std::get<Segment>(parsed);
    EXPECT_EQ(s.source, (Endpoint{0x0a4d0001, 40000}));
    EXPECT_EQ(s.destination, (Endpoint{0x0a4d0102, 80}));
    EXPECT_EQ(s.seq, Seq(0xfffffff0));
    EXPECT_EQ(s.ack, Seq(12345));
    EXPECT_EQ(s.flags, flag::syn | flag::ack);
    EXPECT_EQ(s.window, 5000);
    EXPECT_EQ(s.mss, 1160);
    EXPECT_EQ(s.window_scale, 7);
    EXPECT_EQ(std::vector<std::uint8_t>(s.payload.begin(), s.payload.end()), data);
    EXPECT_EQ(s.sequence_length(), 6u);
}

TEST(TcpSegment, SelectiveAcknowledgementOptionsRoundTrip) {
    struct Case {
        const char* name;
        bool syn;              // with the SYN's MSS and window-scale options
        bool permitted;
        std::size_t blocks;    // blocks asked for
        std::size_t kept;      // blocks that fit beside the other options
    };
    const std::vector<Case> cases = {
        {"permitted on a SYN", true, true, 0, 0},
        {"one block", false, false, 1, 1},
        {"four blocks", false, false, 4, 4},
        {"beside the SYN's options only three fit", true, true, 4, 3},
    };
    const std::vector<std::uint8_t> data{9, 8, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment s = sample_segment(data);
        if (!c.syn) {
            s.flags = flag::ack;
            s.mss.reset();
            s.window_scale.reset();
        }
        s.sack_permitted = c.permitted;
        s.sack_count = static_cast<std::uint8_t>(c.blocks);
        for (std::size_t i = 0; i < c.blocks; ++i) s.sack[i] = {Seq(0xfffffff0) + 1000 * i, Seq(0xfffffff0) + 1000 * i + 500};
        std::vector<std::uint8_t> packet;
        serialize_segment(s, packet);
        const std::size_t options = (c.syn ? 8 : 0) + (c.permitted ? 4 : 0) + (c.kept ? 4 + 8 * c.kept : 0);
        ASSERT_LE(options, 40u);
        ASSERT_EQ(packet.size(), 40u + options + data.size());
        auto parsed = parse_segment(packet);
        ASSERT_TRUE(std::holds_alternative<Segment>(parsed));
        const Segment& p = std::get<Segment>(parsed);
        EXPECT_EQ(p.sack_permitted, c.permitted);
        EXPECT_EQ(p.mss.has_value(), c.syn);
        EXPECT_EQ(p.window_scale.has_value(), c.syn);
        ASSERT_EQ(p.sack_count, c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) EXPECT_EQ(p.sack[i], s.sack[i]);
        EXPECT_TRUE(std::equal(p.payload.begin(), p.payload.end(), data.begin(), data.end()));
    }
}

TEST(TcpSegment, LeavesRoomAroundThePacketEvenInAReusedBuffer) {
    // The layer below frames the packet where it lies: the bytes after the headroom must be the
    // packet exactly, and the buffer must hold the trailer without moving.
    const std::vector<std::uint8_t> data(1160, 0x3c);
    std::vector<std::uint8_t> plain;
    serialize_segment(sample_segment(data), plain);
    for (const std::size_t stale : {std::size_t(0), std::size_t(40), std::size_t(3000)}) {
        std::vector<std::uint8_t> out(stale, 0xcc);
        serialize_segment(sample_segment(data), out, 16, 31);
        ASSERT_EQ(out.size(), 16 + plain.size()) << stale;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin() + 16)) << stale;
        EXPECT_GE(out.capacity(), out.size() + 31) << stale;
        EXPECT_TRUE(std::holds_alternative<Segment>(parse_segment(std::span(out).subspan(16)))) << stale;
    }
}

TEST(TcpSegment, RejectsDamagedAndForeignPackets) {
    std::vector<std::uint8_t> good;
    const std::vector<std::uint8_t> data(100, 0xab);
    serialize_segment(sample_segment(data), good);

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        ParseError expected;
    };
    const std::vector<Case> cases = {
        {"payload byte flipped", [](auto& p) { p[70] ^= 1; }, ParseError::BadChecksum},
        {"ip header byte flipped", [](auto& p) { p[8] ^= 1; }, ParseError::BadChecksum},
        {"ipv6", [](auto& p) { p[0] = 0x60; }, ParseError::NotIpv4},
        {"udp", [](auto& p) { p[9] = 17; }, ParseError::NotTcp},
        {"truncated", [](auto& p) { p.resize(p.size() - 1); }, ParseError::TooShort},
        {"tiny", [](auto& p) { p.resize(10); }, ParseError::TooShort},
        {"empty", [](auto& p) { p.clear(); }, ParseError::TooShort},
        {"more fragments", [](auto& p) { p[6] |= 0x20; }, ParseError::Fragment},
        {"header length below 20", [](auto& p) { p[0] = 0x44; }, ParseError::BadHeader},
        {"tcp data offset below 20", [](auto& p) { p[20 + 12] = 0x40; }, ParseError::BadHeader},
    };
    for (const auto& c : cases) {
        auto p = good;
        c.damage(p);
        auto parsed = parse_segment(p);
        ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << c.name;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::get<ParseError>(parsed), c.expected) << c.name;
    }
    // A packet opened from a tunnel: its sums are not checked again, everything else is.
    for (const auto& c : cases) {
        auto p = good;
        c.damage(p);
        auto parsed = parse_segment(p, Checksums::trusted);
        if (c.expected == ParseError::BadChecksum) {
            ASSERT_TRUE(std::holds_alternative<Segment>(parsed)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << c.name;
            EXPECT_EQ(std::get<ParseError>(parsed), c.expected) << c.name;
        }
    }
}

TEST(TcpSegment, PaddingAfterTotalLengthIsIgnored) {
    std::vector<std::uint8_t> p;
    serialize_segment(sample_segment({}), p);
    p.resize(p.size() + 6, 0xee);  // links may pad short frames
    auto parsed = parse_segment(p);
    ASSERT_TRUE(std::holds_alternative<Segment>(parsed));
    EXPECT_TRUE(std::get<Segment>(parsed).payload.empty());
}

TEST(TcpSeq, ComparesAcrossWrap) {
    const Seq a(0xfffffff0);
    const Seq b = a + 0x20;
    EXPECT_EQ(b.value(), 0x10u);
    EXPECT_LT(a, b);
    EXPECT_GT(b, a);
    EXPECT_EQ(b - a, 0x20);
    EXPECT_EQ(a - b, -0x20);
    EXPECT_EQ(seq_max(a, b), b);
}

TEST(TcpRingBuffer, WrapsGrowsLazilyAndKeepsWrittenAheadBytes) {
    RingBuffer r(1 << 20);
    EXPECT_EQ(r.allocated(), 0u);
    std::vector<std::uint8_t> in(3000);
    std::iota(in.begin(), in.end(), 0);
    EXPECT_EQ(r.enqueue(in), 3000u);
    EXPECT_EQ(r.allocated(), 4096u);
    std::vector<std::uint8_t> out(2500);
    EXPECT_EQ(r.dequeue(out), 2500u);
    // Wrap inside the same storage, then write ahead past the queued bytes and grow meanwhile.
    EXPECT_EQ(r.enqueue(std::span(in).first(3000)), 3000u);  // 3500 queued, wrapped
    EXPECT_EQ(r.write_ahead(1000, std::span(in).first(2000)), 2000u);
    EXPECT_GT(r.allocated(), 4096u);
    EXPECT_EQ(r.size(), 3500u);
    std::vector<std::uint8_t> front(500);
    EXPECT_EQ(r.dequeue(front), 500u);
    EXPECT_EQ(front[0], in[2500]);
    std::vector<std::uint8_t> rest(3000);
    EXPECT_EQ(r.dequeue(rest), 3000u);
    EXPECT_EQ(rest, in);
    r.commit(3000);  // the gap of 1000 and the 2000 written ahead
    std::vector<std::uint8_t> ahead(3000);
    EXPECT_EQ(r.dequeue(ahead), 3000u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 2000, ahead.begin() + 1000));
}

// A view is the queued bytes where they lie: the same bytes a peek copies, cut at the queue's
// end, and nothing for a stretch that runs across the end of the storage.
TEST(TcpRingBuffer, ViewsQueuedBytesInPlaceButNotAcrossTheWrap) {
    RingBuffer r(1 << 20);
    std::vector<std::uint8_t> in(3000);
    std::iota(in.begin(), in.end(), 0);
    ASSERT_EQ(r.enqueue(in), 3000u);
    std::vector<std::uint8_t> drop(2500);
    ASSERT_EQ(r.dequeue(drop), 2500u);
    ASSERT_EQ(r.enqueue(std::span(in).first(3000)), 3000u);  // queued: in[2500..3000) then in
    ASSERT_EQ(r.allocated(), 4096u);                          // the storage wraps after 1596 bytes
    struct Case {
        std::size_t offset, n, expect;
    } cases[] = {
        {0, 1000, 1000},     // before the wrap
        {1000, 596, 596},    // up to the end of the storage exactly
        {1000, 597, 0},      // one byte across it
        {1596, 1904, 1904},  // from the start of the storage to the queue's end
        {3000, 4000, 500},   // cut at the queue's end
        {3500, 1, 0},        // past the queue
        {10, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " n " << c.n);
        const auto v = r.view(c.offset, c.n);
        ASSERT_EQ(v.size(), c.expect);
        std::vector<std::uint8_t> copy(c.expect);
        ASSERT_EQ(r.peek(c.offset, copy), c.expect);
        EXPECT_TRUE(std::equal(v.begin(), v.end(), copy.begin()));
    }
}

// Growth from small storage into large, with the ring wrapped and
// bytes written ahead each time: every byte keeps its place, bytes never written read as zero,
// and a moved buffer takes its bytes along.
TEST(TcpRingBuffer, GrowsIntoLargeStorageKeepingEveryByte) {
    RingBuffer r(1 << 20);
    const auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); };
    std::size_t written = 0, read = 0;
    std::vector<std::uint8_t> chunk, out;
    for (const std::size_t n : {3000u, 5000u, 40000u, 90000u, 300000u, 600000u}) {
        // Leave the front partly read so the ring is wrapped when it next grows.
        out.resize((written - read) / 2);
        ASSERT_EQ(r.dequeue(out), out.size());
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], byte_at(read + i)) << read + i;
        read += out.size();
        chunk.resize(n);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(written + 100 + i);
        // 100 bytes left unwritten, then the chunk ahead of them; the gap is filled afterwards.
        ASSERT_EQ(r.write_ahead(100, chunk), n);
        for (std::size_t i = 0; i < 100; ++i) chunk[i] = byte_at(written + i);
        ASSERT_EQ(r.enqueue(std::span(chunk).first(100)), 100u);
        r.commit(n);
        written += 100 + n;
        ASSERT_EQ(r.size(), written - read);
    }
    EXPECT_GT(r.allocated(), 65536u);
    EXPECT_LE(r.allocated(), r.capacity());

    RingBuffer moved(std::move(r));
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.allocated(), 0u);
    out.resize(moved.size());
    ASSERT_EQ(moved.dequeue(out), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], byte_at(read + i)) << read + i;

    // Storage is zeroed: a gap committed without being written reads as zero, small or large.
    for (const std::size_t gap : {1000u, 200000u}) {
        RingBuffer z(1 << 20);
        z.commit(gap);
        std::vector<std::uint8_t> zeros(gap, 0xff);
        std::vector<std::uint8_t> one(1, 1);
        ASSERT_EQ(z.write_ahead(0, one), 1u);
        ASSERT_EQ(z.peek(0, zeros), gap);
        EXPECT_EQ(std::count(zeros.begin(), zeros.end(), 0), static_cast<long>(gap)) << gap;
    }
}

TEST(TcpRingBuffer, TakesStorageRingsLeftBehindWipedAndWithinTheStoreLimit) {
    constexpr std::size_t mib = 1 << 20;
    RingStore store(mib + mib / 2);
    const std::vector<std::uint8_t> stale(mib, 0xee);
    const auto go_with_full_ring = [&](std::size_t capacity) {
        RingBuffer r(capacity, &store);
        ASSERT_EQ(r.enqueue(std::span(stale).first(capacity)), capacity);
    };

    // A ring holding bytes, wrapped in its first small block, while the store is still empty.
    RingBuffer r(mib, &store);
    std::vector<std::uint8_t> in(3000), out(2000);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(r.enqueue(in), 3000u);
    ASSERT_EQ(r.dequeue(out), 2000u);
    ASSERT_EQ(r.enqueue(in), 3000u);
    ASSERT_EQ(r.allocated(), 4096u);

    // A ring that goes leaves its block; a second one would pass the limit and is freed.
    go_with_full_ring(mib);
    EXPECT_EQ(store.held(), mib);
    go_with_full_ring(mib);
    EXPECT_EQ(store.held(), mib);

    // A smaller ring cannot take a block beyond its capacity.
    RingBuffer small(64 * 1024, &store);
    ASSERT_EQ(small.enqueue(std::span(stale).first(100)), 100u);
    EXPECT_LT(small.allocated(), mib);
    EXPECT_EQ(store.held(), mib);

    // The wrapped ring moves into the kept block at its next growth, in one step, keeping
    // every byte in order.
    ASSERT_EQ(r.enqueue(in), 3000u);
    EXPECT_EQ(r.allocated(), mib);
    EXPECT_EQ(store.held(), 0u);
    out.resize(7000);
    ASSERT_EQ(r.dequeue(out), 7000u);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], static_cast<std::uint8_t>(i < 1000 ? 2000 + i : (i - 1000) % 3000)) << i;

    // Nothing of the ring that used the block before shows: a gap committed without being
    // written reads as zero.
    r.commit(200000);
    std::vector<std::uint8_t> gap(200000, 0xff);
    ASSERT_EQ(r.peek(0, gap), gap.size());
    EXPECT_EQ(std::count(gap.begin(), gap.end(), 0), static_cast<long>(gap.size()));
}

// Small queues grow step by step; one that needs more than the doubling limit grows to the bulk
// size (or its capacity) at once, and doubles again from there.
TEST(TcpRingBuffer, GrowsInStepsWhileSmallAndAtOnceForBulk) {
    constexpr std::size_t kib = 1024, mib = 1024 * kib;
    struct Case {
        std::size_t capacity;
        std::vector<std::pair<std::size_t, std::size_t>> writes;  // (bytes queued in all, storage then)
    } cases[] = {
        {mib, {{3000, 4 * kib}, {6000, 8 * kib}, {20000, 20000}, {60 * kib, 60 * kib}, {64 * kib + 1, mib}, {mib, mib}}},
        {16 * mib, {{100 * kib, mib}, {mib + 1, 2 * mib}, {5 * mib, 5 * mib}}},
        {300 * kib, {{40 * kib, 40 * kib}, {70 * kib, 300 * kib}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        RingBuffer r(c.capacity);
        std::size_t queued = 0;
        for (const auto& [total, storage] : c.writes) {
            std::vector<std::uint8_t> in(total - queued);
            for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>((queued + i) * 13);
            ASSERT_EQ(r.enqueue(in), in.size());
            queued = total;
            EXPECT_EQ(r.allocated(), storage) << total;
        }
        std::vector<std::uint8_t> out(queued);
        ASSERT_EQ(r.dequeue(out), queued);
        for (std::size_t i = 0; i < queued; ++i) ASSERT_EQ(out[i], static_cast<std::uint8_t>(i * 13)) << i;
    }
}

// A ring that grows to the bulk size takes one half of a fresh huge page; the store keeps the
// other half, and the next ring that needs as much (the other direction, the next connection)
// takes it: the two lie side by side without touching, and either outlives the other.
TEST(TcpRingBuffer, ABulkRingLeavesTheRestOfItsPageToTheNextRing) {
    constexpr std::size_t mib = 1 << 20;
    RingStore store(2 * mib);
    std::vector<std::uint8_t> first(mib), second(mib);
    for (std::size_t i = 0; i < mib; ++i) {
        first[i] = static_cast<std::uint8_t>(i * 7 + 1);
        second[i] = static_cast<std::uint8_t>(i * 11 + 3);
    }
    auto tx = std::make_unique<RingBuffer>(mib, &store);
    ASSERT_EQ(tx->enqueue(std::span(first).first(100 * 1024)), 100u * 1024);
    ASSERT_EQ(tx->allocated(), mib);
    EXPECT_EQ(store.held(), mib);

    RingBuffer rx(mib, &store);
    ASSERT_EQ(rx.enqueue(std::span(second).first(100 * 1024)), 100u * 1024);
    EXPECT_EQ(rx.allocated(), mib);
    EXPECT_EQ(store.held(), 0u);
    // Both filled to the brim: neither writes into the other.
    ASSERT_EQ(tx->enqueue(std::span(first).subspan(100 * 1024)), mib - 100 * 1024);
    ASSERT_EQ(rx.enqueue(std::span(second).subspan(100 * 1024)), mib - 100 * 1024);
    std::vector<std::uint8_t> out(mib);
    ASSERT_EQ(tx->dequeue(out), mib);
    EXPECT_TRUE(out == first);

    // The first ring's block goes for good (back to the store, and out of it again); the second
    // still holds its bytes and takes more.
    tx.reset();
    std::size_t size = 0;
    RingStorage taken = store.take(mib, mib, size);
    ASSERT_TRUE(taken);
    taken.reset();
    ASSERT_EQ(rx.dequeue(std::span(out).first(4096)), 4096u);
    ASSERT_EQ(rx.enqueue(std::span(second).first(4096)), 4096u);
    ASSERT_EQ(rx.dequeue(out), mib);
    for (std::size_t i = 0; i < mib; ++i) ASSERT_EQ(out[i], second[(4096 + i) % mib]) << i;
}

namespace parts_test {
// The process's mapped address space, in KiB.
std::size_t mapped_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7));
    return 0;
}
}  // namespace parts_test

// Large blocks are mapped on their own: every one, of any size, whether a ring frees it or a
// store keeps it and frees it later, goes back whole, with nothing of its mapping left behind.
TEST(TcpRingBuffer, LargeStorageGoesBackWhole) {
    constexpr std::size_t mib = 1 << 20;
    const std::vector<std::uint8_t> bytes(5 * mib + 3, 0x5a);
    const auto churn = [&] {
        for (int round = 0; round < 20; ++round) {
            RingStore store(2 * mib);
            for (const std::size_t capacity : {mib, 5 * mib + 3, 3 * mib / 2}) {
                RingBuffer r(capacity, &store);
                ASSERT_EQ(r.enqueue(std::span(bytes).first(std::min(bytes.size(), capacity))),
                          std::min(bytes.size(), capacity));
                std::vector<std::uint8_t> out(1000);
                ASSERT_EQ(r.dequeue(out), out.size());
                EXPECT_EQ(std::count(out.begin(), out.end(), 0x5a), 1000);
            }
            EXPECT_GT(store.held(), 0u);
        }
    };
    churn();  // the allocator's own first growth
    const std::size_t before = parts_test::mapped_kib();
    ASSERT_GT(before, 0u);
    churn();
    // 20 rounds of 3 rings each: a leak of even the alignment slack would be well over 40 MiB.
    EXPECT_LE(parts_test::mapped_kib(), before + 8 * 1024);
}

TEST(TcpRingBuffer, StopsAtCapacity) {
    RingBuffer r(100);
    std::vector<std::uint8_t> in(150, 7);
    EXPECT_EQ(r.enqueue(in), 100u);
    EXPECT_EQ(r.free(), 0u);
    EXPECT_EQ(r.enqueue(in), 0u);
    EXPECT_EQ(r.write_ahead(0, in), 0u);
    EXPECT_EQ(r.allocated(), 100u);
}

TEST(TcpAssembler, MergesRangesAndHandsOverTheFront) {
    Assembler a;
    EXPECT_TRUE(a.add(100, 50));
    EXPECT_TRUE(a.add(200, 50));
    EXPECT_EQ(a.take_front(), 0u);
    EXPECT_TRUE(a.add(140, 70));  // bridges both
    EXPECT_EQ(a.range_count(), 1u);
    EXPECT_TRUE(a.add(0, 100));   // touches the front range
    EXPECT_EQ(a.take_front(), 250u);
    EXPECT_TRUE(a.empty());
    // Front range handed over shifts the others down.
    EXPECT_TRUE(a.add(0, 10));
    EXPECT_TRUE(a.add(20, 10));
    EXPECT_EQ(a.take_front(), 10u);
    EXPECT_TRUE(a.add(0, 10));
    EXPECT_EQ(a.take_front(), 20u);
}

TEST(TcpAssembler, RefusesTooManyHoles) {
    Assembler a;
    for (std::size_t i = 0; i < Assembler::max_ranges; ++i) EXPECT_TRUE(a.add(10 + i * 10, 5));
    EXPECT_FALSE(a.add(5000, 5));
    EXPECT_TRUE(a.add(12, 2));  // inside an existing range needs no new one
    // In-order data needs no slot of its own: it is handed over at once.
    EXPECT_TRUE(a.add(0, 5));
    EXPECT_EQ(a.take_front(), 5u);
    EXPECT_EQ(a.range_count(), Assembler::max_ranges);
}

TEST(TcpRtt, SmoothsBacksOffAndClamps) {
    RttEstimator r;
    EXPECT_EQ(r.rto(), RttEstimator::initial_rto);
    r.sample(100ms);
    EXPECT_EQ(r.srtt(), 100ms);
    EXPECT_EQ(r.rto(), 300ms);  // srtt + 4 * rtt/2
    r.sample(100ms);
    EXPECT_LT(r.rto(), 300ms);
    r.sample(1ms);
    for (int i = 0; i < 20; ++i) r.sample(1ms);
    EXPECT_EQ(r.rto(), RttEstimator::min_rto);
    // Back-off doubles up to a second, and stays there however often the time-out fires.
    for (const auto expected : {400ms, 800ms, 1000ms, 1000ms}) {
        r.backoff();
        EXPECT_EQ(r.rto(), expected);
    }
    for (int i = 0; i < 20; ++i) r.backoff();
    EXPECT_EQ(r.rto(), 1s);
    r.reset_backoff();
    EXPECT_EQ(r.rto(), RttEstimator::min_rto);

    // A time-out already past a second is not backed off at all, and the clamp still holds.
    RttEstimator slow;
    slow.sample(1500ms);
    const auto base = slow.rto();
    EXPECT_GT(base, 1s);
    slow.backoff();
    slow.backoff();
    EXPECT_EQ(slow.rto(), base);
    for (int i = 0; i < 10; ++i) slow.sample(100s);
    EXPECT_EQ(slow.rto(), RttEstimator::max_rto);
}

TEST(TcpCubic, SlowStartThenBackOffThenRegrowTowardsLastMaximum) {
    const std::size_t mss = 1000;
    Cubic c(mss);
    c.set_max_window(std::size_t(1) << 30);
    Cubic::Instant t{};
    EXPECT_EQ(c.window(), 10 * mss);
    for (int i = 0; i < 10; ++i) c.on_ack(t, mss, 10ms);
    EXPECT_EQ(c.window(), 20 * mss);  // slow start doubles per round
    for (int i = 0; i < 80; ++i) c.on_ack(t, mss, 10ms);
    const std::size_t before = c.window();
    c.on_congestion(t);
    EXPECT_NEAR(double(c.window()), 0.7 * double(before), double(mss));
    EXPECT_EQ(c.slow_start_threshold(), c.window());
    // Concave growth back towards the old maximum, then beyond it.
    std::size_t w = c.window();
    for (int ms = 10; ms <= 10000; ms += 10) {
        for (std::size_t k = 0; k < c.window() / mss; ++k) c.on_ack(t + std::chrono::milliseconds(ms), mss, 10ms);
        EXPECT_GE(c.window(), w);
        w = c.window();
    }
    EXPECT_GT(c.window(), before);
    c.on_timeout(t);
    EXPECT_EQ(c.window(), mss);
}

}  // namespace
}  // namespace quillmere_net::tcp
