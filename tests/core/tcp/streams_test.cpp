// Stream ids, listeners, the accept queue and wake-up events, between two nodes' streams wired
// back to back in memory.
#include <gtest/gtest.h>

#include "core/tcp/streams.h"

namespace quillmere_net::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t addr_a = 0x0a4d0001;
constexpr std::uint32_t addr_b = 0x0a4d0002;
constexpr std::uint16_t port = 47020;

struct Nodes {
    Instant now{std::chrono::seconds(100)};
    Streams a{addr_a, StreamConfig{}, now, 0x1111};
    Streams b{addr_b, StreamConfig{}, now, 0x2222};
    std::vector<Wakeup> wake_a, wake_b;
    bool carry = true;

    // One engine turn on each node: poll, hand packets across, collect wake-ups.
    void turn() {
        auto from_a = a.poll(now);
        auto from_b = b.poll(now);
        if (carry) {
            for (auto& p : from_a) b.ingest(p, now);
            for (auto& p : from_b) a.ingest(p, now);
        }
        for (auto w : a.take_wakeups()) wake_a.push_back(w);
        for (auto w : b.take_wakeups()) wake_b.push_back(w);
    }
    void run(int turns = 10, std::chrono::milliseconds step = 1ms) {
        for (int i = 0; i < turns; ++i) {
            turn();
            now += step;
        }
    }
};

std::vector<std::uint32_t> masks_of(const std::vector<Wakeup>& w, std::uint64_t id) {
    std::vector<std::uint32_t> m;
    for (const auto& x : w) {
        if (x.id == id) m.push_back(x.mask);
    }
    return m;
}

std::size_t count(const std::vector<std::uint32_t>& masks, std::uint32_t bit) {
    return std::size_t(std::count_if(masks.begin(), masks.end(), [bit](auto m) { return (m & bit) != 0; }));
}

TEST(TcpStreams, ConfigIsClamped) {
    EXPECT_EQ(StreamConfig::clamped(1, 0).buffer, 16384u);
    EXPECT_EQ(StreamConfig::clamped(1, 0).backlog, 1u);
    EXPECT_EQ(StreamConfig::clamped(1u << 30, 100).buffer, 16777216u);
    EXPECT_EQ(StreamConfig::clamped(1u << 30, 100).backlog, 32u);
}

TEST(TcpStreams, ListenKeepsBacklogSocketsWithoutAllocatingBuffers) {
    Nodes n;
    EXPECT_FALSE(n.b.listen(0));
    EXPECT_TRUE(n.b.listen(port));
    const auto sockets = n.b.stack().socket_count();
    EXPECT_EQ(sockets, 2u);
    for (tcp::SocketHandle h = 0; h < 2; ++h) EXPECT_EQ(n.b.stack().socket(h)->allocated(), 0u);
    EXPECT_TRUE(n.b.listen(port));
    EXPECT_EQ(n.b.stack().socket_count(), sockets);
}

