// Streams and datagrams between two engines joined by a simulated network under a driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>

#include "core/ip/packet.h"
#include "core/node/engine.h"

namespace quillmere_net::node {
namespace {

using namespace std::chrono_literals;
using candidates::SocketAddr;
using Wakes = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

config::NodeConfig config_with(std::uint8_t seed, bool streams) {
    config::NodeConfig c;
    Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 7 + 1);
    k[0] = seed;
    c.private_key = keys::NodeKey(k);
    if (streams) c.streams = config::StreamConfig{};
    return c;
}

SocketAddr addr(std::uint8_t last) { return SocketAddr::v4({198, 51, 100, last}, 41000); }

// Two engines that hear each other's datagrams by address; wake-ups are collected per side.
class StreamsTwoNodes : public ::testing::Test {
protected:
    void SetUp() override { make(true, true); }

    void make(bool a_streams, bool b_streams) {
        a = std::make_unique<Engine>(config_with(1, a_streams), now);
        b = std::make_unique<Engine>(config_with(2, b_streams), now);
        PeerConfig pa;
        pa.public_key = b->public_key();
        pa.endpoint = addr(2);
        PeerConfig pb;
        pb.public_key = a->public_key();
        pb.endpoint = addr(1);
        ASSERT_TRUE(a->add_peer(pa, now));
        ASSERT_TRUE(b->add_peer(pb, now));
        run_for(2s);
        ASSERT_EQ(a->path(b->public_key()), Path::direct(addr(2)));
    }

    void deliver() {
        for (int round = 0; round < 10000; ++round) {
            bool any = false;
            for (auto& t : a->take_transmits()) {
                any = true;
                if (!drop_to_b && t.to == addr(2)) b->handle_datagram(now, addr(1), t.bytes);
            }
            for (auto& t : b->take_transmits()) {
                any = true;
                if (t.to == addr(1)) a->handle_datagram(now, addr(2), t.bytes);
            }
            collect();
            if (!any) return;
        }
    }

    void collect() {
        for (auto& w : a->take_stream_wakeups()) wa.push_back(w);
        for (auto& w : b->take_stream_wakeups()) wb.push_back(w);
    }

    // A stream from a to b's listener at `port`, accepted by b: {a's id, b's id}.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> open_stream(std::uint16_t port) {
        auto id = a->connect(now, b->public_key(), port);
        if (!id) return std::nullopt;
        deliver();
        run_for(50ms);
        auto got = b->accept(now, port);
        if (!got) return std::nullopt;
        return std::pair{*id, got->first};
    }

    // Runs both engines' timers until `d` has passed.
    void run_for(Duration d) {
        const Instant end = now + d;
        for (int i = 0; i < 100000 && now < end; ++i) {
            Instant next = std::min({end, a->poll_timeout(now), b->poll_timeout(now)});
            now = std::max(now, next);
            if (a->poll_timeout(now) <= now) a->handle_timeout(now);
            if (b->poll_timeout(now) <= now) b->handle_timeout(now);
            deliver();
        }
        now = end;
    }

    // Masks one side saw for a stream, in order.
    static std::vector<std::uint32_t> masks(const Wakes& w, std::uint64_t id) {
        std::vector<std::uint32_t> out;
        for (const auto& [i, m] : w)
            if (i == id) out.push_back(m);
        return out;
    }

    static std::size_t count_with(const std::vector<std::uint32_t>& m, std::uint32_t bit) {
        return std::count_if(m.begin(), m.end(), [&](auto x) { return (x & bit) != 0; });
    }

    Bytes read_all(Engine& e, std::uint64_t id) {
        Bytes out;
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            auto r = e.stream_read(now, id, buf);
            if (!std::holds_alternative<std::size_t>(r)) break;
            auto n = std::get<std::size_t>(r);
            out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return out;
    }

    Instant now = Instant{} + 1000s;
    std::unique_ptr<Engine> a, b;
    Wakes wa, wb;
    bool drop_to_b = false;
};

