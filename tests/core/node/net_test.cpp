// The node's sockets and side ports, and the run time's thread and wake rules, on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "core/node/runtime.h"
#include "core/wg/cookie.h"
#include "core/wg/messages.h"

namespace quillmere_net::net {
namespace net_test {

// Two of a node's sockets on loopback: datagrams go from `sender` to `to`, which `receiver` has.
struct LoopbackPair {
    std::error_code error;
    std::optional<Sockets> sender = Sockets::bind(SocketAddr::v4({127, 0, 0, 1}, 0), error);
    std::optional<Sockets> receiver = Sockets::bind(SocketAddr::v4({127, 0, 0, 1}, 0), error);
    SocketAddr to = SocketAddr::v4({127, 0, 0, 1}, receiver ? receiver->local_port() : 0);
};

// Takes every waiting datagram off `fd` into `got`, joined runs cut back into their datagrams.
// Returns whether any came joined; `fewest` (when given) is lowered to the fewest datagrams a
// receive asked for along the way.
bool receive_all(ReceiveBatch& batch, int fd, std::vector<std::vector<std::uint8_t>>& got,
                 std::size_t* fewest = nullptr) {
    bool joined = false;
    for (int n; (n = batch.receive(fd)) > 0;) {
        for (int i = 0; i < n; ++i) {
            const auto bytes = batch.datagram(static_cast<std::size_t>(i));
            const std::size_t step = batch.segment_size(static_cast<std::size_t>(i));
            if (step != 0) joined = true;
            for (std::size_t at = 0; at < bytes.size(); at += step ? step : bytes.size()) {
                const auto piece = bytes.subspan(at, std::min(step ? step : bytes.size(), bytes.size() - at));
                got.emplace_back(piece.begin(), piece.end());
            }
        }
        if (fewest != nullptr) *fewest = std::min(*fewest, batch.asking());
    }
    return joined;
}

}  // namespace net_test

namespace {

// The node's port on the IPv4 loopback, for datagrams the tests send it.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

using namespace std::chrono_literals;

config::NodeConfig config_with(std::uint8_t seed) {
    config::NodeConfig c;
    node::Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 31 + 7);
    c.private_key = keys::NodeKey(k);
    return c;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(EngineNetSockets, BindingRules) {
    std::error_code error;
    auto any = Sockets::bind(SocketAddr::v4({0, 0, 0, 0}, 0), error);
    ASSERT_TRUE(any) << error.message();
    EXPECT_GE(any->ipv4(), 0);
    EXPECT_NE(any->local_port(), 0);
    EXPECT_FALSE(any->off_wanted_port());  // port 0 wanted: never off

    auto specific = Sockets::bind(SocketAddr::v4({127, 0, 0, 1}, 0), error);
    ASSERT_TRUE(specific);
    EXPECT_LT(specific->ipv6(), 0);
    auto host = specific->host_addresses();
    EXPECT_TRUE(host.ipv4_usable);
    EXPECT_FALSE(host.ipv6_usable);
    ASSERT_EQ(host.addresses.size(), 1u);
    EXPECT_EQ(host.addresses[0], SocketAddr::v4({127, 0, 0, 1}, specific->local_port()));

    // A wanted port that another socket holds: bind fails, a rebind lands elsewhere and is off.
    std::uint16_t held = any->local_port();
    EXPECT_FALSE(Sockets::bind(SocketAddr::v4({0, 0, 0, 0}, held), error));
    auto other = Sockets::bind(SocketAddr::v4({0, 0, 0, 0}, 0), error);
    ASSERT_TRUE(other);
    any->close();
    auto mover = Sockets::bind(SocketAddr::v4({0, 0, 0, 0}, held), error);
    ASSERT_TRUE(mover);
    // Take the port away while the node is off it, then free it and reclaim it.
    mover->close();
    auto squatter = Sockets::bind(SocketAddr::v4({0, 0, 0, 0}, held), error);
    ASSERT_TRUE(squatter);
    EXPECT_FALSE(mover->rebind(false));
    EXPECT_NE(mover->local_port(), held);
    EXPECT_TRUE(mover->off_wanted_port());
    EXPECT_FALSE(mover->reclaim_port());
    squatter->close();
    EXPECT_TRUE(mover->reclaim_port());
    EXPECT_EQ(mover->local_port(), held);
    EXPECT_FALSE(mover->off_wanted_port());
}

// Several datagrams per system call both ways: order kept, a failing one dropped alone, and a
// destination of a family without a socket skipped.
TEST(EngineNetSockets, BatchedSendAndReceive) {
    net_test::LoopbackPair pair;
    ASSERT_TRUE(pair.sender && pair.receiver) << pair.error.message();
    auto& sender = pair.sender;
    auto& receiver = pair.receiver;
    const SocketAddr to = pair.to;
    const SocketAddr nowhere6 = SocketAddr::v6_of({}, 9);
    const std::vector<std::uint8_t> first(40, 1), too_big(70000, 2), last(1300, 3);
    const std::vector<Outgoing> out = {{&to, first}, {&nowhere6, first}, {&to, too_big}, {&to, last}};
    EXPECT_EQ(sender->send_many(out), 2u);

    ReceiveBatch batch(4, 2048);
    ASSERT_EQ(batch.receive(receiver->ipv4()), 2);
    EXPECT_TRUE(std::ranges::equal(batch.datagram(0), first));
    EXPECT_TRUE(std::ranges::equal(batch.datagram(1), last));
    auto from = SocketAddr::from_sockaddr(batch.from(1));
    ASSERT_TRUE(from);
    EXPECT_EQ(from->port, sender->local_port());
    EXPECT_EQ(batch.receive(receiver->ipv4()), -1);  // nothing more waiting
    EXPECT_EQ(errno, EAGAIN);
}

// A run of same-sized datagrams to one destination leaves as one segmented send: a plain socket
// still receives each datagram on its own, and a node's socket, which takes joined runs, cuts
// them back into the same datagrams in the same order.
TEST(EngineNetSockets, SegmentedRunsArriveAsTheSameDatagrams) {
    net_test::LoopbackPair pair;
    ASSERT_TRUE(pair.sender && pair.receiver) << pair.error.message();
    auto& sender = pair.sender;
    auto& receiver = pair.receiver;
    const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(plain, reinterpret_cast<sockaddr*>(&sa), &len);
    const SocketAddr to_node = SocketAddr::v4({127, 0, 0, 1}, receiver->local_port());
    const SocketAddr to_plain = SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port));

    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 20; ++i) sent.emplace_back(i == 19 ? 500 : 1200, static_cast<std::uint8_t>(i));
    sent.emplace_back(1200, 0xee);  // after the shorter one: a new run
    for (const SocketAddr* to : {&to_node, &to_plain}) {
        std::vector<Outgoing> out;
        for (const auto& d : sent) out.push_back({to, d});
        EXPECT_EQ(sender->send_many(out), sent.size());
    }

    std::vector<std::vector<std::uint8_t>> got;
    ReceiveBatch batch;  // a node's own: its slots lie in huge pages
    net_test::receive_all(batch, receiver->ipv4(), got);
    EXPECT_EQ(got, sent);

    std::vector<std::vector<std::uint8_t>> plain_got;
    std::uint8_t buffer[65536];
    for (ssize_t n; (n = ::recv(plain, buffer, sizeof buffer, 0)) >= 0;) plain_got.emplace_back(buffer, buffer + n);
    EXPECT_EQ(plain_got, sent);
    ::close(plain);
}

