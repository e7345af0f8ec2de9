// Two nodes on real sockets in two network namespaces joined by a veth pair: they find a
// direct path, move IP packets, and the receiver follows the sender to a new source address.
#include <gtest/gtest.h>

#include <chrono>

#include "core/ip/packet.h"
#include "core/node/net_node.h"
#include "tests/support/test_env.h"

namespace quillmere_net::net {
namespace {

using namespace std::chrono_literals;

config::NodeConfig config_with(std::uint8_t seed) {
    config::NodeConfig c;
    node::Key k{};
    for (auto& b : k) b = static_cast<std::uint8_t>(seed * 29 + 3);
    c.private_key = keys::NodeKey(k);
    return c;
}

std::unique_ptr<Node> node_in(const qm::test::NetNamespace& ns, std::uint8_t seed) {
    qm::test::EnterNamespace inside(ns);
    if (!inside.ok()) return nullptr;
    std::error_code error;
    return Node::create(config_with(seed), error);
}

// Polls both nodes until `done` holds or the limit passes.
template <class Done>
bool drive(Node& a, Node& b, Done done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        a.poll(2ms);
        b.poll(2ms);
        if (done()) return true;
    }
    return false;
}

TEST(EngineNamespaces, DirectPathPacketsAndRoaming) {
    QM_REQUIRE_NAMESPACES();
    qm::test::NetNamespace na("na"), nb("nb");
    ASSERT_TRUE(na.ok() && nb.ok());
    auto link = qm::test::connect_namespaces(na, "10.231.0.1/24", nb, "10.231.0.2/24");
    ASSERT_TRUE(link.ok);
    auto a = node_in(na, 1);
    auto b = node_in(nb, 2);
    ASSERT_TRUE(a && b);

    node::PeerConfig pa;
    pa.public_key = b->engine().public_key();
    pa.endpoint = candidates::SocketAddr::v4({10, 231, 0, 2}, b->local_port());
    node::PeerConfig pb;
    pb.public_key = a->engine().public_key();
    pb.endpoint = candidates::SocketAddr::v4({10, 231, 0, 1}, a->local_port());
    ASSERT_TRUE(a->add_peer(pa));
    ASSERT_TRUE(b->add_peer(pb));

    auto packet = ip::udp_packet(a->engine().overlay_ip(), b->engine().overlay_ip(), 7000, 7001,
                                 std::vector<std::uint8_t>{'h', 'i'});
    std::vector<std::vector<std::uint8_t>> got;
    ASSERT_TRUE(drive(*a, *b, [&] {
        a->send_packet(packet);
        for (auto& p : b->engine().take_delivered()) got.push_back(std::move(p));
        return !got.empty() && a->engine().path(pa.public_key).kind == node::PathKind::direct &&
               b->engine().path(pb.public_key).kind == node::PathKind::direct;
    })) << "no direct path";
    EXPECT_EQ(got.front(), packet);
    EXPECT_EQ(b->engine().path(pb.public_key).addr, candidates::SocketAddr::v4({10, 231, 0, 1}, a->local_port()));

    // a moves to a new address and loses the old one; b follows once real data arrives from
    // there and its old path stops answering.
    ASSERT_EQ(na.run({"sysctl", "-qw", "net.ipv4.conf." + link.a_if + ".promote_secondaries=1"}).exit_status, 0);
    ASSERT_EQ(na.run({"ip", "addr", "add", "10.231.0.3/24", "dev", link.a_if}).exit_status, 0);
    ASSERT_EQ(na.run({"ip", "addr", "del", "10.231.0.1/24", "dev", link.a_if}).exit_status, 0);
    const auto moved = candidates::SocketAddr::v4({10, 231, 0, 3}, a->local_port());
    EXPECT_TRUE(drive(*a, *b, [&] {
        a->send_packet(packet);
        b->engine().take_delivered();
        return b->engine().path(pb.public_key).addr == moved;
    }, 8s)) << "b did not follow a";
}

}  // namespace
}  // namespace quillmere_net::net