TEST(TcpStreams, IncomingAndOutgoingEventsAndData) {
    Nodes n;
    ASSERT_TRUE(n.b.listen(port));
    const auto out = n.a.connect(addr_b, port);
    ASSERT_TRUE(out);
    std::uint8_t buf[100];
    EXPECT_EQ(std::get<std::size_t>(n.a.write(*out, std::vector<std::uint8_t>(10, 1))), 0u);  // not yet open
    n.run();
    // Outgoing: 4|2 exactly once.
    EXPECT_EQ(masks_of(n.wake_a, *out), std::vector<std::uint32_t>{6});
    // Incoming: exactly 4, its port ready, waiting for accept.
    ASSERT_EQ(n.wake_b.size(), 1u);
    const std::uint64_t in = n.wake_b[0].id;
    EXPECT_EQ(n.wake_b[0].mask, 4u);
    EXPECT_EQ(n.b.take_ready_ports(), std::vector<std::uint16_t>{port});
    EXPECT_TRUE(n.b.take_ready_ports().empty());
    const auto accepted = n.b.accept(port);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->first, in);
    EXPECT_EQ(accepted->second, addr_a);
    EXPECT_FALSE(n.b.accept(port));
    EXPECT_EQ(n.b.stack().socket_count(), 3u);  // the listener was replaced

    EXPECT_TRUE(std::holds_alternative<StreamError>(n.b.read(in, buf)));
    EXPECT_EQ(std::get<StreamError>(n.b.read(in, buf)), StreamError::WouldBlock);
    EXPECT_EQ(std::get<std::size_t>(n.a.write(*out, std::vector<std::uint8_t>(50, 7))), 50u);
    n.run();
    auto mb = masks_of(n.wake_b, in);
    EXPECT_EQ(count(mb, event::readable), 1u);
    EXPECT_EQ(count(mb, event::connected), 1u);  // never the 4|2 form later
    EXPECT_EQ(count(masks_of(n.wake_a, *out), event::writable), 2u);  // on connect, then when acked
    EXPECT_EQ(std::get<std::size_t>(n.b.read(in, buf)), 50u);
    EXPECT_EQ(*n.b.state_name(in), std::string("ESTABLISHED"));

    // The remote side finishes: after the data is read, closed (8) once, then reads say Closed,
    // and writing still works in CLOSE-WAIT.
    EXPECT_EQ(std::get<std::size_t>(n.a.write(*out, std::vector<std::uint8_t>(5, 3))), 5u);
    EXPECT_TRUE(n.a.close(*out));
    n.wake_b.clear();
    n.run();
    EXPECT_EQ(count(masks_of(n.wake_b, in), event::closed), 0u);  // data still waiting
    EXPECT_EQ(std::get<std::size_t>(n.b.read(in, buf)), 5u);
    n.run();
    EXPECT_EQ(count(masks_of(n.wake_b, in), event::closed), 1u);
    EXPECT_EQ(std::get<StreamError>(n.b.read(in, buf)), StreamError::Closed);
    EXPECT_EQ(*n.b.state_name(in), std::string("CLOSE-WAIT"));
    EXPECT_EQ(std::get<std::size_t>(n.b.write(in, std::vector<std::uint8_t>(3, 1))), 3u);

    // After close: the id is gone for reads and writes, a second close or abort is refused,
    // and the queues still answer until the entry goes.
    EXPECT_TRUE(n.b.close(in));
    EXPECT_EQ(std::get<StreamError>(n.b.read(in, buf)), StreamError::NotFound);
    EXPECT_EQ(std::get<StreamError>(n.b.write(in, buf)), StreamError::NotFound);
    EXPECT_FALSE(n.b.close(in));
    EXPECT_FALSE(n.b.abort(in));
    EXPECT_TRUE(n.b.send_queue(in));
    EXPECT_EQ(n.b.open_streams(), 0u);
    n.run(20);
    EXPECT_FALSE(n.b.send_queue(in));  // LAST-ACK done: removed
    EXPECT_FALSE(n.a.read(*out, buf).index() == 0);
}

TEST(TcpStreams, AcceptSkipsRemovedEntriesAndAbortRemoteTellsOnlyAcceptedStreams) {
    Nodes n;
    ASSERT_TRUE(n.b.listen(port));
    const auto s1 = n.a.connect(addr_b, port);
    const auto s2 = n.a.connect(addr_b, port);
    ASSERT_TRUE(s1 && s2);
    n.run();
    ASSERT_EQ(n.wake_b.size(), 2u);
    const auto first = n.b.accept(port);
    ASSERT_TRUE(first);
    n.wake_b.clear();
    // B's peer A goes away: the accepted stream hears 8, the pending one is reset silently.
    n.b.abort_remote(addr_a);
    n.turn();
    EXPECT_EQ(n.wake_b, (std::vector<Wakeup>{{first->first, event::closed}}));
    EXPECT_FALSE(n.b.accept(port));
    EXPECT_EQ(n.b.open_streams(), 0u);
    n.run();
    EXPECT_EQ(*n.a.state_name(*s1), std::string("CLOSED"));
    EXPECT_EQ(*n.a.state_name(*s2), std::string("CLOSED"));
    EXPECT_EQ(count(masks_of(n.wake_a, *s1), event::closed), 1u);

    // An id whose entry was removed before accept is consumed without a result.
    const auto s3 = n.a.connect(addr_b, port);
    ASSERT_TRUE(s3);
    n.run();
    const std::uint64_t waiting = n.wake_b.back().id;
    EXPECT_TRUE(n.b.abort(waiting));
    n.run();
    EXPECT_FALSE(n.b.accept(port));
    EXPECT_FALSE(n.b.accept(port));
}

