// Building the node from the configuration: the port fall-back (scripted and against real
// sockets), one port for both families, the owner's answer and the in-place engine swap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/node/build.h"
#include "core/keys/key_text.h"
#include "tests/daemon/node/fake_node.h"

namespace quillmere_net::daemon {
namespace {

using test::FakeNode;

// Checks how a node gets its port and key, and how a running node takes over a changed
// configuration. The build functions receive a NodeMaker, which turns settings into a node or an
// error; ScriptedMaker decides the outcome per port and records the order of the attempts, while
// make_socket_node binds real sockets. The kind of error steers the search: address_in_use leads
// to the next port, another failure ends it. The answer and reload tests need no maker and work on
// a FakeNode directly.
const keys::NodeKey node_key(Key32{7});
const Ipv4 any{0, 0, 0, 0};

// A maker whose outcome per port the test scripts; it records the ports it was asked for.
struct ScriptedMaker {
    // With split the node is made, but its IPv6 port is one above its IPv4 port, as if the IPv4
    // port were taken for IPv6.
    enum class Outcome { ok, taken, other, split };
    explicit ScriptedMaker(std::function<Outcome(std::uint16_t)> o) : outcome(std::move(o)) {}
    std::function<Outcome(std::uint16_t)> outcome;
    std::vector<std::uint16_t> asked;
    int made = 0;

