// Two stacks back to back over an in-memory link with faults and a driven clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <variant>

#include "tests/core/tcp/link.h"

namespace quillmere_net::tcp {
namespace {

using namespace std::chrono_literals;
using test::Faults;
using test::Pair;

constexpr std::uint16_t port = 7000;

SocketConfig config(std::size_t buffer = 256 * 1024) {
    SocketConfig c;
    c.rx_buffer = buffer;
    c.tx_buffer = buffer;
    c.keep_alive = 5s;
    c.timeout = 30s;
    return c;
}

struct Connection {
    SocketHandle a = 0;  // the connecting side, on stack A
    SocketHandle b = 0;  // the listening side, on stack B
};

Connection open(Pair& p, const SocketConfig& ca = config(), const SocketConfig& cb = config()) {
    Connection c;
    c.b = p.b.add_socket(cb);
    EXPECT_TRUE(p.b.listen(c.b, port));
    c.a = p.a.add_socket(ca);
    EXPECT_TRUE(p.a.connect(c.a, {p.b.interface().address, port}, 40000, p.now));
    EXPECT_TRUE(p.run_until([&] {
        return p.a.socket(c.a)->state() == State::Established && p.b.socket(c.b)->state() == State::Established;
    }, 30s));
    return c;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + salt + (i >> 13)) & 0xff);
    return v;
}

// Sends `out_a` from A to B and `out_b` from B to A at once; returns what each side received.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> exchange(
    Pair& p, const Connection& c, const std::vector<std::uint8_t>& out_a, const std::vector<std::uint8_t>& out_b,
    std::chrono::seconds limit = 120s) {
    std::vector<std::uint8_t> got_a, got_b;
    std::size_t sent_a = 0, sent_b = 0;
    std::vector<std::uint8_t> buf(64 * 1024);
    auto move = [&](Stack& s, SocketHandle h, const std::vector<std::uint8_t>& out, std::size_t& sent,
                    std::vector<std::uint8_t>& got) {
        Socket* sock = s.socket(h);
        if (sent < out.size()) {
            if (auto n = sock->send(std::span(out).subspan(sent))) sent += *n;
        }
        for (;;) {
            auto n = sock->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
    };
    p.run_until([&] {
        move(p.a, c.a, out_a, sent_a, got_a);
        move(p.b, c.b, out_b, sent_b, got_b);
        return got_b.size() >= out_a.size() && got_a.size() >= out_b.size();
    }, limit);
    return {got_b, got_a};
}

TEST(TcpStack, HandshakeAgreesOnOptionsAndReportsStates) {
    Pair p;
    SocketConfig big = config(16 << 20);
    const auto c = open(p, big, big);
    Socket* a = p.a.socket(c.a);
    Socket* b = p.b.socket(c.b);
    EXPECT_STREQ(state_name(a->state()), "ESTABLISHED");
    EXPECT_EQ(b->remote(), (Endpoint{p.a.interface().address, 40000}));
    EXPECT_EQ(a->remote(), (Endpoint{p.b.interface().address, port}));
    // 16 MiB buffers are a limit, not an allocation: nothing is held before data moves.
    EXPECT_EQ(a->allocated() + b->allocated(), 0u);
    const std::vector<const char*> names = {"CLOSED", "LISTEN", "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED",
                                            "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING", "LAST-ACK",
                                            "TIME-WAIT"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(state_name(State(i)), names[i]);
}

struct FaultCase {
    const char* name;
    Faults faults;
};

TEST(TcpStack, TransfersBothWaysIntactUnderFaults) {
    const std::vector<FaultCase> cases = {
        {"clean", {}},
        {"drop 3%", {.drop = 0.03}},
        {"duplicate 5%", {.duplicate = 0.05}},
        {"reorder 5%", {.reorder = 0.05}},
        {"corrupt 2%", {.corrupt = 0.02}},
        {"everything", {.drop = 0.02, .duplicate = 0.02, .reorder = 0.03, .corrupt = 0.01, .delay = 2ms}},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.name);
        Pair p(fc.faults, 7);
        const auto c = open(p);
        const auto out_a = pattern(1 << 20, 1);
        const auto out_b = pattern(600000, 2);
        auto [at_b, at_a] = exchange(p, c, out_a, out_b);
        EXPECT_TRUE(at_b == out_a) << "A to B: " << at_b.size() << " of " << out_a.size() << "\nA "
                                   << p.a.socket(c.a)->describe(p.now) << "\nB " << p.b.socket(c.b)->describe(p.now);
        EXPECT_TRUE(at_a == out_b) << "B to A: " << at_a.size() << " of " << out_b.size();
    }
}

TEST(TcpStack, LossIsRepairedByFastRetransmitWithoutTimeouts) {
    Pair p;
    const auto c = open(p);
    // Drop one data segment from A once; the duplicate ACKs that follow must bring it back
    // well before the retransmission time-out (200 ms at least).
    int data_seen = 0;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        return !(from_a && pkt.size() > 100 && ++data_seen == 20);
    };
    const auto out = pattern(200000, 3);
    const Instant start = p.now;
    auto [at_b, at_a] = exchange(p, c, out, {});
    EXPECT_TRUE(at_b == out);
    EXPECT_LT(p.now - start, 100ms);
    EXPECT_GE(p.a.socket(c.a)->retransmitted_segments(), 1u);
}

TEST(TcpStack, WindowUpdatesAreNotTakenForLoss) {
    // B's application reads what arrived in several pieces, and B announces its larger window
    // after each one: several ACKs in a row with the same acknowledgement while A still has
    // data in flight. Nothing was lost, so A must not retransmit anything.
    Pair p(Faults{.delay = 1ms});
    const auto c = open(p, config(), config(256 * 1024));
    Socket* a = p.a.socket(c.a);
    Socket* b = p.b.socket(c.b);
    const auto out = pattern(4 << 20, 6);
    std::vector<std::uint8_t> got;
    std::size_t sent = 0;
    std::vector<std::uint8_t> buf(32 * 1024);
    ASSERT_TRUE(p.run_until([&] {
        if (sent < out.size())
            if (auto n = a->send(std::span(out).subspan(sent))) sent += *n;
        for (;;) {
            const auto n = b->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
            p.b.poll(p.now);  // each read's window update leaves on its own
        }
        return got.size() >= out.size();
    }, 120s));
    EXPECT_TRUE(got == out);
    EXPECT_EQ(a->retransmitted_segments(), 0u) << a->describe(p.now);
}

// Segments taken as one batch (a node's receive turn) are acknowledged every 64 KiB and by the
// poll after the batch, not every second segment; a hole still makes every later segment of the
// batch send its own duplicate ACK at once, so fast retransmit works as before.
TEST(TcpStack, BatchesAreAcknowledgedEvery64KiBButHolesAtOnce) {
    for (const bool hole : {false, true}) {
        SCOPED_TRACE(hole ? "a segment missing" : "in order");
        Pair p;
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        Socket* b = p.b.socket(c.b);
        // Grow A's congestion window first, so that one poll sends a large flight.
        const auto warm = pattern(4 << 20, 1);
        ASSERT_EQ(exchange(p, c, warm, {}).first.size(), warm.size());
        std::vector<std::uint8_t> sink(1 << 16);
        while (b->recv(sink).value_or(0) > 0) {
        }
        ASSERT_TRUE(p.run_until([&] { return a->send_queue() == 0; }, 5s));
        p.run_until([] { return false; }, 50ms);

        ASSERT_EQ(a->send(pattern(400000, 2)), 400000u);
        p.a.poll(p.now);
        auto flight = p.a.take_outbound();
        ASSERT_GE(flight.size(), 200u) << a->describe(p.now);
        if (hole) flight.erase(flight.begin() + 10);
        for (const auto& packet : flight) p.b.receive(packet, p.now, true);
        const std::size_t during = p.b.take_outbound().size();
        p.b.poll(p.now);
        const std::size_t after = p.b.take_outbound().size();
        if (hole) {
            EXPECT_GE(during, flight.size() - 10) << "every segment past the hole is acknowledged at once";
        } else {
            std::size_t bytes = 0;
            for (const auto& packet : flight) bytes += packet.size() - 40;  // IPv4 and TCP headers
            EXPECT_LE(during, bytes / Socket::batch_ack_bytes + 1);
            EXPECT_GE(during, bytes / Socket::batch_ack_bytes - 1);
            EXPECT_EQ(after, 1u) << "the rest of the batch is acknowledged by the poll";
            EXPECT_EQ(b->recv_queue(), bytes);
        }
    }
}

// A poll with a limit stops new data once that many packets wait, says so, and the next polls
// carry on where it stopped: the flight arrives whole and in order.
TEST(TcpStack, APollWithALimitStopsNewDataThereAndTheNextPollsCarryOn) {
    Pair p;
    const Connection c = open(p);
    const auto data = pattern(100000, 9);
    ASSERT_EQ(*p.a.socket(c.a)->send(data), data.size());
    std::vector<std::size_t> parts;
    std::vector<std::vector<std::uint8_t>> flight;
    for (bool more = true; more && parts.size() < 50;) {
        more = p.a.poll(p.now, 4);
        auto out = p.a.take_outbound();
        parts.push_back(out.size());
        for (auto& o : out) flight.push_back(std::move(o));
    }
    ASSERT_GE(parts.size(), 2u);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i], 4u) << i;
    EXPECT_LE(parts.back(), 4u);
    EXPECT_EQ(flight.size(), 10u);  // the first flight: the initial window of ten segments
    for (const auto& packet : flight) p.b.receive(packet, p.now);
    std::vector<std::uint8_t> got, buf(64 * 1024);
    ASSERT_TRUE(p.run_until([&] {
        for (;;) {
            auto n = p.b.socket(c.b)->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
        return got.size() >= data.size();
    }));
    EXPECT_EQ(got, data);
}