TEST_F(StreamsTwoNodes, StreamCarriesBytesBothWaysWithTheEventMasks) {
    ASSERT_TRUE(b->listen(7000));
    auto id = a->connect(now, b->public_key(), 7000);
    ASSERT_TRUE(id);
    // Nothing can be written before the handshake completes.
    std::uint8_t early = 1;
    auto w0 = a->stream_write(now, *id, ByteView(&early, 1));
    ASSERT_TRUE(std::holds_alternative<std::size_t>(w0));
    EXPECT_EQ(std::get<std::size_t>(w0), 0u);

    deliver();
    run_for(50ms);

    // The listener side announces the port and the new stream with exactly 4.
    auto events = b->take_events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == Event::Kind::incoming && e.port == 7000; }));
    auto got = b->accept(now, 7000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, a->public_key());
    const auto sid = got->first;
    EXPECT_EQ(masks(wb, sid), std::vector<std::uint32_t>{4});
    EXPECT_FALSE(b->accept(now, 7000));
    // The connecting side gets 6 once.
    EXPECT_EQ(masks(wa, *id), std::vector<std::uint32_t>{6});
    EXPECT_EQ(a->stream_peer(*id), b->public_key());
    EXPECT_EQ(b->stream_peer(sid), a->public_key());

    // 300 kB from a to b, read as it comes; readable edges, then writable as acks free room.
    Bytes data(300000);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    std::size_t sent = 0;
    Bytes received;
    for (int round = 0; round < 2000 && received.size() < data.size(); ++round) {
        if (sent < data.size()) {
            auto r = a->stream_write(now, *id, ByteView(data).subspan(sent));
            ASSERT_TRUE(std::holds_alternative<std::size_t>(r));
            sent += std::get<std::size_t>(r);
        }
        deliver();
        auto part = read_all(*b, sid);
        received.insert(received.end(), part.begin(), part.end());
        run_for(5ms);
    }
    ASSERT_EQ(received.size(), data.size());
    EXPECT_EQ(received, data);
    EXPECT_GE(count_with(masks(wb, sid), 1), 1u);
    EXPECT_GE(count_with(masks(wa, *id), 2), 2u);  // connected, then room freed
    EXPECT_EQ(count_with(masks(wa, *id), 4), 1u);
    EXPECT_EQ(count_with(masks(wb, sid), 4), 1u);
    EXPECT_EQ(a->stream_unsent(*id), 0u);

    // A reply the other way.
    const Bytes reply = {'o', 'k'};
    auto r = b->stream_write(now, sid, reply);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(r));
    deliver();
    run_for(20ms);
    EXPECT_EQ(read_all(*a, *id), reply);

    // a closes: b reads Closed and sees 8 exactly once; b may still write in Close-Wait.
    EXPECT_TRUE(a->stream_close(now, *id));
    EXPECT_FALSE(a->stream_close(now, *id));
    deliver();
    run_for(50ms);
    EXPECT_EQ(std::get<StreamFailure>(b->stream_read(now, sid, std::span<std::uint8_t>(&early, 1))),
              StreamFailure::closed);
    EXPECT_EQ(count_with(masks(wb, sid), 8), 1u);
    auto late = b->stream_write(now, sid, reply);
    ASSERT_TRUE(std::holds_alternative<std::size_t>(late));
    EXPECT_EQ(std::get<std::size_t>(late), reply.size());
    // The closed side's stream is gone for the host.
    EXPECT_EQ(std::get<StreamFailure>(a->stream_read(now, *id, std::span<std::uint8_t>(&early, 1))),
              StreamFailure::not_found);

    EXPECT_TRUE(b->stream_close(now, sid));
    deliver();
    run_for(1s);
    EXPECT_FALSE(a->in_use());
    EXPECT_FALSE(b->in_use());
    run_for(5s);
    EXPECT_FALSE(b->stream_unsent(sid));  // removed once the socket has finished
}

// A node holds the pump while it takes a turn's datagrams: nothing is answered until the
// release, which answers the whole batch at once; a transfer run that way arrives intact.
TEST_F(StreamsTwoNodes, AHeldPumpAnswersTheBatchOnceAtItsRelease) {
    ASSERT_TRUE(b->listen(7000));
    const auto opened = open_stream(7000);
    ASSERT_TRUE(opened);
    const std::uint64_t id = opened->first;
    const auto sid = opened->second;

    Bytes data(200000);
    std::iota(data.begin(), data.end(), std::uint8_t{3});
    std::size_t sent = 0;
    Bytes received;
    bool saw_held_batch = false;
    for (int round = 0; round < 2000 && received.size() < data.size(); ++round) {
        if (sent < data.size()) {
            auto r = a->stream_write(now, id, ByteView(data).subspan(sent));
            ASSERT_TRUE(std::holds_alternative<std::size_t>(r));
            sent += std::get<std::size_t>(r);
        }
        auto batch = a->take_transmits();
        b->hold_stream_pump();
        for (auto& t : batch) b->handle_datagram(now, addr(1), t.bytes);
        const bool quiet_while_held = b->take_transmits().empty();
        b->release_stream_pump(now);
        auto answers = b->take_transmits();
        if (batch.size() >= 4) {
            EXPECT_TRUE(quiet_while_held);
            if (!answers.empty()) saw_held_batch = true;
        }
        for (auto& t : answers) a->handle_datagram(now, addr(2), t.bytes);
        deliver();
        auto part = read_all(*b, sid);
        received.insert(received.end(), part.begin(), part.end());
        run_for(5ms);
    }
    EXPECT_TRUE(saw_held_batch);
    ASSERT_EQ(received.size(), data.size());
    EXPECT_EQ(received, data);
}