    // The returned maker points back to this object, so the ScriptedMaker must outlive it.
    NodeMaker maker() {
        return [this](const config::NodeConfig& settings) -> Built {
            const std::uint16_t port = settings.listen.port;
            asked.push_back(port);
            switch (outcome(port)) {
            case Outcome::taken: return {nullptr, {BuildError::Kind::address_in_use, "Address already in use"}};
            case Outcome::other: return {nullptr, {BuildError::Kind::other, "Permission denied"}};
            case Outcome::ok:
            case Outcome::split: break;
            }
            auto node = std::make_unique<FakeNode>();
            ++made;
            // For port 0 the nodes get 50001, 50002 and so on, so the port tells which attempt was
            // kept.
            const std::uint16_t chosen = port == 0 ? static_cast<std::uint16_t>(50000 + made) : port;
            node->v4_socket = json::SocketAddress{false, {}, chosen};
            // The script is asked a second time for the same port here, so its function has to
            // give the same outcome for a port each time.
            node->v6_socket = json::SocketAddress{true, {}, static_cast<std::uint16_t>(
                                                                outcome(port) == Outcome::split ? chosen + 1 : chosen)};
            return {std::move(node), {}};
        };
    }
};

// Both ends are included. The 32-bit counter lets the loop end at 65535, where a 16-bit one would
// wrap to 0 and go on.
std::vector<std::uint16_t> range(std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint16_t> out;
    for (std::uint32_t p = from; p <= to; ++p) out.push_back(static_cast<std::uint16_t>(p));
    return out;
}

TEST(DaemonNodeBuild, FallsBackOverTheNextPortsThenAnyPort) {
    struct Case {
        const char* name;
        std::uint16_t listen;
        bool after;
        std::uint16_t previous;
        std::vector<std::uint16_t> expected;
    };
    // Expected after a rebuild: the configured port once, the previous port 40 times, the other
    // ports up to 47219, and 0 last.
    auto after_previous = std::vector<std::uint16_t>{47200};
    after_previous.insert(after_previous.end(), 40, 47205);
    for (std::uint16_t p : range(47201, 47219)) {
        // The previous port has had its tries already and isn't repeated in the range.
        if (p != 47205) after_previous.push_back(p);
    }
    after_previous.push_back(0);
    auto plain = std::vector<std::uint16_t>{47200};
    for (std::uint16_t p : range(47201, 47219)) plain.push_back(p);
    plain.push_back(0);
    // In the last case the range ends at 65535 instead of wrapping, so six ports are tried before
    // 0.
    const Case cases[] = {
        {"next ports", 47200, false, 47205, plain},
        {"previous port first after a rebuild", 47200, true, 47205, after_previous},
        {"previous port equal to the configured one", 47200, true, 47200, plain},
        {"near the top", 65530, false, 0, {65530, 65531, 65532, 65533, 65534, 65535, 0}},
    };
    for (const Case& c : cases) {
        // With every port taken the search runs to its end and shows the whole order.
        ScriptedMaker script{[](std::uint16_t) { return ScriptedMaker::Outcome::taken; }};
        DaemonConfig config;
        config.listen_port = c.listen;
        std::vector<std::chrono::milliseconds> pauses;
        // The pauses are recorded instead of slept, so the 40 tries take no real time.
        Built b = build_node_with_fallback_after(config, node_key, any, c.after, c.previous, script.maker(),
                                                 [&](std::chrono::milliseconds d) { pauses.push_back(d); });
        EXPECT_FALSE(b.ok()) << c.name;
        EXPECT_EQ(b.error.kind, BuildError::Kind::address_in_use) << c.name;
        EXPECT_EQ(script.asked, c.expected) << c.name;
        // 40 tries have 39 pauses between them. A previous port equal to the configured one gets
        // no repeated tries and so no pauses.
        EXPECT_EQ(pauses.size(), c.after && c.previous != c.listen ? 39u : 0u) << c.name;
    }
}

TEST(DaemonNodeBuild, FallbackStopsAtSuccessOrAnotherFailure) {
    DaemonConfig config;
    ScriptedMaker ok_at_3{[](std::uint16_t p) { return p == 47203 ? ScriptedMaker::Outcome::ok : ScriptedMaker::Outcome::taken; }};
    Built b = build_node_with_fallback(config, node_key, any, 0, ok_at_3.maker());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(listen_port(*b.node), 47203);
    EXPECT_EQ(ok_at_3.asked, (std::vector<std::uint16_t>{47200, 47201, 47202, 47203}));

    // A failure of another kind ends the search at once: 47203 is not asked for.
    ScriptedMaker denied{[](std::uint16_t p) { return p == 47202 ? ScriptedMaker::Outcome::other : ScriptedMaker::Outcome::taken; }};
    b = build_node_with_fallback(config, node_key, any, 0, denied.maker());
    EXPECT_EQ(b.error.text, "Permission denied");
    EXPECT_EQ(denied.asked.back(), 47202);

    // A configured port of 0 never falls back.
    config.listen_port = 0;
    ScriptedMaker taken{[](std::uint16_t) { return ScriptedMaker::Outcome::taken; }};
    b = build_node_with_fallback(config, node_key, any, 0, taken.maker());
    EXPECT_EQ(taken.asked, (std::vector<std::uint16_t>{0}));
}

TEST(DaemonNodeBuild, BothFamiliesShareOnePort) {
    DaemonConfig config;
    ScriptedMaker split{[](std::uint16_t p) { return p == 47200 ? ScriptedMaker::Outcome::split : ScriptedMaker::Outcome::ok; }};
    Built b = build_on_one_port(config, node_key, any, split.maker());
    EXPECT_EQ(b.error.kind, BuildError::Kind::address_in_use);
    EXPECT_EQ(b.error.text, "UDP 47200 is taken for IPv6");
    // ... which the fall-back treats as a taken port.
    split.asked.clear();
    // Port 47200 still splits, so the search drops that node and succeeds on 47201.
    b = build_node_with_fallback(config, node_key, any, 0, split.maker());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(listen_port(*b.node), 47201);

    // A port the system chooses is tried 20 times; the 20th node is kept although it differs.
    config.listen_port = 0;
    ScriptedMaker always_split{[](std::uint16_t) { return ScriptedMaker::Outcome::split; }};
    b = build_on_one_port(config, node_key, any, always_split.maker());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(always_split.made, 20);
    // The 20th node has IPv4 port 50000 + 20 and IPv6 port 50021; listen_port gives the IPv4 one.
    EXPECT_EQ(listen_port(*b.node), 50020);
}

TEST(DaemonNodeBuild, NodeWithoutSocketsOrKey) {
    DaemonConfig config;
    // A FakeNode starts with only an IPv4 socket, so removing that leaves it with none.
    NodeMaker socketless = [](const config::NodeConfig&) -> Built {
        auto n = std::make_unique<FakeNode>();
        n->v4_socket.reset();
        return {std::move(n), {}};
    };
    EXPECT_EQ(build_on_one_port(config, node_key, any, socketless).error.text, "no socket");
    // The missing key is reported rather than the missing socket this maker would lead to.
    EXPECT_EQ(build_node(config, any, socketless).error.text, "no private_key in config");
    config.private_key = std::string(64, '1');
    Built b = build_node(config, any, [](const config::NodeConfig& s) -> Built {
        auto n = std::make_unique<FakeNode>();
        // Copying the private key into the node's public_key() lets the test see which key the
        // settings carried.
        n->key = s.private_key.bytes();
        return {std::move(n), {}};
    });
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(keys::hex(b.node->public_key()), std::string(64, '1'));
}

// Real UDP sockets: the node's IPv4 socket on the address and an IPv6-only socket on [::], on
// the one port the settings name (0: the IPv6 socket follows the port the IPv4 one got).
class SocketNode : public FakeNode {
public:
    // Closes whatever was opened, so a node that got its IPv4 socket but not its IPv6 one frees
    // the port before the next attempt.
    ~SocketNode() override {
        if (fd4 >= 0) ::close(fd4);
        if (fd6 >= 0) ::close(fd6);
    }
    int fd4 = -1, fd6 = -1;
};

// Returns the descriptor, or the negated errno on failure. Port 0 lets the system choose.
int bind_udp(bool v6, std::uint16_t port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc;
    if (v6) {
        // Without IPV6_V6ONLY a socket on [::] may also claim the IPv4 side of the port and clash
        // with the node's own IPv4 socket.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

// Asks the socket itself, since after a bind to port 0 only the system knows the port.
// sockaddr_storage has room for either family.
std::uint16_t bound_port(int fd) {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(s).sin6_port
                                         : reinterpret_cast<sockaddr_in&>(s).sin_port);
}

Built make_socket_node(const config::NodeConfig& settings) {
    auto node = std::make_unique<SocketNode>();
    auto fail = [](int err) {
        // Only EADDRINUSE becomes the kind that makes the fall-back try another port.
        return Built{nullptr, {err == EADDRINUSE ? BuildError::Kind::address_in_use : BuildError::Kind::other,
                               std::error_code(err, std::generic_category()).message()}};
    };
    node->fd4 = bind_udp(false, settings.listen.port);
    if (node->fd4 < 0) return fail(-node->fd4);
    node->v4_socket = json::SocketAddress{false, {}, bound_port(node->fd4)};
    // Uses the port IPv4 really got, not the one in the settings, so that a configured 0 still
    // gives both families one port.
    node->fd6 = bind_udp(true, node->v4_socket->port);
    if (node->fd6 < 0) return fail(-node->fd6);
    node->v6_socket = json::SocketAddress{true, {}, bound_port(node->fd6)};
    return {std::move(node), {}};
}

TEST(DaemonNodeBuild, RealTakenPortMovesToTheNextFreeOne) {
    // The system picks the occupied port, so the test depends on no fixed number. The socket stays
    // open until the build is over.
    const int occupant = bind_udp(false, 0);
    ASSERT_GE(occupant, 0);
    const std::uint16_t taken = bound_port(occupant);
    DaemonConfig config;
    config.listen_port = taken;
    Built b = build_node_with_fallback(config, node_key, any, 0, make_socket_node);
    ::close(occupant);
    ASSERT_TRUE(b.ok()) << b.error.text;
    const std::uint16_t got = listen_port(*b.node);
    EXPECT_NE(got, taken);
    // Above 65515 the 19 following ports don't all fit, and the search may end on a system-chosen
    // port below the taken one; only getting a different port is checked then.
    if (taken < 65535 - 19) {
        EXPECT_GT(got, taken);
        EXPECT_LE(got, taken + 19);
    }
    EXPECT_EQ(b.node->socket_address(true)->port, got);

    // Only the IPv6 side of the next port taken: that port is skipped as well.
    const int v6_occupant = bind_udp(true, 0);
    ASSERT_GE(v6_occupant, 0);
    // Here the IPv4 bind can succeed and the IPv6 bind fails, which must count as a taken port
    // too.
    config.listen_port = bound_port(v6_occupant);
    Built c = build_node_with_fallback(config, node_key, any, 0, make_socket_node);
    ::close(v6_occupant);
    ASSERT_TRUE(c.ok()) << c.error.text;
    EXPECT_NE(listen_port(*c.node), config.listen_port);
}

TEST(DaemonNodeAnswer, GivesOnlyANewerAnswer) {
    DaemonConfig config;
    FakeNode node;
    give_answer(config, node, std::nullopt);
    EXPECT_FALSE(node.answer);
    EXPECT_TRUE(node.told.empty());

    give_answer(config, node, service::Answer{true, 100});
    EXPECT_EQ(node.answer, (service::Answer{true, 100}));
    EXPECT_EQ(node.told.size(), 1u);
    give_answer(config, node, service::Answer{true, 100});  // not newer
    EXPECT_EQ(node.told.size(), 1u);
    // At equal times a refusal beats a consent, and the consent given again below doesn't win
    // back.
    config.service = service::Answer{false, 100};  // same time, refuses: newer
    give_answer(config, node, std::nullopt);
    EXPECT_EQ(node.answer, (service::Answer{false, 100}));
    give_answer(config, node, service::Answer{true, 100});
    EXPECT_EQ(node.answer, (service::Answer{false, 100}));
    EXPECT_EQ(node.told.size(), 2u);
}

TEST(DaemonNodeReload, SwapsTheEngineOnTheSamePort) {
    DaemonConfig config;
    PeerEntry a;
    a.name = "a";
    a.public_key = std::string(64, 'a');
    config.peers = {a};
    FakeNode node;
    node.v4_socket = json::SocketAddress{false, {}, 47200};
    Key32 peer{};
    peer[0] = 0xaa;
    // replace_engine hands these checks out, and the reload must start them again on the new
    // engine with the same number.
    node.fresh_checks_under_way = {{peer, 3}};
    ASSERT_TRUE(reload_node(config, node, node_key));
    ASSERT_EQ(node.engine_listens.size(), 1u);
    EXPECT_EQ(node.engine_listens[0].port, 47200);
    EXPECT_EQ(node.peers.size(), 1u);
    EXPECT_EQ(node.fresh_checks_resumed, (std::vector<std::pair<Key32, std::uint32_t>>{{peer, 3}}));

    // The refusal comes before the engine is touched: engine_listens still has one entry.
    config.listen_port = 47300;  // another fixed port needs a new node
    EXPECT_FALSE(reload_node(config, node, node_key));
    EXPECT_EQ(node.engine_listens.size(), 1u);
    // A configured 0 accepts whatever port the node already has.
    config.listen_port = 0;
    EXPECT_TRUE(reload_node(config, node, node_key));

    // The IPv4 socket exists but its address can't be read, so the reload gives up. Once that
    // socket is gone, the IPv6 address is used instead.
    node.v4_unreadable = true;
    EXPECT_FALSE(reload_node(config, node, node_key));
    node.v4_socket.reset();
    node.v6_socket = json::SocketAddress{true, {}, 47200};
    EXPECT_TRUE(reload_node(config, node, node_key));
    EXPECT_TRUE(node.engine_listens.back().v6);
}

}  // namespace
}  // namespace quillmere_net::daemon