TEST(TcpStack, CloseOrders) {
    struct Case {
        const char* name;
        bool a_first;
        bool simultaneous;
    };
    for (const Case& k : {Case{"A closes first", true, false}, Case{"B closes first", false, false},
                          Case{"both at once", true, true}}) {
        SCOPED_TRACE(k.name);
        Pair p;
        const auto c = open(p);
        Socket* a = p.a.socket(c.a);
        Socket* b = p.b.socket(c.b);
        Socket* first = k.a_first ? a : b;
        Socket* second = k.a_first ? b : a;
        ASSERT_EQ(first->send(pattern(5000, 4)), 5000u);
        first->close();
        if (k.simultaneous) {
            second->close();
        } else {
            EXPECT_EQ(first->state(), State::FinWait1);
            ASSERT_TRUE(p.run_until([&] {
                return second->state() == State::CloseWait && first->state() == State::FinWait2;
            }, 5s));
            EXPECT_EQ(first->state(), State::FinWait2);
            // The half-closed side still reads all data, then sees the end, and may still write.
            std::vector<std::uint8_t> buf(10000);
            EXPECT_EQ(second->recv(buf), 5000u);
            EXPECT_EQ(second->recv(buf), std::nullopt);
            EXPECT_EQ(second->send(pattern(300, 5)), 300u);
            ASSERT_TRUE(p.run_until([&] { return first->recv_queue() == 300; }, 5s));
            EXPECT_EQ(first->recv(buf), 300u);
            second->close();
            EXPECT_EQ(second->state(), State::LastAck);
        }
        ASSERT_TRUE(p.run_until([&] {
            return first->state() == State::TimeWait &&
                   second->state() == (k.simultaneous ? State::TimeWait : State::Closed);
        }, 5s));
        EXPECT_TRUE(p.run_until([&] { return first->state() == State::Closed; }, 20s));
    }
}

TEST(TcpStack, AbortResetsThePeer) {
    Pair p;
    const auto c = open(p);
    p.a.socket(c.a)->abort();
    EXPECT_EQ(p.a.socket(c.a)->state(), State::Closed);
    ASSERT_TRUE(p.run_until([&] { return p.b.socket(c.b)->state() == State::Closed; }, 1s));
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(p.b.socket(c.b)->recv(buf), std::nullopt);
    EXPECT_EQ(p.b.socket(c.b)->send(buf), std::nullopt);
}

TEST(TcpStack, ConnectToAPortWithoutListenerIsRefused) {
    Pair p;
    const SocketHandle h = p.a.add_socket(config());
    ASSERT_TRUE(p.a.connect(h, {p.b.interface().address, 9}, 40001, p.now));
    ASSERT_TRUE(p.run_until([&] { return p.a.socket(h)->state() == State::Closed; }, 1s));
    EXPECT_EQ(p.b.resets_sent(), 1u);
}

TEST(TcpStack, SynIsRetriedThenTimesOut) {
    Pair p;
    p.filter = [](bool, const Pair::Packet&) { return false; };
    const SocketHandle h = p.a.add_socket(config());
    ASSERT_TRUE(p.a.connect(h, {p.b.interface().address, port}, 40001, p.now));
    const Instant start = p.now;
    ASSERT_TRUE(p.run_until([&] { return p.a.socket(h)->state() == State::Closed; }, 60s));
    EXPECT_GE(p.now - start, 30s);
    EXPECT_LT(p.now - start, 31s);
    EXPECT_GE(p.packets_a_to_b, 4u);  // first SYN plus retries at 1, 3, 7, 15 s
}

TEST(TcpStack, KeepAliveHoldsAnIdleConnectionAndTimeoutEndsASilentOne) {
    Pair p;
    const auto c = open(p);
    const auto before = p.packets_a_to_b;
    // Idle for a minute: probes go out every 5 s and the peer's answers keep it alive.
    p.run_until([] { return false; }, 60s);
    EXPECT_EQ(p.a.socket(c.a)->state(), State::Established);
    EXPECT_GE(p.packets_a_to_b - before, 10u);
    // Now B falls silent: after the next probe, 30 s without an answer end the connection.
    p.filter = [](bool from_a, const Pair::Packet&) { return from_a; };
    const Instant silent = p.now;
    ASSERT_TRUE(p.run_until([&] { return p.a.socket(c.a)->state() == State::Closed; }, 60s));
    EXPECT_GE(p.now - silent, 30s);
    EXPECT_LE(p.now - silent, 36s);
}

TEST(TcpStack, UnacknowledgedDataTimesOut) {
    Pair p;
    SocketConfig no_keep_alive = config();
    no_keep_alive.keep_alive.reset();
    const auto c = open(p, no_keep_alive);
    p.run_until([] { return false; }, 100s);  // long idle must not count as silence
    p.filter = [](bool from_a, const Pair::Packet&) { return from_a; };
    ASSERT_EQ(p.a.socket(c.a)->send(pattern(1000, 6)), 1000u);
    const Instant sent = p.now;
    ASSERT_TRUE(p.run_until([&] { return p.a.socket(c.a)->state() == State::Closed; }, 60s));
    EXPECT_GE(p.now - sent, 30s);
    EXPECT_LT(p.now - sent, 31s);
}

TEST(TcpStack, ZeroWindowIsProbedAndReopened) {
    Pair p;
    SocketConfig small = config(16384);
    const auto c = open(p, config(), small);
    const auto out = pattern(100000, 7);
    Socket* a = p.a.socket(c.a);
    Socket* b = p.b.socket(c.b);
    std::size_t sent = *a->send(out);
    // B does not read for a long while: its window closes, A probes and stays connected.
    p.run_until([] { return false; }, 40s);
    EXPECT_EQ(b->recv_queue(), 16384u);
    EXPECT_EQ(a->state(), State::Established);
    std::vector<std::uint8_t> got, buf(4096);
    ASSERT_TRUE(p.run_until([&] {
        if (sent < out.size()) sent += a->send(std::span(out).subspan(sent)).value_or(0);
        for (;;) {
            auto n = b->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
        return got.size() == out.size();
    }, 10s)) << a->describe(p.now) << "\nB " << b->describe(p.now) << " got " << got.size();
    EXPECT_TRUE(got == out);
}

// While the peer's window stays shut, each unanswered probe waits twice as long as the one before
// (not four times: the probe and its time-out are one back-off), and the repeated zero-window
// ACKs are not taken for loss. When the window update that reopens it is lost, the next probe
// finds the room within one probe interval.
TEST(TcpStack, ZeroWindowProbesBackOffByDoublingAndFindALostWindowUpdate) {
    Pair p;
    const auto c = open(p, config(), config(16384));
    Socket* a = p.a.socket(c.a);
    Socket* b = p.b.socket(c.b);
    const auto out = pattern(60000, 3);
    std::size_t sent = *a->send(out);
    std::vector<Instant> probes;
    bool drop_updates = false;
    std::size_t dropped_updates = 0;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        if (from_a && pkt.size() == 41) probes.push_back(p.now);  // 40 bytes of headers and one byte
        if (!from_a && drop_updates && pkt.size() == 40) {
            ++dropped_updates;
            return false;
        }
        return true;
    };
    p.run_until([] { return false; }, 20s);
    ASSERT_GE(probes.size(), 4u);
    for (std::size_t i = 2; i < probes.size(); ++i) {
        const auto before = probes[i - 1] - probes[i - 2], gap = probes[i] - probes[i - 1];
        EXPECT_LE(gap, before * 2 + 10ms) << "probe " << i;
    }
    // Unanswered probes are no sign of congestion: the window A had stays.
    EXPECT_GE(a->congestion_window(), 10 * 1160u) << a->describe(p.now);

    // B reads; its window update is lost, and the next probe opens the way.
    drop_updates = true;
    std::vector<std::uint8_t> got, buf(4096);
    const auto drain = [&] {
        for (;;) {
            auto n = b->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
    };
    drain();
    p.step();
    drop_updates = false;
    ASSERT_GE(dropped_updates, 1u);
    const auto gap = probes.back() - probes[probes.size() - 2];
    const Instant read_at = p.now;
    ASSERT_TRUE(p.run_until([&] {
        if (sent < out.size()) sent += a->send(std::span(out).subspan(sent)).value_or(0);
        drain();
        return got.size() == out.size();
    }, 60s)) << a->describe(p.now) << "\nB " << b->describe(p.now);
    EXPECT_LE(p.now - read_at, gap * 2 + 1s);
    EXPECT_TRUE(got == out);
}

TEST(TcpStack, DelayedAckWaitsFiveMillisecondsForALoneSegment) {
    Pair p(Faults{.delay = 10us});
    const auto c = open(p);
    std::vector<Instant> acks;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        if (!from_a && pkt.size() == 40) acks.push_back(p.now);
        return true;
    };
    ASSERT_EQ(p.a.socket(c.a)->send(pattern(100, 8)), 100u);
    const Instant sent = p.now;
    p.run_until([&] { return !acks.empty(); }, 1s);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_GE(acks[0] - sent, 5ms);
    EXPECT_LT(acks[0] - sent, 6ms);
}

TEST(TcpStack, NagleCoalescesSmallWritesWhileDataIsInFlight) {
    for (bool nagle : {false, true}) {
        SCOPED_TRACE(nagle ? "nagle on" : "nagle off");
        Pair p(Faults{.delay = 5ms});
        SocketConfig ca = config();
        ca.nagle = nagle;
        const auto c = open(p, ca);
        Socket* a = p.a.socket(c.a);
        std::size_t data_packets = 0;
        p.filter = [&](bool from_a, const Pair::Packet& pkt) {
            if (from_a && pkt.size() > 40) ++data_packets;
            return true;
        };
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(a->send(pattern(10, 9)), 10u);
            p.step(100us);
        }
        p.run_until([&] { return p.b.socket(c.b)->recv_queue() == 500; }, 2s);
        EXPECT_EQ(p.b.socket(c.b)->recv_queue(), 500u);
        if (nagle) EXPECT_LE(data_packets, 3u);
        else EXPECT_GE(data_packets, 40u);
    }
}

TEST(TcpStack, StraySegmentsGetResetsAndListenersIgnoreNonSyn) {
    Pair p;
    const SocketHandle l = p.b.add_socket(config());
    ASSERT_TRUE(p.b.listen(l, port));
    // An ACK to a listening port is answered with a reset; the listener stays.
    Segment s;
    s.source = {p.a.interface().address, 5555};
    s.destination = {p.b.interface().address, port};
    s.seq = Seq(100);
    s.ack = Seq(200);
    s.flags = flag::ack;
    std::vector<std::uint8_t> pkt;
    serialize_segment(s, pkt);
    p.b.receive(pkt, p.now);
    auto out = p.b.take_outbound();
    ASSERT_EQ(out.size(), 1u);
    auto r = std::get<Segment>(parse_segment(out[0]));
    EXPECT_TRUE(r.has(flag::rst));
    EXPECT_EQ(r.seq, Seq(200));
    EXPECT_EQ(p.b.socket(l)->state(), State::Listen);
    // A packet for another address is not ours at all.
    s.destination.address = 0x0a4d0909;
    serialize_segment(s, pkt);
    p.b.receive(pkt, p.now);
    EXPECT_FALSE(p.b.has_outbound());
    EXPECT_EQ(p.b.dropped_packets(), 1u);
}