TEST(TcpStreams, UnacceptedConnectionsAreBoundedAndTheRestReset) {
    Nodes n;
    ASSERT_TRUE(n.b.listen(port));
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < Streams::max_pending + 8; ++i) {
        ids.push_back(*n.a.connect(addr_b, port));
        n.run(3);
    }
    n.run(20);
    std::size_t waiting = 0;
    while (n.b.accept(port)) ++waiting;
    EXPECT_EQ(waiting, Streams::max_pending);
    std::size_t refused = 0;
    for (auto id : ids) {
        if (*n.a.state_name(id) == std::string("CLOSED")) ++refused;
    }
    EXPECT_EQ(refused, 8u);
    // The port still takes new connections once the host accepts again.
    const auto late = n.a.connect(addr_b, port);
    n.run();
    EXPECT_EQ(*n.a.state_name(*late), std::string("ESTABLISHED"));
    EXPECT_TRUE(n.b.accept(port));
}

TEST(TcpStreams, SegmentsAreTakenWhenIngestedAndWhatTheyOweGoesWithTheNextPoll) {
    Nodes n;
    ASSERT_TRUE(n.b.listen(port));
    const auto out = n.a.connect(addr_b, port);
    n.run();
    const auto in = n.b.accept(port);
    ASSERT_TRUE(in);
    n.run();
    ASSERT_FALSE(n.b.poll_at(n.now) == n.now);  // quiet

    // Eight full segments: readable as soon as they are ingested, before any poll, and the
    // acknowledgement they owe makes the next poll due at once and goes with it.
    const std::vector<std::uint8_t> bytes(8 * 1160, 0x6b);
    ASSERT_EQ(std::get<std::size_t>(n.a.write(*out, bytes)), bytes.size());
    const auto segments = n.a.poll(n.now);
    ASSERT_GE(segments.size(), 2u);
    for (const auto& p : segments) n.b.ingest(p, n.now);
    EXPECT_EQ(n.b.recv_queue(in->first), bytes.size());
    EXPECT_EQ(n.b.poll_at(n.now), n.now);
    const auto answer = n.b.poll(n.now);
    ASSERT_FALSE(answer.empty());
    for (const auto& p : answer) n.a.ingest(p, n.now);
    EXPECT_EQ(n.a.send_queue(*out), 0u);  // all acknowledged

    // A segment for no socket is answered with a reset by the next poll; junk is dropped.
    const std::vector<std::uint8_t> junk(40, 0x45);
    n.b.ingest(junk, n.now);
    EXPECT_EQ(n.b.stack().dropped_packets(), 1u);
    auto stray = segments.front();
    ASSERT_TRUE(n.a.abort(*out));
    n.run();
    const auto resets = n.b.stack().resets_sent();
    n.b.ingest(stray, n.now);
    EXPECT_EQ(n.b.stack().resets_sent(), resets + 1);
    EXPECT_EQ(n.b.poll_at(n.now), n.now);
    EXPECT_EQ(n.b.poll(n.now).size(), 1u);
}

TEST(TcpStreams, UnknownIdsAndRefusedConnect) {
    Nodes n;
    std::uint8_t buf[4];
    EXPECT_EQ(std::get<StreamError>(n.a.read(99, buf)), StreamError::NotFound);
    EXPECT_EQ(std::get<StreamError>(n.a.write(99, buf)), StreamError::NotFound);
    EXPECT_FALSE(n.a.close(99));
    EXPECT_FALSE(n.a.abort(99));
    EXPECT_FALSE(n.a.remote(99));
    EXPECT_FALSE(n.a.state_name(99));
    EXPECT_FALSE(n.a.connect(addr_b, 0));
    // Nobody listens: the peer's reset ends the stream, which reports closed.
    const auto id = n.a.connect(addr_b, 9);
    ASSERT_TRUE(id);
    n.run();
    EXPECT_EQ(masks_of(n.wake_a, *id), std::vector<std::uint32_t>{event::closed});
    EXPECT_EQ(std::get<StreamError>(n.a.read(*id, buf)), StreamError::Closed);
}

TEST(TcpStreams, LocalPortsWrapAndRunOut) {
    const Instant t{std::chrono::seconds(1)};
    Streams s(addr_a, StreamConfig{}, t, 15999);  // cursor starts at 49152 + 15999 = 65151
    EXPECT_EQ(s.local_port(*s.connect(addr_b, 80)), 65152);
    std::uint64_t last = 0;
    for (int i = 0; i < 383; ++i) last = *s.connect(addr_b, 80);
    EXPECT_EQ(s.local_port(last), 65535);
    EXPECT_EQ(s.local_port(*s.connect(addr_b, 80)), 49152);
    // Every port of the range in use: connect reports nothing, and creates no socket.
    for (int i = 0; i < 16384 - 385; ++i) ASSERT_TRUE(s.connect(addr_b, 80));
    const auto sockets = s.stack().socket_count();
    EXPECT_FALSE(s.connect(addr_b, 80));
    EXPECT_EQ(s.stack().socket_count(), sockets);
}

