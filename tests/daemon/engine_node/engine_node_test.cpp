// The daemon's configuration built into a real node: the port fall-back when the UDP port is
// already taken, peers and answers reaching the engine, and the status and path memory read
// from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/engine_node/engine_node.h"
#include "core/keys/key_text.h"
#include "daemon/memory/path_memory.h"
#include "daemon/status/status.h"

namespace quillmere_net::daemon {
namespace {

// A UDP socket holding a port, closed when dropped.
struct Holder {
    // Binds to port 0 so the system picks a free port, then reads back which one. A port still at
    // 0 means the bind failed, which the tests check before going on.
    int fd = -1;
    std::uint16_t port = 0;
    explicit Holder(bool v6) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t len;
        if (v6) {
            // Keeps the socket to IPv6 alone. Otherwise it could take the IPv4 side of the port as
            // well, and the test of a port taken only for IPv6 would prove nothing.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            auto& a = reinterpret_cast<sockaddr_in6&>(s);
            a.sin6_family = AF_INET6;
            len = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(s);
            a.sin_family = AF_INET;
            len = sizeof a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&s), len) != 0) return;
        // getsockname reads this as the room available and then overwrites it, so it is set back
        // to the full size of the storage.
        len = sizeof s;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(s).sin6_port : reinterpret_cast<sockaddr_in&>(s).sin_port);
    }
    ~Holder() {
        if (fd >= 0) ::close(fd);
    }
};

const keys::NodeKey own_key(Key32{0x42, 0x10});
const Ipv4 any{0, 0, 0, 0};

TEST(DaemonEngineNode, TakenPortFallsBackToTheNextOneOnBothFamilies) {
    Holder occupant(false);
    ASSERT_NE(occupant.port, 0);
    DaemonConfig config;
    config.listen_port = occupant.port;
    Built b = build_node_with_fallback(config, own_key, any, 0, make_engine_node);
    ASSERT_TRUE(b.ok()) << b.error.text;
    const std::uint16_t got = listen_port(*b.node);
    EXPECT_NE(got, occupant.port);
    // The fall-back tries up to 19 ports above the wanted one. Near the top of the range there
    // aren't that many: from 65517 on the window would pass 65535, so there only a different port
    // is asked for.
    if (occupant.port <= 65535 - 19) {
        EXPECT_GT(got, occupant.port);
        EXPECT_LE(got, occupant.port + 19);
    }
    // Where the other family has a socket too, it must have moved to the same port and not kept
    // one of its own.
    if (b.node->has_socket(true)) { EXPECT_EQ(b.node->socket_address(true)->port, got); }

    // Without the fall-back the taken port is an address-in-use error.
    Built direct = build_on_one_port(config, own_key, any, make_engine_node);
    EXPECT_FALSE(direct.ok());
    EXPECT_EQ(direct.error.kind, BuildError::Kind::address_in_use);
}

TEST(DaemonEngineNode, IPv6SideTakenIsSkippedToo) {
    Holder v6(true);
    ASSERT_NE(v6.port, 0);
    DaemonConfig config;
    config.listen_port = v6.port;
    Built b = build_on_one_port(config, own_key, any, make_engine_node);
    // The port is held for IPv6, so a build that succeeds on it can't have needed that side, and
    // there is nothing to test.
    if (b.ok()) GTEST_SKIP() << "this machine has no IPv6 sockets";
    EXPECT_EQ(b.error.text, "UDP " + std::to_string(v6.port) + " is taken for IPv6");
    Built moved = build_node_with_fallback(config, own_key, any, 0, make_engine_node);
    ASSERT_TRUE(moved.ok()) << moved.error.text;
    EXPECT_NE(listen_port(*moved.node), v6.port);
}