// With a byte budget, while the kernel hands over joined runs a receive asks for only as many
// as keep one call's bytes near the budget (so they are still cached when handled); single
// datagrams bring the full count back. Without one it always asks for every slot. Nothing is
// lost or reordered on the way.
TEST(EngineNetSockets, ReceiveAsksForFewerWhileRunsArriveJoined) {
    net_test::LoopbackPair pair;
    ASSERT_TRUE(pair.sender && pair.receiver) << pair.error.message();

    // 24 runs of 53 datagrams of 1200 bytes (each run about 62 KiB), then 40 lone ones of
    // sizes that cannot be joined.
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 24 * 53; ++i) sent.emplace_back(1200, static_cast<std::uint8_t>(i * 7));
    for (int i = 0; i < 40; ++i) sent.emplace_back(100 + 40 - i, static_cast<std::uint8_t>(i));
    std::vector<Outgoing> out;
    for (const auto& d : sent) out.push_back({&pair.to, d});

    constexpr std::size_t budget = 256 * 1024;
    for (const std::size_t set : {budget, std::size_t(0)}) {
        ASSERT_EQ(pair.sender->send_many(out), sent.size());
        ReceiveBatch batch(32, 65535);
        batch.set_byte_budget(set);
        // Before any receive, a budget counts every datagram as filling its slot: a first receive
        // that finds a window waiting takes no more than the budget of it.
        EXPECT_EQ(batch.asking(), set == 0 ? 32u : budget / 65535);
        std::vector<std::vector<std::uint8_t>> got;
        std::size_t fewest = batch.asking();
        const bool joined = net_test::receive_all(batch, pair.receiver->ipv4(), got, &fewest);
        EXPECT_EQ(got, sent);
        if (set == 0) EXPECT_EQ(fewest, 32u);
        else if (joined) EXPECT_LE(fewest, budget / (53 * 1200));
        else std::printf("the kernel did not join runs here: only the order and count were checked\n");
        EXPECT_EQ(batch.asking(), 32u);  // the lone datagrams came last
    }
}