// A fresh stream's first flight (after a lone byte whose acknowledgement is delayed) is
// acknowledged in the very turn that takes it, whether the turn holds the pump or takes the
// datagrams one at a time, with no time passing: the sender's next flight follows at once.
TEST_F(StreamsTwoNodes, AFreshStreamsFirstFlightIsAcknowledgedInTheTurnThatTakesIt) {
    ASSERT_TRUE(b->listen(7000));
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held pump" : "pump per datagram");
        const auto opened = open_stream(7000);
        ASSERT_TRUE(opened);
        const std::uint64_t id = opened->first;

        const std::uint8_t lone = 1;
        ASSERT_EQ(std::get<std::size_t>(a->stream_write(now, id, ByteView(&lone, 1))), 1u);
        deliver();
        EXPECT_GT(b->poll_timeout(now), now);  // the lone byte's acknowledgement waits

        const Bytes data(262144, 0x5a);
        ASSERT_EQ(std::get<std::size_t>(a->stream_write(now, id, data)), data.size());
        const auto flight = a->take_transmits();
        ASSERT_GE(flight.size(), 4u);
        const auto unacked = a->stream_unsent(id);

        if (held) b->hold_stream_pump();
        for (const auto& t : flight) b->handle_datagram(now, addr(1), t.bytes);
        if (held) b->release_stream_pump(now);
        const auto answers = b->take_transmits();
        ASSERT_FALSE(answers.empty());
        for (const auto& t : answers) a->handle_datagram(now, addr(2), t.bytes);
        EXPECT_LT(a->stream_unsent(id), unacked);
        EXPECT_GE(a->take_transmits().size(), flight.size());

        EXPECT_TRUE(a->stream_abort(now, id));
        deliver();
        run_for(1s);
    }
}

// With the owner's send given, a long flight leaves in parts: the engine hands over what it
// queued every so many packets (their buffers then carry the next part), and the bytes still
// arrive whole and in order. Without it the same flight queues up whole.
TEST_F(StreamsTwoNodes, ALongFlightLeavesInPartsThroughTheOwnersSend) {
    ASSERT_TRUE(b->listen(7000));
    for (const bool in_parts : {true, false}) {
        SCOPED_TRACE(in_parts ? "in parts" : "whole");
        const auto opened = open_stream(7000);
        ASSERT_TRUE(opened);
        const std::uint64_t id = opened->first;
        std::vector<std::size_t> parts;
        a->send_in_parts(in_parts ? std::function<void()>([&] {
            auto part = a->take_transmits();
            parts.push_back(part.size());
            for (const auto& t : part) b->handle_datagram(now, addr(1), t.bytes);
        })
                                  : nullptr);
        Bytes data(3 << 20);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
        std::size_t sent = 0, largest_flight = 0;
        Bytes received;
        for (int round = 0; round < 5000 && received.size() < data.size(); ++round) {
            if (sent < data.size()) {
                auto r = a->stream_write(now, id, ByteView(data).subspan(sent));
                ASSERT_TRUE(std::holds_alternative<std::size_t>(r));
                sent += std::get<std::size_t>(r);
            }
            auto flight = a->take_transmits();
            largest_flight = std::max(largest_flight, flight.size());
            for (const auto& t : flight) b->handle_datagram(now, addr(1), t.bytes);
            deliver();
            auto got = read_all(*b, opened->second);
            received.insert(received.end(), got.begin(), got.end());
            deliver();
        }
        ASSERT_EQ(received.size(), data.size());
        EXPECT_TRUE(received == data);
        if (in_parts) {
            ASSERT_GE(parts.size(), 4u);
            EXPECT_LE(*std::max_element(parts.begin(), parts.end()), 130u);
            EXPECT_LE(largest_flight, 130u);
        } else {
            EXPECT_TRUE(parts.empty());
            EXPECT_GT(largest_flight, 200u);
        }
        EXPECT_TRUE(a->stream_abort(now, id));
        deliver();
        run_for(1s);
    }
}