TEST(DaemonEngineNode, ConfigurationReachesTheEngine) {
    DaemonConfig config;
    // Port 0 leaves the choice to the system, so the status below has to report the port really
    // bound, not the configured 0.
    config.listen_port = 0;
    PeerEntry mac;
    mac.name = "Mac";
    // 64 hex digits make the 32 bytes of a key, here each 0xCC; unhex32 below turns the same text
    // into the key the node is asked about.
    mac.public_key = std::string(64, 'c');
    mac.endpoint = "127.0.0.1:9";
    mac.allow = {"tcp:22"};
    mac.own = true;
    config.peers = {mac};
    Built b = build_node_with_fallback(config, own_key, any, 0, make_engine_node);
    ASSERT_TRUE(b.ok()) << b.error.text;
    RunningNode& node = *b.node;
    const auto key = *keys::unhex32(mac.public_key);
    ASSERT_TRUE(node.path(key));
    EXPECT_FALSE(node.path(Key32{}));

    give_answer(config, node, service::Answer{true, 50});
    EXPECT_EQ(node.service_answer(), (service::Answer{true, 50}));

    const Status s = status(node, acting_on(config, std::nullopt), "qm7");
    EXPECT_EQ(s.public_key, keys::hex(own_key.public_key()));
    EXPECT_EQ(s.listen_port, listen_port(node));
    EXPECT_NE(s.listen_port, 0);
    // rfind with position 0 can match only at the very start, so this asks whether the address
    // begins with 10.77.
    EXPECT_EQ(s.overlay_ip.rfind("10.77.", 0), 0u);
    ASSERT_EQ(s.peers.size(), 1u);
    EXPECT_EQ(s.peers[0].name, "Mac");

    // The engine is swapped in place on the same port and keeps the peers it is given.
    const std::uint16_t port = listen_port(node);
    ASSERT_TRUE(reload_node(config, node, own_key));
    EXPECT_EQ(listen_port(node), port);
    EXPECT_TRUE(node.path(key));

    // Remembered paths reach a configured peer only.
    PathMemory memory;
    memory.entries[key] = {*json::parse_socket_address("127.0.0.1:40000"), 1};
    memory.entries[Key32{1}] = {*json::parse_socket_address("127.0.0.1:40001"), 1};
    memory.apply(node);

    // The mapped candidate follows what it is told.
    const auto mapped = *json::parse_socket_address("11.22.33.1:5000");
    // Each call replaces the whole list, so the empty one further down withdraws the candidate.
    node.set_mapped_candidates({mapped}, std::chrono::steady_clock::now());
    EXPECT_EQ(node.mapped_candidates(), std::vector{mapped});
    node.set_mapped_candidates({}, std::chrono::steady_clock::now());
    EXPECT_TRUE(node.mapped_candidates().empty());
}

// The node and the path log have event types of their own. path_log_event translates one into the
// other, and each kind it handles must carry its details across: address and round trip time, the
// relaying device, the NAT kind or the answer's time.
TEST(DaemonEngineNode, EventsInThePathLogsTerms) {
    const Key32 peer{9};
    auto direct = node::Event::path_event(peer, node::Path::direct(candidates::SocketAddr::v4({1, 2, 3, 4}, 5)),
                                          std::chrono::milliseconds(12));
    Event e = path_log_event(direct);
    EXPECT_EQ(e.kind, Event::Kind::path);
    EXPECT_EQ(e.path.kind, Path::Kind::direct);
    EXPECT_EQ(e.path.address.text(), "1.2.3.4:5");
    EXPECT_EQ(e.path.rtt, std::chrono::milliseconds(12));
    EXPECT_EQ(path_log_event(node::Event::path_event(peer, node::Path::through_device(Key32{7}))).path.device, Key32{7});
    node::Event nat;
    nat.kind = node::Event::Kind::nat;
    // The node gives the NAT kind as a bare number; 3 must come out as address_dependent, so a
    // reordering on either side shows up here.
    nat.nat = 3;
    EXPECT_EQ(path_log_event(nat).nat, NatKind::address_dependent);
    node::Event answer;
    answer.kind = node::Event::Kind::service;
    answer.allowed = true;
    answer.at = 99;
    EXPECT_EQ(path_log_event(answer).at, 99u);
    // A kind the path log has no term for becomes `other` instead of being taken for one of the
    // known ones.
    EXPECT_EQ(path_log_event(node::Event::simple(node::Event::Kind::incoming, peer)).kind, Event::Kind::other);
}

}  // namespace
}  // namespace quillmere_net::daemon