TEST(TcpStack, ForgedAndGarbledSegmentsDoNotDisturbATransfer) {
    Pair p;
    const auto c = open(p);
    std::mt19937_64 rng(42);
    std::size_t injected = 0;
    // Every few steps B gets a blind segment "from" A's endpoint with random sequence, ACK,
    // flags and window (no reset: a blind reset only lands with the exact next sequence
    // number), and a run of bytes that is no packet at all.
    const auto out = pattern(400000, 11);
    std::vector<std::uint8_t> got, buf(65536);
    std::size_t sent = 0;
    Socket* a = p.a.socket(c.a);
    Socket* b = p.b.socket(c.b);
    ASSERT_TRUE(p.run_until([&] {
        if (sent < out.size()) sent += a->send(std::span(out).subspan(sent)).value_or(0);
        for (;;) {
            auto n = b->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
        for (int k = 0; k < 20; ++k) {
            Segment f;
            f.source = {p.a.interface().address, 40000};
            f.destination = {p.b.interface().address, port};
            f.seq = Seq(static_cast<std::uint32_t>(rng()));
            f.ack = Seq(static_cast<std::uint32_t>(rng()));
            f.flags = static_cast<std::uint8_t>(rng() & 0x3f) & ~flag::rst;
            f.window = static_cast<std::uint16_t>(rng());
            std::vector<std::uint8_t> pkt;
            serialize_segment(f, pkt);
            p.b.receive(pkt, p.now);
            std::vector<std::uint8_t> junk(1 + rng() % 80);
            for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
            junk[0] = 0x45;
            p.b.receive(junk, p.now);
            ++injected;
        }
        return got.size() == out.size();
    }, 30s));
    EXPECT_TRUE(got == out);
    EXPECT_GT(injected, 100u);
    EXPECT_EQ(b->state(), State::Established);
}


TEST(TcpStack, PeerAnnouncingATinyMssStillGetsData) {
    // A SYN with MSS 0 (or 1) must not leave the listener with segments that can hold no data.
    for (std::uint16_t announced : {std::uint16_t(0), std::uint16_t(1)}) {
        Pair p;
        const SocketHandle l = p.b.add_socket(config());
        ASSERT_TRUE(p.b.listen(l, port));
        Segment syn;
        syn.source = {p.a.interface().address, 5555};
        syn.destination = {p.b.interface().address, port};
        syn.seq = Seq(1000);
        syn.flags = flag::syn;
        syn.window = 65535;
        syn.mss = announced;
        std::vector<std::uint8_t> pkt;
        serialize_segment(syn, pkt);
        p.b.receive(pkt, p.now);
        p.b.poll(p.now);
        auto out = p.b.take_outbound();
        ASSERT_EQ(out.size(), 1u);
        const auto synack = std::get<Segment>(parse_segment(out[0]));
        ASSERT_TRUE(synack.has(flag::syn) && synack.has(flag::ack));
        Segment ack = syn;
        ack.seq = Seq(1001);
        ack.ack = synack.seq + 1;
        ack.flags = flag::ack;
        ack.mss.reset();
        serialize_segment(ack, pkt);
        p.b.receive(pkt, p.now);
        p.b.poll(p.now);
        ASSERT_EQ(p.b.socket(l)->state(), State::Established);
        const auto data = pattern(1000, 3);
        ASSERT_EQ(p.b.socket(l)->send(data).value_or(0), data.size());
        p.b.poll(p.now);
        std::size_t carried = 0;
        for (const auto& o : p.b.take_outbound()) carried += std::get<Segment>(parse_segment(o)).payload.size();
        EXPECT_GT(carried, 0u) << "MSS " << announced;
    }
}

// A socket driven segment by segment, for checks on exactly what one segment does.
struct Recorder final : SegmentSink {
    std::vector<Segment> sent;
    void emit(const Segment& segment) override {
        sent.push_back(segment);
        sent.back().payload = {};  // views into the socket's scratch; only headers are looked at
    }
};

// `s` listens at `b`, takes a SYN from `a` at sequence 1000 (offering selective acknowledgements
// when `sack`) and the ACK of its SYN-ACK (sent from 5000, into `out`). Returns the peer's next
// segment to fill in: an ACK at 1001.
Segment handshake_from_1000(Socket& s, Endpoint a, Endpoint b, Instant now, Recorder& out, bool sack = false) {
    EXPECT_TRUE(s.listen(b));
    Segment in;
    in.source = a;
    in.destination = b;
    in.seq = Seq(1000);
    in.flags = flag::syn;
    in.window = 65535;
    in.sack_permitted = sack;
    s.process(in, now, Seq(5000));
    s.dispatch(now, out);
    in.sack_permitted = false;
    in.seq = Seq(1001);
    in.ack = Seq(5001);
    in.flags = flag::ack;
    s.process(in, now, Seq(0));
    EXPECT_EQ(s.state(), State::Established);
    return in;
}

TEST(TcpSocket, OnlyAnAcceptableAcknowledgementLetsDataOrFinIn) {
    // After a handshake B (ISS 5000) has sent 1000 bytes and A acknowledged the first 500:
    // SND.UNA = 5501, SND.NXT = 6001, and A's window is 65535. A segment from A's endpoint at
    // exactly the next expected sequence then carries one of these ACKs.
    struct AckCase {
        const char* name;
        std::uint32_t ack;
        bool acceptable;
    };
    const std::vector<AckCase> acks = {
        {"everything sent", 6001, true},
        {"nothing new (duplicate)", 5501, true},
        {"old but within the largest window", 5001, true},
        {"one beyond what was sent", 6002, false},
        {"far beyond what was sent", 6001 + 100000, false},
        {"just behind the largest window", 5501u - 65536u, false},
        {"about 2^31 behind", 5501u - 0x7fff0000u, false},
    };
    struct Content {
        const char* name;
        bool payload;
        bool fin;
    };
    const std::vector<Content> contents = {
        {"bare", false, false}, {"payload", true, false}, {"FIN", false, true}, {"payload+FIN", true, true}};
    const Endpoint a{0x0a4d0001, 40000}, b{0x0a4d0002, port};
    const std::vector<std::uint8_t> evil = {'E', 'V', 'I', 'L', '!'};

    for (const auto& ack : acks) {
        for (const auto& content : contents) {
            SCOPED_TRACE(std::string(ack.name) + ", " + content.name);
            Instant now{std::chrono::seconds(5)};
            Socket s(config(), 1200);
            Recorder out;
            Segment in = handshake_from_1000(s, a, b, now, out);
            ASSERT_EQ(s.state(), State::Established);
            const auto data = pattern(1000, 1);
            ASSERT_EQ(s.send(data).value_or(0), data.size());
            s.dispatch(now, out);
            in.ack = Seq(5501);
            s.process(in, now, Seq(0));
            s.dispatch(now, out);
            const std::string before = s.describe(now);
            out.sent.clear();

            in.ack = Seq(ack.ack);
            in.flags = flag::ack | (content.fin ? flag::fin : 0);
            in.payload = content.payload ? std::span<const std::uint8_t>(evil) : std::span<const std::uint8_t>();
            EXPECT_FALSE(s.process(in, now, Seq(0)));
            s.flush_ack(now, out);
            s.dispatch(now, out);

            std::vector<std::uint8_t> got(64);
            const std::size_t n = s.recv(got).value_or(0);
            if (ack.acceptable) {
                EXPECT_EQ(n, content.payload ? evil.size() : 0u);
                EXPECT_EQ(s.state(), content.fin ? State::CloseWait : State::Established);
            } else {
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(s.state(), State::Established);
                EXPECT_EQ(s.describe(now), before) << "the segment changed the connection";
                // Answered with an ACK of where we stand, whatever the segment carried.
                ASSERT_FALSE(out.sent.empty());
                EXPECT_TRUE(out.sent.back().has(flag::ack));
                EXPECT_FALSE(out.sent.back().has(flag::rst));
                EXPECT_EQ(out.sent.back().ack, Seq(1001));
            }
        }
    }
}

TEST(TcpSocket, AcknowledgementsNameTheOutOfOrderRangesHeld) {
    // The peer (ISN 1000) sends 100-byte segments, segment i at 1001 + 100 i, in this order. After
    // each one the ACK names what lies beyond the acknowledgement: the range just added to first,
    // then the others from the lowest, four at most.
    struct Step {
        int segment;
        std::uint32_t ack;
        std::vector<std::pair<int, int>> blocks;  // [first, last) segment numbers
    };
    const std::vector<Step> steps = {
        {2, 1001, {{2, 3}}},
        {3, 1001, {{2, 4}}},
        {6, 1001, {{6, 7}, {2, 4}}},
        {8, 1001, {{8, 9}, {2, 4}, {6, 7}}},
        {10, 1001, {{10, 11}, {2, 4}, {6, 7}, {8, 9}}},
        {12, 1001, {{12, 13}, {2, 4}, {6, 7}, {8, 9}}},  // five ranges: the highest old one left out
        {4, 1001, {{2, 5}, {6, 7}, {8, 9}, {10, 11}}},
        {0, 1101, {{2, 5}, {6, 7}, {8, 9}, {10, 11}}},  // in order: the latest range still leads
        {1, 1501, {{6, 7}, {8, 9}, {10, 11}, {12, 13}}},
        {3, 1501, {{6, 7}, {8, 9}, {10, 11}, {12, 13}}},  // a repeat
        {5, 1701, {{8, 9}, {10, 11}, {12, 13}}},
        {7, 1901, {{10, 11}, {12, 13}}},
        {9, 2101, {{12, 13}}},
        {11, 2301, {}},
    };
    const Endpoint a{0x0a4d0001, 40000}, b{0x0a4d0002, port};
    const auto data = pattern(1300, 4);
    for (const bool offered : {true, false}) {
        SCOPED_TRACE(offered ? "the peer offered selective acknowledgements" : "the peer did not offer them");
        Instant now{std::chrono::seconds(5)};
        Socket s(config(), 1200);
        Recorder out;
        Segment in = handshake_from_1000(s, a, b, now, out, offered);
        ASSERT_EQ(s.state(), State::Established);
        ASSERT_EQ(out.sent.size(), 1u);  // the SYN-ACK
        EXPECT_EQ(out.sent[0].sack_permitted, offered);
        for (const auto& step : steps) {
            SCOPED_TRACE("segment " + std::to_string(step.segment));
            out.sent.clear();
            in.seq = Seq(1001 + 100 * step.segment);
            in.payload = std::span(data).subspan(100 * step.segment, 100);
            s.process(in, now, Seq(0));
            s.flush_ack(now, out);
            ASSERT_FALSE(out.sent.empty());
            const Segment& ack = out.sent.back();
            EXPECT_EQ(ack.ack, Seq(step.ack));
            std::vector<std::pair<int, int>> blocks;
            for (std::size_t i = 0; i < ack.sack_count; ++i) {
                blocks.emplace_back((ack.sack[i].first - Seq(1001)) / 100, (ack.sack[i].second - Seq(1001)) / 100);
            }
            const std::vector<std::pair<int, int>> expected = offered ? step.blocks : std::vector<std::pair<int, int>>{};
            EXPECT_EQ(blocks, expected);
        }
        std::vector<std::uint8_t> got(2000);
        EXPECT_EQ(s.recv(got).value_or(0), data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    }
}

TEST(TcpStack, InOrderDataIsTakenWhileTheOutOfOrderRangesAreAllInUse) {
    // Two of every three segments from A are lost the first time, seventy times over: B holds
    // more separate ranges than it keeps track of. The resend at B's next expected byte reaches
    // only up to the next hole, and must be taken all the same, or the transfer stalls.
    Pair p;
    const auto c = open(p, config(1 << 20), config(1 << 20));
    std::size_t data_seen = 0;
    std::vector<std::uint32_t> lost;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        if (!from_a || pkt.size() <= 100) return true;
        const std::uint32_t seq = (std::uint32_t(pkt[24]) << 24) | (std::uint32_t(pkt[25]) << 16) |
                                  (std::uint32_t(pkt[26]) << 8) | pkt[27];
        if (std::find(lost.begin(), lost.end(), seq) != lost.end()) return true;  // a resend
        // Once the window is wide open, so that the whole pattern is in flight before the
        // first duplicate ACK comes back.
        const std::size_t n = data_seen++;
        if (n < 600 || n >= 810 || n % 3 == 0) return true;
        lost.push_back(seq);
        return false;
    };
    const auto out = pattern(1500000, 5);
    auto [at_b, at_a] = exchange(p, c, out, {}, 60s);
    EXPECT_TRUE(at_b == out) << at_b.size() << " of " << out.size() << "\nA " << p.a.socket(c.a)->describe(p.now)
                             << "\nB " << p.b.socket(c.b)->describe(p.now);
}

}  // namespace
}  // namespace quillmere_net::tcp