// The kernel filter of blocked senders, on real sockets: a blocked sender's initiations and
// responses never arrive, its other datagrams (transport data, probes, cookie replies) do, and
// every other sender's arrive whole. Lists of several
// senders, with the blocked one first, in the middle and last, check the filter's jumps.
TEST(EngineNetSockets, BlockedSendersHandshakesAreDroppedByTheKernel) {
    struct Case {
        const char* what;
        bool v6;
        std::size_t listed, at;  // how many senders the list holds, and where the sender is in it
    };
    const Case cases[] = {
        {"IPv4, alone", false, 1, 0},          {"IPv4, first of five", false, 5, 0},
        {"IPv4, middle of five", false, 5, 2}, {"IPv4, last of 48", false, 48, 47},
        {"IPv6 /64, alone", true, 1, 0},       {"IPv6 /64, middle of three", true, 3, 1},
        {"IPv6 /64, last of 48", true, 48, 47}, {"not listed", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code error;
        auto receiver = Sockets::bind(c.v6 ? SocketAddr::v6_of({}, 0) : SocketAddr::v4({127, 0, 0, 1}, 0), error);
        ASSERT_TRUE(receiver) << error.message();
        HandshakeBlock block;
        for (std::size_t i = 0; i < c.listed; ++i) {
            if (c.v6) {
                std::array<std::uint8_t, 8> prefix{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, std::uint8_t(i + 1)};
                if (i == c.at) prefix = {};  // ::1 lies in ::/64
                block.v6.push_back(prefix);
            } else {
                block.v4.push_back({127, 0, 1, std::uint8_t(i + 1)});
                if (i == c.at) block.v4.back() = {127, 0, 0, 2};
            }
        }
        receiver->block_handshakes(block);
        const int family = c.v6 ? AF_INET6 : AF_INET;
        const auto send_from = [&](const char* address, std::uint8_t type, std::size_t size) {
            const SocketAddr from = c.v6 ? SocketAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)
                                         : SocketAddr::v4({127, 0, 0, std::uint8_t(address[0] - '0')}, 0);
            const int fd = ::socket(family, SOCK_DGRAM, 0);
            sockaddr_storage ss{};
            auto len = from.to_sockaddr(ss);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0);
            const SocketAddr to = c.v6 ? SocketAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                                           receiver->ipv6_port().value_or(0))
                                       : SocketAddr::v4({127, 0, 0, 1}, receiver->local_port());
            len = to.to_sockaddr(ss);
            std::vector<std::uint8_t> m(size, 0);
            m[0] = type;
            EXPECT_EQ(::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)),
                      static_cast<ssize_t>(size));
            ::close(fd);
        };
        // "2" is the blocked sender (::1 for IPv6), "3" another one (IPv4 only).
        send_from("2", 1, wg::initiation_size);
        send_from("2", 2, wg::response_size);
        send_from("2", 4, 64);
        send_from("2", 0xF5, 57);
        send_from("2", 3, 5);
        if (!c.v6) send_from("3", 1, wg::initiation_size);
        ReceiveBatch batch;
        std::vector<std::vector<std::uint8_t>> got;
        net_test::receive_all(batch, c.v6 ? receiver->ipv6() : receiver->ipv4(), got);
        std::vector<std::pair<std::uint8_t, std::size_t>> arrived;
        for (const auto& d : got) arrived.emplace_back(d[0], d.size());
        std::vector<std::pair<std::uint8_t, std::size_t>> expected;
        if (c.listed == 0) expected = {{1, wg::initiation_size}, {2, wg::response_size}};
        expected.insert(expected.end(), {{4, 64}, {0xF5, 57}, {3, 5}});
        if (!c.v6) expected.emplace_back(1, wg::initiation_size);
        EXPECT_EQ(arrived, expected);
    }
}