TEST_F(StreamsTwoNodes, StreamsNeedAKnownPeerAndStreamsEnabled) {
    Key stranger{};
    stranger.fill(9);
    EXPECT_FALSE(a->connect(now, stranger, 7000));
    EXPECT_FALSE(a->listen(0));
    EXPECT_TRUE(a->listen(7000));
    EXPECT_TRUE(a->listen(7000));
    EXPECT_FALSE(a->accept(now, 7000));
    std::uint8_t x = 0;
    EXPECT_EQ(std::get<StreamFailure>(a->stream_read(now, 99, std::span<std::uint8_t>(&x, 1))), StreamFailure::not_found);
    EXPECT_EQ(std::get<StreamFailure>(a->stream_write(now, 99, ByteView(&x, 1))), StreamFailure::not_found);

    Engine plain(config_with(3, false), now);
    EXPECT_FALSE(plain.has_streams());
    EXPECT_FALSE(plain.listen(7000));
    EXPECT_FALSE(plain.connect(now, b->public_key(), 7000));
    EXPECT_EQ(std::get<StreamFailure>(plain.stream_read(now, 1, std::span<std::uint8_t>(&x, 1))), StreamFailure::not_found);
}

TEST_F(StreamsTwoNodes, RemovingThePeerEndsItsStreamsWithOneClosedEvent) {
    ASSERT_TRUE(b->listen(7000));
    auto id = a->connect(now, b->public_key(), 7000);
    ASSERT_TRUE(id);
    deliver();
    run_for(50ms);
    auto got = b->accept(now, 7000);
    ASSERT_TRUE(got);
    // A second stream that b never accepts.
    auto id2 = a->connect(now, b->public_key(), 7000);
    ASSERT_TRUE(id2);
    deliver();
    run_for(50ms);
    wb.clear();

    ASSERT_TRUE(b->remove_peer(a->public_key()));
    collect();
    EXPECT_EQ(masks(wb, got->first), std::vector<std::uint32_t>{8});
    EXPECT_EQ(wb.size(), 1u);  // the never-accepted one ends silently
    EXPECT_FALSE(b->accept(now, 7000));
}

TEST_F(StreamsTwoNodes, DatagramsArriveWholeWithTheSendersKey) {
    for (std::size_t size : {std::size_t(0), std::size_t(1164), std::size_t(1165), std::size_t(100000)}) {
        Bytes data(size);
        std::iota(data.begin(), data.end(), std::uint8_t(size));
        ASSERT_FALSE(a->send_datagram(now, b->public_key(), data)) << size;
        deliver();
        auto got = b->take_datagrams();
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0].first, a->public_key());
        EXPECT_EQ(got[0].second, data) << size;
    }
    Key stranger{};
    stranger.fill(9);
    EXPECT_EQ(a->send_datagram(now, stranger, Bytes(4)), std::optional<std::string>("unknown peer"));
    EXPECT_EQ(a->send_datagram(now, b->public_key(), Bytes(1048577)), std::optional<std::string>("too large"));
}

TEST_F(StreamsTwoNodes, ASmallDatagramGoesTwiceAndALargeOneOnce) {
    // Three pieces, sent twice: a piece lost in one round is made up by the other, and the
    // datagram is handed over once.
    Bytes data(3000, 7);
    ASSERT_FALSE(a->send_datagram(now, b->public_key(), data));
    auto pieces = a->take_transmits();
    ASSERT_EQ(pieces.size(), 6u);
    for (std::size_t i : {0, 2, 4, 5}) b->handle_datagram(now, addr(1), pieces[i].bytes);
    auto got = b->take_datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, data);
    b->handle_datagram(now, addr(1), pieces[3].bytes);
    EXPECT_TRUE(b->take_datagrams().empty()) << "a copy came again";
    // Past the largest repeated, one round.
    ASSERT_FALSE(a->send_datagram(now, b->public_key(), Bytes(datagram::repeated_up_to * 1164 + 1, 3)));
    EXPECT_EQ(a->take_transmits().size(), datagram::repeated_up_to + 1);
}

TEST_F(StreamsTwoNodes, ADatagramMissingAPieceIsDroppedByThePeriodicWork) {
    // The second of three pieces is held back, in both rounds.
    Bytes data(3000, 7);
    ASSERT_FALSE(a->send_datagram(now, b->public_key(), data));
    auto pieces = a->take_transmits();
    ASSERT_EQ(pieces.size(), 6u);
    for (std::size_t i : {0, 2, 3, 5}) b->handle_datagram(now, addr(1), pieces[i].bytes);
    EXPECT_TRUE(b->take_datagrams().empty());
    run_for(3s);
    // Too late: the partial has expired, so the held piece completes nothing.
    b->handle_datagram(now, addr(1), pieces[1].bytes);
    EXPECT_TRUE(b->take_datagrams().empty());
}

TEST_F(StreamsTwoNodes, WithoutStreamsPiecesAndTcpAreOrdinaryTunnelTraffic) {
    make(true, false);
    ASSERT_FALSE(a->send_datagram(now, b->public_key(), Bytes(10, 1)));
    deliver();
    EXPECT_TRUE(b->take_datagrams().empty());
    EXPECT_EQ(b->take_delivered().size(), 2u);  // the piece and its copy
}

}  // namespace
}  // namespace quillmere_net::node