namespace quillmere_net::tcp {
namespace {

// A's data segments as they leave, by their offset in the stream; the offset of each byte is
// counted from the first data segment A sends.
struct DataSegments {
    std::optional<Seq> base;
    std::optional<std::pair<std::size_t, std::size_t>> take(const Pair::Packet& pkt) {
        auto parsed = parse_segment(pkt);
        const auto* seg = std::get_if<Segment>(&parsed);
        if (!seg || seg->payload.empty()) return std::nullopt;
        if (!base) base = seg->seq;
        const std::size_t at = std::size_t(seg->seq - *base);
        return std::pair{at, at + seg->payload.size()};
    }
};

// Sends `out` from A to B, B reading all along, until B has it all or `limit` of driven time
// passed. `each` runs on every step with what B has received so far.
std::vector<std::uint8_t> stream(Pair& p, const Connection& c, const std::vector<std::uint8_t>& out,
                                 std::chrono::seconds limit, const std::function<void(std::size_t)>& each = {}) {
    std::vector<std::uint8_t> got, buf(64 * 1024);
    std::size_t sent = 0;
    p.run_until([&] {
        Socket* a = p.a.socket(c.a);
        if (sent < out.size()) sent += a->send(std::span(out).subspan(sent)).value_or(0);
        for (;;) {
            const auto n = p.b.socket(c.b)->recv(buf);
            if (!n || *n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
        if (each) each(got.size());
        return got.size() >= out.size();
    }, limit);
    return got;
}

TEST(TcpStack, SeveralHolesInOneWindowAreAllRepairedInAboutOneRoundTrip) {
    // Six data segments of one window are lost, ten apart, once the window is a few hundred
    // segments wide. The peer's selective acknowledgements of what follows each hole mark it
    // lost, and each is sent again once: all six are repaired about a round trip after the
    // first loss, not one a round trip. When a resend is lost as well, the reports of what was
    // sent after it show that, and it goes again without waiting for the time-out.
    constexpr auto rtt = 60ms;
    struct Case {
        const char* name;
        bool lose_a_resend;
        std::chrono::milliseconds within;
    };
    for (const Case& k : {Case{"holes", false, 2 * rtt}, Case{"holes and a lost resend", true, 3 * rtt}}) {
        SCOPED_TRACE(k.name);
        Pair p(Faults{.delay = rtt / 2});
        const auto c = open(p, config(4 << 20), config(4 << 20));
        DataSegments data;
        std::size_t seen = 0;
        std::vector<std::pair<std::size_t, std::size_t>> holes;
        std::vector<std::pair<std::size_t, std::size_t>> resent;
        Instant first_loss{};
        p.filter = [&](bool from_a, const Pair::Packet& pkt) {
            if (!from_a) return true;
            const auto range = data.take(pkt);
            if (!range) return true;
            if (std::find(holes.begin(), holes.end(), *range) != holes.end()) {
                resent.push_back(*range);
                // The first resend of the third hole is lost too.
                return !(k.lose_a_resend && *range == holes[2] &&
                         std::count(resent.begin(), resent.end(), *range) == 1);
            }
            const std::size_t n = seen++;
            if (n < 400 || n >= 460 || n % 10 != 0) return true;
            if (holes.empty()) first_loss = p.now;
            holes.push_back(*range);
            return false;
        };
        const auto out = pattern(3 << 20, 9);
        std::optional<Instant> repaired;
        const auto got = stream(p, c, out, 30s, [&](std::size_t received) {
            if (!repaired && holes.size() == 6 && received >= holes.back().second) repaired = p.now;
        });
        Socket* a = p.a.socket(c.a);
        ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
        ASSERT_EQ(holes.size(), 6u);
        ASSERT_TRUE(repaired);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*repaired - first_loss);
        EXPECT_LE(took, k.within) << "the last hole was filled " << took.count() << " ms after the first loss";
        // Each hole once (the lost resend twice), and nothing else: no time-out, nothing the
        // peer held.
        auto expected = holes;
        if (k.lose_a_resend) expected.push_back(holes[2]);
        std::sort(expected.begin(), expected.end());
        std::sort(resent.begin(), resent.end());
        EXPECT_EQ(resent, expected);
        EXPECT_EQ(a->retransmitted_segments(), expected.size()) << a->describe(p.now);
        EXPECT_EQ(a->timeouts(), 0u);
    }
}

TEST(TcpStack, ASlowStartIntoAFullQueueRecoversWithoutTimeouts) {
    // 10 Mbit/s, a 60 ms round trip and 100 ms of queue, nothing lost but what overflows it. Slow
    // start overshoots by a whole window, and the queue drops hundreds of segments in a row. The
    // resends go out at the pace the peer takes data, those lost again are sent again, and the
    // transfer goes on at the link's rate without a time-out. This stack carried 1.05 Mbit/s
    // here when it resent one hole a round trip.
    Pair p(Faults{.delay = 30ms, .rate = 10'000'000, .queue = 100ms});
    const auto c = open(p, config(1 << 20), config(1 << 20));
    const auto out = pattern(4 << 20, 12);
    const Instant start = p.now;
    const auto got = stream(p, c, out, 60s);
    Socket* a = p.a.socket(c.a);
    ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
    const double mbit = double(out.size()) * 8 / std::chrono::duration<double>(p.now - start).count() / 1e6;
    EXPECT_GE(mbit, 7.5) << a->describe(p.now);
    EXPECT_EQ(a->timeouts(), 0u) << a->describe(p.now);
}

TEST(TcpStack, BulkTransferOverOnePercentLossResendsOnlyWhatThePeerLacks) {
    // A phone's network: 10 Mbit/s each way, 60 ms round trip, 1 % of the packets lost in both
    // directions, 100 ms of queue. Resends never repeat what the peer said it holds (since the
    // last time-out, which clears what the sender trusts of it), and no packet is spent on a
    // sliver of a segment that the congestion window happened to leave room for.
    constexpr std::uint64_t rate = 10'000'000;
    const auto out = pattern(6 << 20, 10);
    for (const std::uint64_t seed : {11, 12}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Pair p(Faults{.drop = 0.01, .delay = 30ms, .rate = rate, .queue = 100ms}, seed);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        // What A was told B holds, as stream offsets, since A's last time-out.
        DataSegments data;
        std::vector<std::pair<std::size_t, std::size_t>> held;
        std::uint64_t timeouts = 0;
        std::size_t highest = 0, resent_held = 0, sent_segments = 0;
        p.delivered = [&](bool to_b, const Pair::Packet& pkt) {
            if (to_b || !data.base) return;
            auto parsed = parse_segment(pkt);
            const auto* seg = std::get_if<Segment>(&parsed);
            if (!seg) return;
            for (std::size_t i = 0; i < seg->sack_count; ++i) {
                held.emplace_back(std::size_t(seg->sack[i].first - *data.base),
                                  std::size_t(seg->sack[i].second - *data.base));
            }
        };
        p.filter = [&](bool from_a, const Pair::Packet& pkt) {
            if (!from_a) return true;
            if (a->timeouts() != timeouts) {
                timeouts = a->timeouts();
                held.clear();
            }
            const auto range = data.take(pkt);
            if (!range) return true;
            ++sent_segments;
            if (range->first < highest) {
                for (const auto& h : held) {
                    if (h.first <= range->first && range->second <= h.second) ++resent_held;
                }
            }
            highest = std::max(highest, range->second);
            return true;
        };
        const Instant start = p.now;
        const auto got = stream(p, c, out, 120s);
        ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
        const double seconds = std::chrono::duration<double>(p.now - start).count();
        const double mbit = double(out.size()) * 8 / seconds / 1e6;
        // At 1 % loss a congestion window that backs off at each loss holds the rate near
        // 1.2 / sqrt(0.01) segments a round trip, about 2 Mbit/s here. Resending one hole a round
        // trip and sending slivers, this stack carried 1.15 and 1.22 Mbit/s on these two seeds.
        EXPECT_GE(mbit, 1.4) << "carried " << mbit << " Mbit/s\nA " << a->describe(p.now);
        EXPECT_EQ(resent_held, 0u) << a->describe(p.now);
        // Every segment full but the stream's last: data segments sent are the stream's plus
        // the resends.
        EXPECT_LE(sent_segments, (out.size() + 1159) / 1160 + a->retransmitted_segments());
        std::printf("1 %% loss, 60 ms, 10 Mbit/s: %.2f Mbit/s, %llu resent, %llu from the scoreboard, %llu time-outs\n",
                    mbit, static_cast<unsigned long long>(a->retransmitted_segments()),
                    static_cast<unsigned long long>(a->scoreboard_retransmits()),
                    static_cast<unsigned long long>(a->timeouts()));
    }
}

TEST(TcpStack, RandomLossDoesNotHoldABulkTransferBelowTheLinksRate) {
    // Loss that is not congestion, at a phone's network's rates: the model of the path keeps the
    // link nearly full where a window that halves at each loss settles at a fifth of it (the
    // kernel's TCP with the same model carried 9.3 Mbit/s over the shaped 10 Mbit/s mobile link;
    // this stack with CUBIC 2.1 here, 0.4 on poor mobile). Every byte arrives, in order.
    struct Case {
        const char* name;
        double loss;
        std::chrono::milliseconds round_trip;
        std::uint64_t rate;
        std::chrono::milliseconds queue;
        double at_least;  // Mbit/s
    };
    const Case cases[] = {
        {"mobile", 0.01, 60ms, 10'000'000, 100ms, 7.5},
        {"poor mobile", 0.03, 150ms, 3'000'000, 200ms, 2.2},
    };
    const auto out = pattern(4 << 20, 13);
    for (const auto& k : cases) {
        for (const std::uint64_t seed : {21, 22}) {
            SCOPED_TRACE(std::string(k.name) + ", seed " + std::to_string(seed));
            Pair p(Faults{.drop = k.loss, .delay = k.round_trip / 2, .rate = k.rate, .queue = k.queue}, seed);
            const auto c = open(p, config(1 << 20), config(1 << 20));
            Socket* a = p.a.socket(c.a);
            const Instant start = p.now;
            const auto got = stream(p, c, out, 120s);
            ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
            const double mbit = double(out.size()) * 8 / std::chrono::duration<double>(p.now - start).count() / 1e6;
            EXPECT_GE(mbit, k.at_least) << a->describe(p.now);
            std::printf("%s: %.2f Mbit/s, %llu resent, %llu time-outs\n", k.name, mbit,
                        static_cast<unsigned long long>(a->retransmitted_segments()),
                        static_cast<unsigned long long>(a->timeouts()));
        }
    }
}

TEST(TcpStack, ABulkTransferLeavesADeepQueueNearlyEmpty) {
    // A second of queue in front of a 10 Mbit/s link with a 60 ms round trip, nothing lost: a
    // loss-driven window fills the whole queue before it learns anything (round trips near a
    // second, and every picture or keystroke sharing the link waits behind it). Paced at the
    // rate the peer takes data, the stream keeps the link full with little waiting.
    Pair p(Faults{.delay = 30ms, .rate = 10'000'000, .queue = 1000ms});
    const auto c = open(p, config(4 << 20), config(4 << 20));
    Socket* a = p.a.socket(c.a);
    const auto out = pattern(12 << 20, 14);
    Duration worst{0};
    const Instant start = p.now;
    const auto got = stream(p, c, out, 60s, [&](std::size_t) {
        if (p.now - start > 3s) worst = std::max(worst, a->smoothed_rtt());
    });
    ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
    const double mbit = double(out.size()) * 8 / std::chrono::duration<double>(p.now - start).count() / 1e6;
    EXPECT_GE(mbit, 9.0) << a->describe(p.now);
    EXPECT_LE(worst, 160ms) << a->describe(p.now);
}

TEST(TcpStack, AfterABlackoutOfSecondsTheStreamIsTriedAgainWithinASecond) {
    // Nothing crosses for 3 s in the middle of a transfer. The tries during it come at most a
    // second apart (the back-off stops doubling there), so the first after the link returns is
    // at most a second late and the stream goes on from there.
    Pair p(Faults{.delay = 30ms});
    const auto c = open(p, config(1 << 20), config(1 << 20));
    std::optional<Instant> dark_from, dark_until;
    std::vector<Instant> tries;  // A's packets while the link is dark, and the first after
    p.filter = [&](bool from_a, const Pair::Packet&) {
        if (!dark_from || p.now < *dark_from) return true;
        if (from_a && (tries.empty() || tries.back() < *dark_until)) tries.push_back(p.now);
        return p.now >= *dark_until;
    };
    const auto out = pattern(8 << 20, 11);
    std::size_t at_return = 0;
    std::optional<Instant> moving_again;
    const auto got = stream(p, c, out, 60s, [&](std::size_t received) {
        if (!dark_from && received > (1 << 20)) {
            dark_from = p.now;
            dark_until = p.now + 3s;
        }
        if (dark_until && p.now >= *dark_until) {
            if (at_return == 0) at_return = std::max<std::size_t>(received, 1);
            if (!moving_again && received > at_return) moving_again = p.now;
        }
    });
    Socket* a = p.a.socket(c.a);
    ASSERT_TRUE(got == out) << got.size() << " of " << out.size() << "\nA " << a->describe(p.now);
    ASSERT_GE(tries.size(), 3u);
    ASSERT_GE(tries.back(), *dark_until);
    for (std::size_t i = 1; i < tries.size(); ++i) {
        EXPECT_LE(tries[i] - tries[i - 1], 1s + 5ms) << "try " << i;
    }
    EXPECT_LE(tries.back() - *dark_until, 1s + 5ms);
    ASSERT_TRUE(moving_again);
    EXPECT_LE(*moving_again - *dark_until, 1s + 100ms);
}

// A picture stream on a connection: its writer hands over 1.5 Mbit/s from `start`, with at most
// 128 KiB waiting unsent; its reader checks every byte against `out`.
struct PictureStream {
    const std::vector<std::uint8_t>& out;
    Instant start;
    double rate = 1.5e6;  // bits a second
    Duration frame{0};    // when set, handed a picture at a time at this interval
    std::size_t key = 0;  // bytes more at the start of each second (a key frame)
    std::size_t handed = 0, received = 0;
    bool in_order = true;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(64 * 1024);

    // True when it handed something over.
    bool hand(Socket* a, Instant now) {
        const std::size_t before = handed;
        auto elapsed = std::chrono::duration_cast<Duration>(now - start);
        if (frame.count() > 0) elapsed = elapsed / frame * frame;
        const auto due = std::min(out.size(), std::size_t(std::chrono::duration<double>(elapsed).count() * rate / 8) +
                                                  key * std::size_t(elapsed / std::chrono::seconds(1) + 1));
        while (handed < due && a->unsent() < 128 * 1024) {
            const auto n = a->send(std::span(out).subspan(handed, due - handed));
            if (!n || *n == 0) break;
            handed += *n;
        }
        return handed > before;
    }
    void read(Socket* b) {
        for (;;) {
            const auto n = b->recv(buf);
            if (!n || *n == 0) break;
            in_order = in_order && std::equal(buf.begin(), buf.begin() + *n, out.begin() + std::ptrdiff_t(received));
            received += *n;
        }
    }
};

TEST(TcpStack, APictureStreamOnAPoorLinkDoesNotFloodItIntoTimeouts) {
    // Poor mobile: 3 Mbit/s, a 150 ms round trip, 3 % of the packets lost in runs of three, 200 ms
    // of queue; a picture stream handed 1.5 Mbit/s. A stream the application holds below the
    // link never shows the path's rate, so the model would stay in its start, sending at nearly
    // three times what it measured whenever a backlog formed: into the queue, out as runs of
    // losses and time-outs, one every second or two (40 in a minute on one of these seeds).
    // A time-out in the start ends it. (What a time-out's resends lose again still costs
    // seconds now and then: the longest wait of a write is printed.) The tunnel here reports the
    // peer heard at every packet, which must not count as the end of an outage each time (3349
    // time-outs on one seed when it did).
    for (const std::uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Pair p(Faults{.drop = 0.03, .drop_burst = 3, .delay = 75ms, .rate = 3'000'000, .queue = 200ms}, seed);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        const auto out = pattern(12 << 20, 16);
        PictureStream pictures{out, p.now};
        std::deque<std::pair<std::size_t, Instant>> waiting;  // end of each write, when it was handed
        Duration worst{0};
        // A tunnel that says it heard the peer at every packet: only an outage may count.
        p.delivered = [&](bool to_b, const Pair::Packet&) {
            if (!to_b) p.a.peer_heard(p.b.interface().address, p.now);
        };
        p.run_until([&] {
            if (pictures.hand(a, p.now)) waiting.emplace_back(pictures.handed, p.now);
            pictures.read(p.b.socket(c.b));
            while (!waiting.empty() && waiting.front().first <= pictures.received) {
                worst = std::max(worst, std::chrono::duration_cast<Duration>(p.now - waiting.front().second));
                waiting.pop_front();
            }
            return p.now - pictures.start >= 60s;
        }, 70s);
        EXPECT_TRUE(pictures.in_order);
        EXPECT_GE(pictures.received + 256 * 1024, pictures.handed) << a->describe(p.now);
        EXPECT_LE(a->timeouts(), 10u) << a->describe(p.now);
        std::printf("seed %llu: %llu time-outs, the longest wait of a write %lld ms\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(a->timeouts()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
    }
}

TEST(TcpStack, ASessionsFirstSmallMessagesDoNotBecomeItsRate) {
    // A session opens with small messages (a few hundred bytes every 100 ms), a blip of 600 ms
    // loses what is in flight and times it out, and then pictures follow at 1.5 Mbit/s on a
    // 10 Mbit/s link. All the model had measured before the blip was the messages' few kbit/s;
    // taking that for the path's rate, the stream paced at it and grew a quarter each eight
    // round trips while the pictures waited.
    Pair p(Faults{.delay = 30ms, .rate = 10'000'000, .queue = 200ms}, 7);
    const auto c = open(p, config(1 << 20), config(1 << 20));
    Socket* a = p.a.socket(c.a);
    const auto out = pattern(2 << 20, 17);
    const Instant start = p.now, blip = start + 2s, back = blip + 600ms, pictures_from = back + 1s;
    p.filter = [&](bool, const Pair::Packet&) { return p.now < blip || p.now >= back; };
    std::size_t small = 0;
    Instant next_small = start;
    PictureStream pictures{out, pictures_from};
    std::vector<std::uint8_t> message(300, 0x33), sink(64 * 1024);
    std::size_t small_received = 0;
    Duration worst{0};
    std::deque<std::pair<std::size_t, Instant>> waiting;
    p.run_until([&] {
        if (p.now < pictures_from) {
            if (p.now >= next_small) {
                small += a->send(message).value_or(0);
                next_small = p.now + 100ms;
            }
            for (;;) {
                const auto n = p.b.socket(c.b)->recv(sink);
                if (!n || *n == 0) break;
                small_received += *n;
            }
            return false;
        }
        if (pictures.hand(a, p.now)) waiting.emplace_back(pictures.handed, p.now);
        pictures.read(p.b.socket(c.b));
        while (!waiting.empty() && waiting.front().first + small <= pictures.received + small_received) {
            worst = std::max(worst, std::chrono::duration_cast<Duration>(p.now - waiting.front().second));
            waiting.pop_front();
        }
        return p.now - pictures_from >= 8s;
    }, 20s);
    ASSERT_GE(a->timeouts(), 1u) << a->describe(p.now);
    EXPECT_GE(pictures.received + 64 * 1024, pictures.handed) << a->describe(p.now);
    EXPECT_LE(worst, 300ms) << a->describe(p.now);
    std::printf("the longest wait of a picture write %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()));
}

TEST(TcpStack, ALightStreamDoesNotBecomeTheRoadsRate) {
    // A picture stream on a still screen: a key frame of 320 KB, then for 10 s only small
    // pictures (300 bytes, 60 a second, 144 kbit/s), then the next key frame. What the small
    // pictures show of the path is their own rate, not the road's: taken for it, the next key
    // frame would leave at a fraction of what the road carries.
    struct Case {
        const char* name;
        std::chrono::milliseconds round_trip;
        std::uint64_t rate;
        double drop;
    };
    for (const Case& k : {Case{"mobile", 60ms, 10'000'000, 0}, Case{"mobile, 1 % lost", 60ms, 10'000'000, 0.01},
                          Case{"poor mobile", 150ms, 3'000'000, 0}}) {
        SCOPED_TRACE(k.name);
        Pair p(Faults{.drop = k.drop, .delay = k.round_trip / 2, .rate = k.rate, .queue = 200ms}, 41);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        const auto out = pattern(2 << 20, 27);
        constexpr std::size_t key = 320 * 1024, small = 300;
        std::size_t handed = 0, received = 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        const auto hand = [&](std::size_t n) {
            for (std::size_t end = handed + n; handed < end;) {
                const auto m = a->send(std::span(out).subspan(handed, end - handed)).value_or(0);
                if (m == 0) break;
                handed += m;
            }
        };
        const auto read = [&] {
            for (;;) {
                const auto n = p.b.socket(c.b)->recv(buf);
                if (!n || *n == 0) break;
                received += *n;
            }
        };
        // A key frame, then the small pictures.
        Instant next = p.now;
        const Instant still_until = p.now + 10s;
        hand(key);
        p.run_until([&] {
            read();
            if (p.now >= next) {
                hand(small);
                next += 16667us;
            }
            return p.now >= still_until;
        }, 20s, 1ms);
        // All but the pictures of the last round trip have arrived.
        ASSERT_GE(received + small * std::size_t(k.round_trip / 16ms + 2), handed) << a->describe(p.now);
        const std::string before = a->describe(p.now);
        const Instant sent = p.now;
        const std::size_t target = handed + key;
        hand(key);
        ASSERT_TRUE(p.run_until([&] {
            read();
            return received >= target;
        }, 20s, 1ms)) << a->describe(p.now);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(p.now - sent);
        // At the road's rate it takes its length there and one way; allow a quarter more.
        const auto road = std::chrono::milliseconds(std::int64_t(double(key) * 8 / double(k.rate) * 1000));
        std::printf("%s: the key frame after 10 s of small pictures crossed in %lld ms (%lld at the road's rate)\n", k.name,
                    static_cast<long long>(took.count()), static_cast<long long>(road.count()));
        EXPECT_LE(took, road * 5 / 4 + k.round_trip) << "before: " << before << "\nafter: " << a->describe(p.now);
    }
}

TEST(TcpStack, AfterTheRoadSlowsAPictureStreamsKeyFramesGoAtItsNewRate) {
    // Small pictures (300 bytes, 60 a second) and a key frame every 2.5 s; 10 s in the road falls
    // from 10 to 3 Mbit/s. The key frames that follow measure the slower road (each queues there),
    // and the next ones leave at its rate: the estimate was carried at the old rate through the
    // small pictures, so each key frame went at three times the road's rate into its queue: a
    // 150 KB one had 57 segments sent again, a 300 KB one 262 and took 1.2 s where the road
    // needs 0.82. (A key frame the window holds whole counted as held back by the application,
    // so its queue never ended the start either.)
    constexpr auto rtt = 60ms;
    for (const std::size_t key : {150u * 1024, 300u * 1024}) {
        SCOPED_TRACE(std::to_string(key / 1024) + " KB key frames");
        Pair p(Faults{.delay = rtt / 2, .rate = 10'000'000, .queue = 200ms}, 41);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        const auto out = pattern(16 << 20, 28);
        constexpr std::size_t small = 300;
        std::size_t handed = 0, received = 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        const auto hand = [&](std::size_t n) {
            for (std::size_t end = handed + n; handed < end;) {
                const auto m = a->send(std::span(out).subspan(handed, end - handed)).value_or(0);
                if (m == 0) break;
                handed += m;
            }
        };
        struct Crossing {
            Instant at;
            std::size_t end;
            std::uint64_t resent;
        };
        std::optional<Crossing> crossing;
        const Instant start = p.now, drop = start + 10s;
        Instant next_picture = p.now, next_key = p.now;
        std::string report;
        p.run_until([&] {
            for (;;) {
                const auto n = p.b.socket(c.b)->recv(buf);
                if (!n || *n == 0) break;
                received += *n;
            }
            if (crossing && received >= crossing->end) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(p.now - crossing->at);
                const std::uint64_t resent = a->retransmitted_segments() - crossing->resent;
                report += " " + std::to_string(took.count()) + " ms/" + std::to_string(resent);
                // From the second key frame after the drop on: at the road's rate (its length
                // there, a quarter more, and the round trip), with nothing lost.
                if (crossing->at >= drop + 2500ms) {
                    const auto road = std::chrono::milliseconds(std::int64_t(double(key) * 8 / 3e6 * 1000));
                    EXPECT_LE(took, road * 5 / 4 + rtt) << "the key frame at " << (crossing->at - start) / 1ms << " ms";
                    EXPECT_EQ(resent, 0u) << "the key frame at " << (crossing->at - start) / 1ms << " ms";
                }
                crossing.reset();
            }
            if (p.now >= drop && p.now < drop + 1ms) p.set_faults(Faults{.delay = rtt / 2, .rate = 3'000'000, .queue = 200ms});
            if (p.now >= next_key) {
                hand(key);
                crossing = Crossing{p.now, handed, a->retransmitted_segments()};
                next_key += 2500ms;
            }
            if (p.now >= next_picture) {
                hand(small);
                next_picture += 16667us;
            }
            return p.now >= start + 25s;
        }, 30s, 1ms);
        std::printf("%zu KB key frames every 2.5 s, the road 10 -> 3 Mbit/s at 10 s: crossed in (ms/resent)%s\n",
                    key / 1024, report.c_str());
    }
}

TEST(TcpStack, APeerHeardAgainAfterABlackoutGetsTheStreamMovingAtOnce) {
    // A picture stream (1.5 Mbit/s handed over, at most 128 KiB waiting unsent) across a phone's
    // network goes dark for 3 s and a bit. Its tries through the blackout come up to a second
    // apart, so where the blackout ends among them decided how long the stream waited. When the tunnel
    // hears the peer again (here 20 ms after the link returns: its path check) the stream sends
    // at once with the window it had, wherever the next try would have fallen.
    struct Back {
        Duration moving, caught_up;  // after the link returned: B has more; B has all handed by then
    };
    const auto run = [](std::chrono::milliseconds phase, bool tell) {
        Pair p(Faults{.delay = 30ms, .rate = 10'000'000, .queue = 200ms}, 5);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        const Instant start = p.now, dark = start + 4s, light = dark + 3s + phase, heard = light + 20ms;
        p.filter = [&](bool, const Pair::Packet&) { return p.now < dark || p.now >= light; };
        const auto out = pattern(3 << 20, 15);
        PictureStream pictures{out, start};
        std::size_t at_light = 0, handed_at_light = 0;
        std::optional<Instant> moving, caught_up;
        bool told = false;
        p.run_until([&] {
            pictures.hand(a, p.now);
            pictures.read(p.b.socket(c.b));
            const std::size_t handed = pictures.handed, received = pictures.received;
            if (tell && !told && p.now >= heard) {
                told = true;
                p.a.peer_heard(p.b.interface().address, p.now);
            }
            if (p.now < light) return false;
            if (handed_at_light == 0) {
                handed_at_light = handed;
                at_light = received;
            }
            if (!moving && received > at_light) moving = p.now;
            if (!caught_up && received >= handed_at_light) caught_up = p.now;
            return caught_up.has_value();
        }, 30s, 1ms);  // the word comes when it comes, not at the next step of the clock
        EXPECT_TRUE(pictures.in_order);
        EXPECT_TRUE(moving && caught_up) << a->describe(p.now);
        if (!moving || !caught_up) return Back{30s, 30s};
        return Back{std::chrono::duration_cast<Duration>(*moving - light),
                    std::chrono::duration_cast<Duration>(*caught_up - light)};
    };
    for (const auto phase : {0ms, 250ms, 500ms, 750ms}) {
        SCOPED_TRACE("a blackout of 3 s and " + std::to_string(phase.count()) + " ms");
        const Back told = run(phase, true), left = run(phase, false);
        std::printf("3 s + %3lld ms: moving after %4lld ms, caught up after %4lld ms (without the word: %4lld, %4lld)\n",
                    static_cast<long long>(phase.count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told.moving).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(told.caught_up).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left.moving).count()),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(left.caught_up).count()));
        EXPECT_LE(told.moving, 20ms + 30ms + 20ms);
        EXPECT_LE(told.caught_up, 400ms);
    }
}

}  // namespace
}  // namespace quillmere_net::tcp