TEST(EngineNetNode, SidePortsOpenOnDemandAndAreCappedAtEight) {
    std::error_code error;
    auto node = Node::create(config_with(1), error);
    ASSERT_TRUE(node) << error.message();
    // A receiver for the datagrams sent from side ports.
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len);
    auto to = SocketAddr::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
    for (std::uint32_t n = 1; n <= 9; ++n) node->engine().out_via(to, std::vector<std::uint8_t>{1}, n);
    node->flush();
    EXPECT_EQ(node->side_ports().size(), 8u);
    int received = 0;
    std::uint8_t buf[16];
    while (::recv(sink, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
    EXPECT_EQ(received, 9);
    ::close(sink);
    EXPECT_GE(node->fds().size(), 1u + 8);
    EXPECT_LE(node->fds().size(), 18u);  // two main sockets and two per side port at most
}

// Sends a handshake initiation numbered `serial` with a right mac1 for `mac1_key` and nothing
// else of worth (its keys are zeros): the engine takes it as far as its Diffie-Hellman. True
// when it left whole.
bool send_initiation(int sender, const sockaddr_in& to, const wg::Key32& mac1_key, std::uint32_t serial) {
    std::vector<std::uint8_t> m(wg::initiation_size, 0);
    m[0] = 1;
    std::memcpy(m.data() + 8, &serial, sizeof serial);
    const auto mac1 = wg::compute_mac1(mac1_key, m);
    std::copy(mac1.begin(), mac1.end(), m.begin() + 116);
    return ::sendto(sender, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
}

TEST(EngineNetNode, ATurnTakesAtMostItsShareOfHandshakes) {
    std::error_code error;
    auto node = Node::create(config_with(1), error);
    ASSERT_TRUE(node) << error.message();
    // Initiations with a right mac1 from one address, more than a turn takes: the address's
    // budget lets a few through, the turn's share is looked at, and the surplus is dropped
    // rather than carried into the next turn.
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const sockaddr_in to = loopback(node->local_port());
    const auto mac1_key = wg::PeerKeys::from_public(node->engine().public_key()).mac1_key;
    int sent = 0;
    for (std::uint32_t i = 0; i < 600; ++i) {
        sent += send_initiation(sender, to, mac1_key, i);
    }
    ::close(sender);
    ASSERT_EQ(sent, 600);
    node->process();
    const auto limited = node->engine().handshakes_limited();
    EXPECT_GT(limited, 0u);
    EXPECT_LE(limited, Node::max_handshakes_per_turn - wg::HandshakeLimiter::burst);
    node->process();
    EXPECT_EQ(node->engine().handshakes_limited(), limited);
}

// A node with streams ends its turn once a socket has handed over about a quarter of a stream's
// window, leaving the rest for the next turn (its ACKs and the host's reads go between); a tunnel
// takes all that waits in one turn.
// An address that keeps sending initiations hundreds past its budget is left to the kernel to
// drop: once the engine has listed it, its next flood never reaches the engine, while another
// address's initiations still do.
TEST(EngineNetNode, AFloodingAddressIsLeftToTheKernelToDrop) {
    // A flood past the address's budget, and a flood with a wrong mac1 (which spends no budget).
    for (const bool right_mac1 : {true, false}) {
        SCOPED_TRACE(right_mac1 ? "right mac1" : "wrong mac1");
        std::error_code error;
        auto node = Node::create(config_with(1), error);
        ASSERT_TRUE(node) << error.message();
        const sockaddr_in to = loopback(node->local_port());
        const auto mac1_key = wg::PeerKeys::from_public(node->engine().public_key()).mac1_key;
        auto flood_key = mac1_key;
        if (!right_mac1) flood_key[0] ^= 1;
        const auto sender_at = [](std::uint32_t address) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            int big = 4 << 20;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(address);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            return fd;
        };
        const int flooder = sender_at(INADDR_LOOPBACK + 1), other = sender_at(INADDR_LOOPBACK + 2);
        std::uint32_t serial = 0;
        const auto flood = [&](int fd, const wg::Key32& key, int count) {
            for (int i = 0; i < count; ++i) ASSERT_TRUE(send_initiation(fd, to, key, ++serial));
        };
        // Turns of nearly the 256 handshake messages a turn takes, until the address is listed.
        for (int turn = 0; turn < 8 && node->engine().blocked_senders().empty(); ++turn) {
            flood(flooder, flood_key, 250);
            node->process();
        }
        ASSERT_EQ(node->engine().blocked_senders().size(), 1u);
        EXPECT_EQ(node->engine().blocked_senders()[0].address, SocketAddr::v4({127, 0, 0, 2}, 0));
        const auto limited = node->engine().handshakes_limited();
        const auto opened = node->engine().initiations_opened();
        flood(flooder, mac1_key, 200);
        flood(other, mac1_key, 3);
        node->process();
        EXPECT_EQ(node->engine().handshakes_limited(), limited);
        EXPECT_EQ(node->engine().initiations_opened(), opened + 3);
        ::close(flooder);
        ::close(other);
    }
}

TEST(EngineNetNode, ANodeWithStreamsTakesABoundedShareOfItsSocketInATurn) {
    struct Case {
        bool streams;
        std::size_t fewest_turns, most_turns;
    } cases[] = {{false, 1, 1}, {true, 2, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streams ? "streams" : "tunnel");
        std::error_code error;
        auto cfg = config_with(2);
        if (c.streams) cfg.streams = config::StreamConfig{};
        auto node = Node::create(cfg, error);
        ASSERT_TRUE(node) << error.message();
        const int fd = node->fds().front();
        int room = 8 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        // Transport messages for no session: each is taken and dropped. One first, so that the
        // receives are sized to such messages; then 1.2 MB.
        int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in to = loopback(node->local_port());
        std::vector<std::uint8_t> junk(60000, 0x5a);
        junk[0] = 4;
        junk[1] = junk[2] = junk[3] = 0;
        const auto send_junk = [&](int count) {
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(::sendto(sender, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                          static_cast<ssize_t>(junk.size()));
        };
        send_junk(1);
        ASSERT_FALSE(node->process());
        ASSERT_FALSE(readable(fd));
        send_junk(20);
        ::close(sender);
        ASSERT_TRUE(readable(fd));
        std::size_t turns = 0;
        while (readable(fd) && turns < 100) {
            ASSERT_FALSE(node->process());
            ++turns;
        }
        EXPECT_FALSE(readable(fd));
        EXPECT_GE(turns, c.fewest_turns);
        EXPECT_LE(turns, c.most_turns);
    }
}

TEST(EngineNetNode, InitiationsHeldToTheEndOfATurnAreStillHandledInIt) {
    std::error_code error;
    auto node = Node::create(config_with(1), error);
    ASSERT_TRUE(node) << error.message();
    // Forty initiations with a right mac1, each from its own loopback address so no address's
    // budget stops one: past the first few, the turn holds them until its transport data has
    // been handled, and then opens every one of them, in the same turn.
    const sockaddr_in to = loopback(node->local_port());
    const auto mac1_key = wg::PeerKeys::from_public(node->engine().public_key()).mac1_key;
    constexpr std::uint32_t senders = 40;
    static_assert(senders > Node::initiations_in_place);
    int sent = 0;
    for (std::uint32_t i = 0; i < senders; ++i) {
        int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + i);
        ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        sent += send_initiation(sender, to, mac1_key, i);
        ::close(sender);
    }
    ASSERT_EQ(sent, static_cast<int>(senders));
    node->process();
    EXPECT_EQ(node->engine().initiations_opened(), senders);
    EXPECT_EQ(node->engine().handshakes_limited(), 0u);
    node->process();
    EXPECT_EQ(node->engine().initiations_opened(), senders);
}

TEST(EngineNetRuntime, StartTwiceStopFromCallbackAndQuietPrefixes) {
    std::error_code error;
    auto runtime = Runtime::create(config_with(2), {}, error);
    ASSERT_TRUE(runtime) << error.message();
    // Same prefix twice: the second changes nothing and writes no wake byte.
    auto prefix = *candidates::parse_ip("64:ff9b:1::");
    runtime->set_nat64_prefix(prefix.ip);
    runtime->shared()->waker->drain();
    runtime->set_nat64_prefix(prefix.ip);
    EXPECT_FALSE(readable(runtime->shared()->waker->reader()));
    runtime->network_changed(std::nullopt);  // keeps the stored prefix
    {
        auto guard = runtime->lock();
        EXPECT_TRUE(runtime->inner().node->engine().nat64_prefix());
    }

    struct Ctx {
        Runtime* runtime;
        std::atomic<bool> stopped{false};
    } ctx{runtime.get()};
    auto on_event = [](void* c, const char*) {
        auto* ctx = static_cast<Ctx*>(c);
        if (ctx->stopped.exchange(true)) return;
        ctx->runtime->stop();  // must return at once on the engine thread
    };
    EXPECT_TRUE(runtime->start());
    EXPECT_TRUE(runtime->start());
    {
        auto guard = runtime->lock();
        runtime->inner().event_callback =
            std::make_shared<Callback<EventFn>>(Callback<EventFn>{on_event, &ctx});
        runtime->inner().node->engine().emit(node::Event{});
    }
    runtime->wake();
    // Generous bounds: on a loaded machine the engine thread may wait long to be scheduled.
    auto wait_until = [](auto done) {
        auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    };
    wait_until([&] { return ctx.stopped.load(); });
    EXPECT_TRUE(ctx.stopped);
    wait_until([&] { return !runtime->is_running(); });
    EXPECT_FALSE(runtime->is_running());
    EXPECT_TRUE(runtime->start());  // a new thread after the stop
    runtime->stop();
}

// A stop and a start from the engine's own callback: the stopped thread ends once the callback
// returns, and only the new one turns the engine.
TEST(EngineNetRuntime, AStartAfterAStopFromTheCallbackLeavesOneEngineThread) {
    std::error_code error;
    auto runtime = Runtime::create(config_with(2), {}, error);
    ASSERT_TRUE(runtime) << error.message();
    const auto engineThreads = [] {
        int n = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::FILE* f = std::fopen((task.path() / "comm").c_str(), "r");
            if (!f) continue;
            char name[32] = {};
            if (std::fgets(name, sizeof name, f) && std::string_view(name).starts_with("quillmere-net")) ++n;
            std::fclose(f);
        }
        return n;
    };
    struct Ctx {
        Runtime* runtime;
        std::atomic<bool> restarted{false};
    } ctx{runtime.get()};
    auto on_event = [](void* c, const char*) {
        auto* ctx = static_cast<Ctx*>(c);
        if (ctx->restarted.exchange(true)) return;
        ctx->runtime->stop();
        ctx->runtime->start();
    };
    ASSERT_TRUE(runtime->start());
    {
        auto guard = runtime->lock();
        runtime->inner().event_callback = std::make_shared<Callback<EventFn>>(Callback<EventFn>{on_event, &ctx});
        runtime->inner().node->engine().emit(node::Event{});
    }
    runtime->wake();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ctx.restarted && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ctx.restarted);
    int threads = engineThreads();
    for (int i = 0; i < 400 && threads != 1; ++i) {
        std::this_thread::sleep_for(5ms);
        threads = engineThreads();
    }
    EXPECT_EQ(threads, 1) << "the stopped engine thread kept turning beside the new one";
    EXPECT_TRUE(runtime->is_running());
    runtime->stop();
}

TEST(EngineNetResolve, OneAddressPerFamilyAndNameWithoutRepeats) {
    auto got = resolve({"127.0.0.1:3478", "127.0.0.1:3478", "[::1]:19302", "no port", "127.0.0.1:3479"});
    EXPECT_EQ(got, (std::vector<SocketAddr>{SocketAddr::v4({127, 0, 0, 1}, 3478),
                                            SocketAddr::v6_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19302),
                                            SocketAddr::v4({127, 0, 0, 1}, 3479)}));
}

}  // namespace
}  // namespace quillmere_net::net
