// The receive stage: datagrams taken off the socket and opened on a thread of their own, handed
// to the engine in order. What the engine accepts must not depend on what the stage knew: keys
// it has not seen, keys that changed under it, replays of messages it opened, forgeries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/ip/packet.h"
#include "core/node/net_node.h"
#include "core/node/receive_stage.h"
#include "tests/core/node/numbered_packets.h"

namespace quillmere_net::net {
namespace receive_stage_test {

using namespace std::chrono_literals;
using node::Bytes;
using node::ByteView;
using node::Engine;

config::NodeConfig stage_config(std::uint8_t seed, bool streams) {
    config::NodeConfig c;
    node::Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 13 + 3);
    k[0] = seed;
    c.private_key = keys::NodeKey(k);
    c.listen.address = {127, 0, 0, 1};
    if (streams) c.streams = config::StreamConfig{};
    return c;
}

using node::numbered_packets::flow_of;
using node::numbered_packets::numbered;
using node::numbered_packets::sequence_of;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

bool send_to(int fd, std::uint16_t port, ByteView bytes) {
    const sockaddr_in to = loopback(port);
    return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

// Two engines handshaken by handing each other's datagrams over directly (virtual time).
struct EnginePair {
    Instant now = Instant{} + 1000s;
    std::unique_ptr<Engine> a, b;
    const SocketAddr at_a = SocketAddr::v4({198, 51, 100, 1}, 41000);
    const SocketAddr at_b = SocketAddr::v4({198, 51, 100, 2}, 41000);

    EnginePair() {
        a = std::make_unique<Engine>(stage_config(1, false), now);
        b = std::make_unique<Engine>(stage_config(2, false), now);
        node::PeerConfig pa, pb;
        pa.public_key = b->public_key();
        pa.endpoint = at_b;
        pb.public_key = a->public_key();
        pb.endpoint = at_a;
        a->add_peer(pa, now);
        b->add_peer(pb, now);
        for (int i = 0; i < 200; ++i) {
            now += 10ms;
            for (Engine* e : {a.get(), b.get()})
                if (e->poll_timeout(now) <= now) e->handle_timeout(now);
            exchange();
        }
    }
    // Hands each side's datagrams to the other, wherever they were addressed (b also answers
    // where the stage's datagrams came from).
    void exchange() {
        for (int round = 0; round < 100; ++round) {
            bool any = false;
            for (auto& t : a->take_transmits()) {
                any = true;
                b->handle_datagram(now, at_a, t.bytes);
            }
            for (auto& t : b->take_transmits()) {
                any = true;
                a->handle_datagram(now, at_b, t.bytes);
            }
            if (!any) return;
        }
    }
    ReceiveKeyList keys_of_b() const {
        ReceiveKeyList out;
        b->receive_keys(out);
        return out;
    }
};

}  // namespace receive_stage_test

using namespace receive_stage_test;

// Whatever the stage opened, and under whichever key, the engine delivers exactly what it would
// have delivered had it opened everything itself: messages under keys the stage never saw,
// messages the stage opened with a key that is no longer theirs, and replays of messages the
// stage opened with the right key (the replay window stays the engine's).
TEST(ReceiveStage, TheEngineAcceptsTheSameMessagesWhateverKeysTheStageHad) {
    EnginePair pair;
    ASSERT_EQ(pair.a->path(pair.b->public_key()).kind, node::PathKind::direct);
    std::error_code error;
    auto receiver = Sockets::bind(SocketAddr::v4({127, 0, 0, 1}, 0), error);
    ASSERT_TRUE(receiver) << error.message();
    auto stage = ReceiveStage::create(*receiver, 0, error);
    ASSERT_TRUE(stage) << error.message();
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);