TEST(TcpStreams, ConnectLongAfterTheLastPollStillGetsItsFullTimeout) {
    Nodes n;
    ASSERT_TRUE(n.b.listen(port));
    n.turn();
    n.now += 100s;  // the engine had nothing to do for a while
    const auto id = n.a.connect(addr_b, port);
    n.run();
    EXPECT_EQ(*n.a.state_name(*id), std::string("ESTABLISHED"));
}

TEST(TcpStreams, StreamAfterStreamKeepsOneStreamsBuffersAndNoMore) {
    // Three streams one after another, then two at once, each carrying a pattern byte for byte;
    // between them each node keeps ring storage of at most one stream's two queues.
    const auto config = StreamConfig::clamped(65536, 2);
    const std::size_t bound = 2 * config.buffer;
    Instant now{std::chrono::seconds(100)};
    Streams a(addr_a, config, now, 0x1111);
    Streams b(addr_b, config, now, 0x2222);
    const auto turn = [&] {
        for (auto& p : a.poll(now)) b.ingest(p, now);
        for (auto& p : b.poll(now)) a.ingest(p, now);
        a.take_wakeups();
        b.take_wakeups();
        now += 1ms;
    };
    const auto byte_at = [](std::size_t i, std::size_t stream) { return static_cast<std::uint8_t>(i * 13 + stream); };
    ASSERT_TRUE(b.listen(port));

    const auto carry = [&](std::size_t streams, std::size_t first) {
        constexpr std::size_t bytes = 200000;
        std::vector<std::uint64_t> out, in;
        // One connection at a time, so each is matched with the one accepted after it.
        for (std::size_t k = 0; k < streams; ++k) {
            out.push_back(*a.connect(addr_b, port));
            for (int i = 0; i < 10 && in.size() == k; ++i) {
                turn();
                if (auto got = b.accept(port)) in.push_back(got->first);
            }
            ASSERT_EQ(in.size(), k + 1);
        }
        std::vector<std::size_t> sent(streams), received(streams);
        std::vector<std::uint8_t> chunk(8192), buf(8192);
        for (int i = 0; i < 2000; ++i) {
            bool done = true;
            for (std::size_t k = 0; k < streams; ++k) {
                const std::size_t n = std::min(chunk.size(), bytes - sent[k]);
                for (std::size_t j = 0; j < n; ++j) chunk[j] = byte_at(sent[k] + j, first + k);
                if (n > 0) {
                    const auto w = a.write(out[k], std::span(chunk).first(n));
                    if (const auto* wrote = std::get_if<std::size_t>(&w)) sent[k] += *wrote;
                }
                for (;;) {
                    auto r = b.read(in[k], buf);
                    const auto* got = std::get_if<std::size_t>(&r);
                    if (got == nullptr || *got == 0) break;
                    for (std::size_t j = 0; j < *got; ++j)
                        ASSERT_EQ(buf[j], byte_at(received[k] + j, first + k)) << "stream " << first + k;
                    received[k] += *got;
                }
                done = done && received[k] == bytes;
            }
            if (done) break;
            turn();
        }
        for (std::size_t k = 0; k < streams; ++k) {
            ASSERT_EQ(received[k], bytes) << "stream " << first + k;
            EXPECT_TRUE(a.close(out[k]));
            EXPECT_TRUE(b.close(in[k]));
        }
        for (int i = 0; i < 50; ++i) turn();
        EXPECT_EQ(a.open_streams(), 0u);
    };

    for (std::size_t k = 0; k < 3; ++k) {
        carry(1, k);
        if (HasFatalFailure()) return;
        EXPECT_GT(a.stack().ring_store_held(), 0u) << "the sender kept nothing";
        EXPECT_GT(b.stack().ring_store_held(), 0u) << "the receiver kept nothing";
    }
    carry(2, 3);
    if (HasFatalFailure()) return;
    EXPECT_LE(a.stack().ring_store_held(), bound);
    EXPECT_LE(b.stack().ring_store_held(), bound);
}

}  // namespace
}  // namespace quillmere_net::stream