namespace quillmere_net::tcp {
namespace {

// A's messages to B on a phone's network (a 60 ms round trip, 10 Mbit/s): 300 bytes every 100 ms
// (input events) from the start, then one message of `size`; video may stream from B to A all
// along. The message's last `lost` segments (a burst's last, short one counting as one more) are
// lost the first time they go. Returns how long after the first of them left B had all of it.
struct TailCase {
    const char* name;
    std::size_t size;
    std::size_t lost;  // of its last segments
    bool video;
    std::chrono::milliseconds within;
    double video_rate = 1.5e6;  // bits a second, in pictures 60 a second when above the default
    std::size_t key = 0;        // bytes of a key frame at the start of each second
};

struct TailResult {
    Duration took{};
    std::uint64_t timeouts = 0, probes = 0;
    std::string state;
};

TailResult lose_the_tail(const TailCase& k) {
    Pair p(Faults{.delay = 30ms, .rate = 10'000'000, .queue = 200ms}, 11);
    const auto c = open(p, config(1 << 20), config(1 << 20));
    Socket* a = p.a.socket(c.a);
    const auto video = pattern(16 << 20, 21);
    PictureStream pictures{video, p.now, k.video_rate};
    if (k.video_rate > 1.5e6) pictures.frame = 16667us;
    pictures.key = k.key;
    const std::vector<std::uint8_t> event(300, 0x44);
    const auto message = pattern(k.size, 22);
    DataSegments data;
    std::size_t handed = 0, received = 0;
    std::optional<std::size_t> message_at;  // its offset in A's stream
    std::vector<std::pair<std::size_t, std::size_t>> dropped;
    std::size_t sent_up_to = 0;
    Instant first_lost{};
    const Instant start = p.now;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        if (!from_a) return true;
        // Every data segment of A is taken, so that offsets count from its first.
        const auto range = data.take(pkt);
        if (!range) return true;
        // Only a first sending is lost: a segment with bytes never sent before.
        const bool fresh = range->second > sent_up_to;
        sent_up_to = std::max(sent_up_to, range->second);
        if (!fresh || !message_at || range->second <= *message_at) return true;
        const std::size_t end = *message_at + message.size();
        if (range->first + k.lost * 1160 < end) return true;
        if (dropped.empty()) first_lost = p.now;
        dropped.push_back(*range);
        return false;
    };
    const Instant message_from = start + 2s;
    Instant next_event = start;
    std::optional<Instant> handed_at, done_at;
    std::vector<std::uint8_t> buf(64 * 1024);
    p.run_until([&] {
        if (k.video) {
            pictures.hand(p.b.socket(c.b), p.now);
            pictures.read(a);
        }
        if (!handed_at && p.now >= next_event) {
            if (p.now >= message_from) {
                message_at = handed;
                handed_at = p.now;
                handed += a->send(message).value_or(0);
            } else {
                handed += a->send(event).value_or(0);
                next_event = p.now + 100ms;
            }
        }
        for (;;) {
            const auto n = p.b.socket(c.b)->recv(buf);
            if (!n || *n == 0) break;
            received += *n;
        }
        if (handed_at && !done_at && received >= handed) done_at = p.now;
        return done_at.has_value();
    }, 10s, 1ms);
    TailResult r;
    r.took = done_at && !dropped.empty() ? std::chrono::duration_cast<Duration>(*done_at - first_lost) : Duration(10s);
    r.timeouts = a->timeouts();
    r.probes = a->tail_probes();
    r.state = a->describe(p.now) + "\nlost " + std::to_string(dropped.size()) + " segments";
    return r;
}

TEST(TcpStack, ALostTailIsFoundByAProbeInAFewRoundTripsNotByTheTimeout) {
    // With nothing sent behind a lost segment no acknowledgement says it is missing: only the
    // retransmission time-out (200 ms at the least, on top of the round trip) would send it
    // again. A probe two round trips after the last new segment sends it, or shows the peer's
    // holes, and the message is whole within about three round trips of the loss.
    // Several segments lost: the probe (the last again) brings the report of the holes below it
    // a round trip later, and they go then.
    constexpr auto rtt = 60ms;
    for (const TailCase& k : {TailCase{"an input event lost", 300, 1, false, 3 * rtt},
                              TailCase{"an input event lost, video the other way", 300, 1, true, 3 * rtt},
                              TailCase{"a burst's last segment lost", 20000, 1, false, 3 * rtt},
                              TailCase{"a burst's last segments lost", 20000, 3, false, 4 * rtt},
                              TailCase{"a burst's last segments lost, video the other way", 20000, 3, true, 4 * rtt},
                              TailCase{"an input event lost, 7 Mbit/s of pictures the other way", 300, 1, true, 3 * rtt, 7e6},
                              TailCase{"an input event lost, pictures and key frames the other way", 300, 1, true, 3 * rtt, 5e6, 300000}}) {
        SCOPED_TRACE(k.name);
        const TailResult r = lose_the_tail(k);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count();
        std::printf("%s: all of it after %lld ms\n", k.name, static_cast<long long>(ms));
        EXPECT_LE(r.took, k.within) << r.state;
        EXPECT_EQ(r.timeouts, 0u) << r.state;
        EXPECT_EQ(r.probes, 1u) << r.state;
    }
}

TEST(TcpStack, AcknowledgementsThatFlowLeaveNothingForAProbe) {
    // On a clean link every segment is acknowledged within a round trip (a lone one within the
    // peer's delayed-ack allowance after it): input events, a picture stream and a bulk
    // transfer, on a phone's network and on a LAN, send nothing twice.
    struct Case {
        const char* name;
        std::chrono::microseconds delay;
        bool pictures;
    };
    for (const Case& k : {Case{"events on a phone's network", 30ms, false},
                          Case{"events and pictures on a phone's network", 30ms, true},
                          Case{"events on a LAN", 200us, false},
                          Case{"events and pictures on a LAN", 200us, true}}) {
        SCOPED_TRACE(k.name);
        Pair p(Faults{.delay = k.delay, .rate = 20'000'000, .queue = 200ms}, 12);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        Socket* b = p.b.socket(c.b);
        const auto video = pattern(2 << 20, 23);
        PictureStream pictures{video, p.now};
        const std::vector<std::uint8_t> event(300, 0x45);
        Instant next_event = p.now;
        const Instant settled = p.now + 2s, end = p.now + 6s;
        std::uint64_t settling_probes = 0, settling_resends = 0;
        std::vector<std::uint8_t> buf(64 * 1024);
        p.run_until([&] {
            if (p.now >= next_event) {
                a->send(event);
                b->send(event);
                next_event = p.now + 37ms;
            }
            if (k.pictures) pictures.hand(a, p.now);
            for (Socket* s : {a, b}) {
                for (;;) {
                    const auto n = s->recv(buf);
                    if (!n || *n == 0) break;
                }
            }
            if (p.now < settled) {
                settling_probes = a->tail_probes() + b->tail_probes();
                settling_resends = a->retransmitted_segments() + b->retransmitted_segments();
            }
            return p.now >= end;
        }, 10s);
        // Pictures on a LAN: the first bursts, paced at what a LAN's round trip suggests, queue for
        // tens of milliseconds on the slower link, and the acknowledgements of B's events wait
        // behind them, far later than any round trip B had seen: a few of those events go twice
        // until the estimate takes the queue in. Once it has, nothing does.
        const bool settles = k.pictures && k.delay < 1ms;
        if (settles) {
            std::printf("%s: %llu probes, %llu segments sent twice while the queue first filled\n", k.name,
                        static_cast<unsigned long long>(settling_probes), static_cast<unsigned long long>(settling_resends));
            EXPECT_LE(settling_resends, 32u);
        }
        EXPECT_EQ(a->tail_probes() + b->tail_probes(), settles ? settling_probes : 0)
            << a->describe(p.now) << "\n" << b->describe(p.now);
        EXPECT_EQ(a->retransmitted_segments() + b->retransmitted_segments(), settles ? settling_resends : 0)
            << a->describe(p.now) << "\n" << b->describe(p.now);
    }
    // A bulk transfer the size of a file, as fast as the link goes.
    Pair p(Faults{.delay = 30ms, .rate = 20'000'000, .queue = 100ms}, 13);
    const auto c = open(p, config(4 << 20), config(4 << 20));
    const auto out = pattern(8 << 20, 24);
    const auto got = stream(p, c, out, 30s);
    Socket* a = p.a.socket(c.a);
    ASSERT_EQ(got.size(), out.size());
    EXPECT_EQ(a->tail_probes(), 0u) << a->describe(p.now);
}

// A's messages to B: 300-byte events every `gap` from the start, then at 2 s one message of
// 20 KB, whose sixth segment is lost the first time it goes and then on its first `again`
// resends; nothing else is lost. Little follows the message (the events), so only a few
// segments sent after a resend can arrive to show that it was lost.
struct ResendCase {
    const char* name;
    std::chrono::milliseconds round_trip;
    std::uint64_t rate;
    std::chrono::milliseconds gap;
    int again;
    std::chrono::milliseconds within;  // from the first resend that is lost until B has it all
};

struct ResendResult {
    Duration took{};
    std::vector<Instant> sends;  // of the segment lost
    std::uint64_t timeouts = 0, resent = 0;
    std::string state;
};

// A sends an event every `gap` and, 2 s in, `message` among them (where it began in A's stream
// goes in `message_at`); B reads all of it. Runs until B has the message (`done_at`) and `linger`
// more has passed.
void send_events_and_a_message(Pair& p, const auto& c, const std::vector<std::uint8_t>& event,
                               const std::vector<std::uint8_t>& message, Duration gap, Duration linger,
                               std::optional<std::size_t>& message_at, std::optional<Instant>& done_at) {
    Socket* a = p.a.socket(c.a);
    std::size_t handed = 0, received = 0;
    const Instant message_from = p.now + 2s;
    Instant next_event = p.now;
    std::vector<std::uint8_t> buf(64 * 1024);
    p.run_until([&] {
        if (p.now >= next_event) {
            if (!message_at && p.now >= message_from) {
                message_at = handed;
                handed += a->send(message).value_or(0);
            }
            handed += a->send(event).value_or(0);
            next_event = p.now + gap;
        }
        for (;;) {
            const auto n = p.b.socket(c.b)->recv(buf);
            if (!n || *n == 0) break;
            received += *n;
        }
        if (message_at && !done_at && received >= *message_at + message.size()) done_at = p.now;
        return done_at && p.now >= *done_at + linger;
    }, 10s, 1ms);
}

ResendResult lose_a_resend(const ResendCase& k) {
    Pair p(Faults{.delay = k.round_trip / 2, .rate = k.rate, .queue = 200ms}, 31);
    const auto c = open(p, config(1 << 20), config(1 << 20));
    Socket* a = p.a.socket(c.a);
    const std::vector<std::uint8_t> event(300, 0x46);
    const auto message = pattern(20000, 25);
    DataSegments data;
    std::optional<std::size_t> message_at;
    std::optional<std::pair<std::size_t, std::size_t>> target;
    ResendResult r;
    p.filter = [&](bool from_a, const Pair::Packet& pkt) {
        if (!from_a) return true;
        const auto range = data.take(pkt);
        if (!range || !message_at) return true;
        if (!target) {
            const std::size_t at = *message_at + 5 * 1160 + 10;
            if (range->first <= at && at < range->second) target = *range;
        }
        if (!target || range->first > target->first || range->second <= target->first) return true;
        r.sends.push_back(p.now);
        return r.sends.size() > std::size_t(1 + k.again);
    };
    std::optional<Instant> done_at;
    send_events_and_a_message(p, c, event, message, k.gap, 1s, message_at, done_at);
    r.took = done_at && r.sends.size() > 1 ? std::chrono::duration_cast<Duration>(*done_at - r.sends[1]) : Duration(10s);
    r.timeouts = a->timeouts();
    r.resent = a->retransmitted_segments();
    r.state = a->describe(p.now);
    return r;
}

TEST(TcpStack, AResendLostAgainIsFoundByTheTimeOfWhatFollowedItNotByTheTimeout) {
    // Once a resend is out, what the peer reports of segments sent after it says whether it
    // arrived: when one of those did and the resend has not about a round trip and a little more
    // after it left, it was lost as well and goes again. Counting the bytes reported above it
    // instead needs a few segments' worth sent after it, which events a few hundred bytes each
    // take seconds to make: the time-out (a few round trips, then doubling) came first, and on
    // a poor link each further loss of the front doubled the wait.
    for (const ResendCase& k : {ResendCase{"mobile, events every 50 ms", 60ms, 10'000'000, 50ms, 1, 3 * 60ms},
                                ResendCase{"mobile, events every 20 ms", 60ms, 10'000'000, 20ms, 1, 3 * 60ms},
                                ResendCase{"poor mobile, events every 100 ms", 150ms, 3'000'000, 100ms, 1, 3 * 150ms},
                                ResendCase{"mobile, two resends lost", 60ms, 10'000'000, 20ms, 2, 5 * 60ms},
                                ResendCase{"mobile, no resend lost", 60ms, 10'000'000, 20ms, 0, 0ms}}) {
        SCOPED_TRACE(k.name);
        const ResendResult r = lose_a_resend(k);
        ASSERT_EQ(r.sends.size(), std::size_t(k.again + 2)) << r.state;
        EXPECT_EQ(r.timeouts, 0u) << r.state;
        // The lost segment went once and once for each loss; nothing else went twice.
        EXPECT_EQ(r.resent, std::uint64_t(k.again + 1)) << r.state;
        if (k.again == 0) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count();
        std::printf("%s: whole %lld ms after the first resend\n", k.name, static_cast<long long>(ms));
        EXPECT_LE(r.took, k.within) << r.state;
    }
}

TEST(TcpStack, AfterATimeOutAResendLostAgainGoesAgainWithoutTheNextTimeOut) {
    // Events and a 40 KB message, and then 300 ms in which nothing from A arrives: the time-out
    // fires once the link is back, and the resends go out from the front as acknowledgements
    // come, from a window of one segment. One of them, a few segments in, is lost too. What was
    // resent after it arrives, so it goes again about a round trip later, where it waited for
    // the next time-out before (620 ms in all here against 363 without it).
    constexpr auto rtt = 60ms;
    struct Run {
        Duration took{};  // from the first segment after the blackout until B has the message
        std::uint64_t timeouts_then = 0, timeouts = 0;
        int target_sends = 0;
        std::string state;
    };
    const auto run = [&](bool lose) {
        Pair p(Faults{.delay = rtt / 2, .rate = 10'000'000, .queue = 200ms}, 32);
        const auto c = open(p, config(1 << 20), config(1 << 20));
        Socket* a = p.a.socket(c.a);
        const std::vector<std::uint8_t> event(300, 0x47);
        const auto message = pattern(40000, 26);
        DataSegments data;
        std::optional<std::size_t> message_at;
        const Instant dark = p.now + 2s + 5ms, light = dark + 300ms;
        std::optional<Instant> first_after;
        Run r;
        p.filter = [&](bool from_a, const Pair::Packet& pkt) {
            if (!from_a) return true;
            const auto range = data.take(pkt);
            if (p.now >= dark && p.now < light) return false;
            if (!range || !message_at || p.now < light) return true;
            if (!first_after) {
                first_after = p.now;
                r.timeouts_then = a->timeouts();
            }
            // The fourth segment of the message, the first time it goes after the blackout.
            const std::size_t at = *message_at + 3 * 1160 + 10;
            if (range->first <= at && at < range->second) return ++r.target_sends > 1 || !lose;
            return true;
        };
        std::optional<Instant> done_at;
        send_events_and_a_message(p, c, event, message, 50ms, Duration(0), message_at, done_at);
        r.took = done_at && first_after ? std::chrono::duration_cast<Duration>(*done_at - *first_after) : Duration(10s);
        r.timeouts = a->timeouts();
        r.state = a->describe(p.now);
        return r;
    };
    const Run clean = run(false), lost = run(true);
    ASSERT_EQ(lost.target_sends, 2) << lost.state;
    std::printf("the message whole %lld ms after the first segment after the blackout, %lld with a resend lost\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clean.took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lost.took).count()));
    for (const Run* r : {&clean, &lost}) {
        // The time-out's resend came first, and no time-out after it.
        EXPECT_GE(r->timeouts_then, 1u) << r->state;
        EXPECT_EQ(r->timeouts, r->timeouts_then) << r->state;
    }
    EXPECT_LE(lost.took, clean.took + 2 * rtt) << lost.state;
}

TEST(TcpSocket, AResendTakenForLostAgainThatArrivesBeforeItGoesIsNotSentAndNothingStalls) {
    // B (ISS 5000) sends 536-byte segments, segment i at 5001 + 536 i. The first is missing at
    // A, which holds the nine after it: B resends it and, as the recovery allows, new data.
    // A then reports three segments sent after that resend, but not the resend: it was lost
    // too, and is to go again. In the same batch of packets comes A's acknowledgement of it
    // (the first sending was only late): it does not go again, and the sending carries on
    // (a resend waiting to go that is acknowledged stopped all sending until the time-out,
    // and with nothing left in flight for good).
    constexpr std::size_t seg = 536, count = 40;
    const Endpoint a{0x0a4d0001, 40000}, b{0x0a4d0002, port};
    const auto at = [](std::size_t i) { return Seq(5001 + std::uint32_t(seg * i)); };
    Instant now{std::chrono::seconds(5)};
    Socket s(config(), 1200);
    Recorder out;
    Segment in = handshake_from_1000(s, a, b, now, out, true);
    ASSERT_EQ(s.state(), State::Established);
    const auto data = pattern(count * seg, 7);
    ASSERT_EQ(s.send(data).value_or(0), data.size());
    std::vector<int> sendings(count, 0);
    std::size_t highest = 0;  // one past the highest segment sent
    const auto dispatch = [&] {
        out.sent.clear();
        s.dispatch(now, out);
        for (const auto& o : out.sent) {
            if (!(o.seq >= at(0) && o.seq < at(count))) continue;
            const std::size_t i = std::size_t(o.seq - at(0)) / seg;
            ++sendings[i];
            highest = std::max(highest, i + 1);
        }
    };
    const auto ack = [&](std::size_t through, std::vector<std::pair<std::size_t, std::size_t>> blocks) {
        in.ack = at(through);
        in.sack_count = 0;
        for (auto [from, to] : blocks) in.sack[in.sack_count++] = {at(from), at(to)};
        s.process(in, now, Seq(0));
    };
    dispatch();
    ASSERT_EQ(highest, 10u) << s.describe(now);
    now += 50ms;
    ack(0, {{1, 4}});
    dispatch();
    ASSERT_EQ(sendings[0], 2) << s.describe(now);
    // The originals reported one by one: new data goes after the resend.
    for (std::size_t k = 5; highest < 13 && k <= 10; ++k) {
        now += 5ms;
        ack(0, {{1, k}});
        dispatch();
    }
    ASSERT_GE(highest, 13u) << s.describe(now);
    now += 5ms;
    ack(0, {{1, 13}});  // three sent after the resend held: it was lost
    ack(13, {});        // and the first sending arrives after all
    dispatch();
    // Everything sent is acknowledged as it goes, until all of it has arrived.
    for (int round = 0; round < 400 && s.send_queue() > 0; ++round) {
        now += 5ms;
        ack(highest, {});
        dispatch();
    }
    EXPECT_EQ(s.send_queue(), 0u) << s.describe(now);
    EXPECT_EQ(sendings[0], 2) << "a resend went again after it was acknowledged";
    EXPECT_EQ(s.timeouts(), 0u) << s.describe(now);
}

}  // namespace
}  // namespace quillmere_net::tcp