    std::uint64_t seq = 0;
    std::vector<Bytes> sealed_last;
    // Sends `count` numbered packets from a through the stage to b; answers how many the stage
    // opened and how many b delivered (checked in order and as sent).
    auto send_through = [&](std::size_t count, bool again = false) {
        if (!again) {
            sealed_last.clear();
            for (std::size_t i = 0; i < count; ++i)
                pair.a->send_packet(pair.now, numbered(*pair.a, *pair.b, 7001, ++seq));
            for (auto& t : pair.a->take_transmits())
                if (t.bytes[0] == 4) sealed_last.push_back(t.bytes);
        }
        for (const Bytes& d : sealed_last) EXPECT_TRUE(send_to(sender, receiver->local_port(), d));
        std::size_t opened = 0, taken = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (taken < sealed_last.size() && std::chrono::steady_clock::now() < until) {
            pollfd p{stage->ready_fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            while (ReceiveStage::Batch* batch = stage->next()) {
                opened += batch->opened.size();
                pair.b->swap_opened(batch->opened);
                for (const Received& d : batch->datagrams) {
                    pair.b->handle_datagram(pair.now, d.from, d.bytes);
                    ++taken;
                }
                pair.b->finish_open_ahead();
                pair.b->swap_opened(batch->opened);
                stage->give_back(batch);
            }
        }
        EXPECT_EQ(taken, sealed_last.size()) << "the stage lost datagrams";
        std::vector<std::uint64_t> got;
        for (const Bytes& p : pair.b->take_delivered()) {
            const auto s = sequence_of(p);
            EXPECT_TRUE(s.has_value()) << "not what was sent";
            if (s) got.push_back(*s);
        }
        return std::pair(opened, got);
    };
    auto expect_all = [&](const std::vector<std::uint64_t>& got, std::uint64_t first, std::size_t count) {
        std::vector<std::uint64_t> want(count);
        for (std::size_t i = 0; i < count; ++i) want[i] = first + i;
        EXPECT_EQ(got, want);
    };

    // Nothing published: the engine opens everything itself.
    {
        SCOPED_TRACE("no keys");
        auto [opened, got] = send_through(6);
        EXPECT_EQ(opened, 0u);
        expect_all(got, 1, 6);
    }
    // The keys published: the stage opens, the engine delivers.
    const ReceiveKeyList before = pair.keys_of_b();
    ASSERT_FALSE(before.empty());
    stage->publish(before);
    {
        SCOPED_TRACE("keys known");
        auto [opened, got] = send_through(6);
        EXPECT_EQ(opened, 6u);
        expect_all(got, 7, 6);
    }
    // Replays of messages the stage opens with the right key are still turned away.
    {
        SCOPED_TRACE("replayed");
        auto [opened, got] = send_through(6, true);
        EXPECT_EQ(opened, 6u);
        EXPECT_TRUE(got.empty());
    }
    // A fresh session the stage has not been told of: its messages go through, opened in place.
    const std::uint64_t changes = pair.b->receive_keys_changed();
    pair.a->start_handshake(pair.b->public_key(), pair.now);
    pair.exchange();
    ASSERT_GT(pair.b->receive_keys_changed(), changes);
    const ReceiveKeyList after = pair.keys_of_b();
    std::vector<std::uint32_t> fresh;
    for (const auto& [index, key] : after)
        if (std::none_of(before.begin(), before.end(), [&](const auto& e) { return e.first == index; }))
            fresh.push_back(index);
    ASSERT_FALSE(fresh.empty());
    {
        SCOPED_TRACE("fresh session");
        auto [opened, got] = send_through(6);
        EXPECT_EQ(opened, 0u);
        expect_all(got, 13, 6);
    }
    // The stage opens the fresh session's messages with a key that is not theirs (as if the key
    // had changed under it): none of its results is used, every message still goes through.
    ReceiveKeyList wrong;
    for (std::uint32_t index : fresh) wrong.emplace_back(index, before.front().second);
    stage->publish(wrong);
    {
        SCOPED_TRACE("stale key");
        auto [opened, got] = send_through(6);
        EXPECT_EQ(opened, 6u);
        expect_all(got, 19, 6);
    }
    // A forged message opened with the right key is not delivered.
    stage->publish(after);
    pair.a->send_packet(pair.now, numbered(*pair.a, *pair.b, 7001, ++seq));
    auto forged = pair.a->take_transmits();
    ASSERT_EQ(forged.size(), 1u);
    forged.front().bytes.back() ^= 0x20;
    sealed_last = {forged.front().bytes};
    {
        SCOPED_TRACE("forged");
        auto [opened, got] = send_through(1, true);
        EXPECT_EQ(opened, 1u);
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(stage->opened(), 6u + 6u + 6u + 1u);
    ::close(sender);
}

// Two nodes that receive through their stages stream 16 MiB each way on one stream and trade
// numbered packets, all through a relay of the test's that repeats, replays and forges some of
// what it carries, while each side in turn re-keys at every MiB carried. Every stream
// byte arrives as written; every numbered packet delivered is as sent, in order and once.
TEST(ReceiveStage, StreamsBothWaysAndPacketsStayWholeInOrderAndOnceWhileRekeying) {
    std::error_code error;
    auto a = Node::create(stage_config(1, true), error);
    ASSERT_TRUE(a) << error.message();
    auto b = Node::create(stage_config(2, true), error);
    ASSERT_TRUE(b) << error.message();
    ASSERT_TRUE(a->receive_on_own_thread());
    ASSERT_TRUE(b->receive_on_own_thread());
    // Neither offers its own address as a candidate, so the two stay on the relay's path.
    for (Node* n : {a.get(), b.get()}) n->engine().set_local_addresses({}, true, false);

    // The relay: what comes from a's port goes to b's and the other way round.
    const int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(relay, 0);
    const sockaddr_in relay_at = loopback(0);
    ASSERT_EQ(::bind(relay, reinterpret_cast<const sockaddr*>(&relay_at), sizeof relay_at), 0);
    int room = 8 << 20;
    if (::setsockopt(relay, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(relay, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const std::uint16_t relay_port = port_of(relay);
    const std::uint16_t port_a = a->local_port(), port_b = b->local_port();
    for (auto [self, other] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
        node::PeerConfig p;
        p.public_key = other->engine().public_key();
        p.endpoint = SocketAddr::v4({127, 0, 0, 1}, relay_port);
        ASSERT_TRUE(self->add_peer(p));
    }
    std::size_t carried = 0, repeated = 0, replayed = 0, forged = 0;
    std::vector<Bytes> recent;  // transport messages carried lately, for replays
    std::vector<std::uint8_t> buffer(70000);
    auto carry = [&] {
        for (int i = 0; i < 256; ++i) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(relay, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return;
            const std::uint16_t to = ntohs(from.sin_port) == port_a ? port_b : port_a;
            const ByteView d(buffer.data(), static_cast<std::size_t>(n));
            ++carried;
            if (d[0] == 4 && carried % 11 == 0) {
                Bytes copy(d.begin(), d.end());
                copy[copy.size() / 2] ^= 0x01;
                send_to(relay, to, copy);
                ++forged;
            }
            send_to(relay, to, d);
            if (d[0] != 4) continue;
            if (carried % 7 == 0) {
                send_to(relay, to, d);
                ++repeated;
            }
            if (recent.size() >= 64) {
                if (carried % 13 == 0) {
                    send_to(relay, to, recent[carried % recent.size()]);
                    ++replayed;
                }
                recent[carried % recent.size()].assign(d.begin(), d.end());
            } else {
                recent.emplace_back(d.begin(), d.end());
            }
        }
    };
    auto turn = [&] {
        carry();
        EXPECT_FALSE(a->poll(0ns));
        EXPECT_FALSE(b->poll(0ns));
    };
    const node::Key key_a = a->engine().public_key(), key_b = b->engine().public_key();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (a->engine().path(key_b).kind != node::PathKind::direct ||
           b->engine().path(key_a).kind != node::PathKind::direct) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no path through the relay";
        turn();
    }

    constexpr std::uint16_t port = 7100;
    ASSERT_TRUE(b->engine().listen(port));
    auto out = a->engine().connect(Node::clock(), key_b, port);
    ASSERT_TRUE(out);
    std::optional<std::uint64_t> in;
    while (!in) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream was never accepted";
        turn();
        if (auto got = b->engine().accept(Node::clock(), port)) in = got->first;
    }

    constexpr std::size_t total = 16u << 20;
    struct Side {
        Node* node;
        std::uint64_t stream;
        std::size_t written = 0, read = 0;
        std::uint8_t salt;
    };
    Side sides[2] = {{a.get(), *out, 0, 0, 0x11}, {b.get(), *in, 0, 0, 0x77}};
    const auto byte_at = [](std::uint8_t salt, std::size_t i) {
        return static_cast<std::uint8_t>((i * 131 + (i >> 12) + salt) & 0xff);
    };
    std::vector<std::uint8_t> chunk(64 * 1024), got(64 * 1024);
    std::uint64_t numbered_sent = 0, numbered_delivered = 0, last_delivered = 0;
    const std::uint64_t changes_before = a->engine().receive_keys_changed() + b->engine().receive_keys_changed();
    std::size_t next_rekey = 0;
    int rekeys = 0;
    while (sides[0].read < total || sides[1].read < total) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "stalled at " << sides[0].read << " and " << sides[1].read << " bytes";
        for (Side& s : sides) {
            Side& peer = &s == &sides[0] ? sides[1] : sides[0];
            while (s.written < total) {
                const std::size_t n = std::min(chunk.size(), total - s.written);
                for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(s.salt, s.written + i);
                const auto r = s.node->engine().stream_write(Node::clock(), s.stream, ByteView(chunk.data(), n));
                if (!std::holds_alternative<std::size_t>(r) || std::get<std::size_t>(r) == 0) break;
                s.written += std::get<std::size_t>(r);
            }
            s.node->flush();
            for (;;) {
                const auto r = s.node->engine().stream_read(Node::clock(), s.stream, got);
                if (!std::holds_alternative<std::size_t>(r) || std::get<std::size_t>(r) == 0) break;
                const std::size_t n = std::get<std::size_t>(r);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(got[i], byte_at(peer.salt, s.read + i)) << "stream byte " << s.read + i;
                s.read += n;
            }
        }
        if (numbered_sent < 4000) a->send_packet(numbered(a->engine(), b->engine(), 7001, ++numbered_sent));
        for (const Bytes& p : b->engine().take_delivered()) {
            const auto seq = sequence_of(p);
            ASSERT_TRUE(seq.has_value()) << "a delivered packet is not what was sent";
            ASSERT_EQ(flow_of(p), 7001);
            ASSERT_GT(*seq, last_delivered) << "delivered out of order or twice";
            last_delivered = *seq;
            ++numbered_delivered;
        }
        // A re-key at every MiB the two streams carry between them, each side in turn.
        if (sides[0].read + sides[1].read >= next_rekey) {
            next_rekey += 1u << 20;
            Node& by = rekeys % 2 == 0 ? *a : *b;
            by.engine().start_handshake(&by == a.get() ? key_b : key_a, Node::clock());
            by.flush();
            ++rekeys;
        }
        turn();
    }
    std::printf("carried %zu datagrams (%zu repeated, %zu replayed, %zu forged); %d re-keys; %llu of %llu "
                "numbered packets; the stages opened %llu and %llu messages\n",
                carried, repeated, replayed, forged, rekeys, static_cast<unsigned long long>(numbered_delivered),
                static_cast<unsigned long long>(numbered_sent), static_cast<unsigned long long>(a->receiver()->opened()),
                static_cast<unsigned long long>(b->receiver()->opened()));
    EXPECT_GT(rekeys, 2);
    EXPECT_GT(a->engine().receive_keys_changed() + b->engine().receive_keys_changed(), changes_before + 4)
        << "the sessions never changed";
    EXPECT_GT(b->receiver()->opened(), total / 1500) << "b's stage opened little of what came";
    EXPECT_GT(a->receiver()->opened(), total / 1500) << "a's stage opened little of what came";
    EXPECT_GT(repeated + replayed, 0u);
    EXPECT_GT(forged, 0u);
    // Most numbered packets arrive: a few go missing around each forced re-key, with or without
    // the stages (more where a turn takes longer), so this only checks that the flow kept going.
    EXPECT_GE(numbered_delivered * 4, numbered_sent * 3);
    ::close(relay);
}

}  // namespace quillmere_net::net
