// The daemon's port mapper maps the node's UDP port on a real miniupnpd, tells the engine the
// external address, and gives the mapping back when it stops.
#include <gtest/gtest.h>

#include "daemon/net/port_mapper.h"
#include "tests/daemon/node/fake_node.h"
#include "tests/support/miniupnpd_router.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

TEST(DaemonPortMapperRouter, MapsTheNodePortOnMiniupnpdAndGivesItBack) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("miniupnpd");
    QM_REQUIRE_PROGRAM("upnpc");
    QM_REQUIRE_PROGRAM("nft");
    qm::test::MiniupnpdRouter router;
    const std::string failure = router.start();
    ASSERT_TRUE(failure.empty()) << failure;
    qm::test::EnterNamespace inside(router.client());
    ASSERT_TRUE(inside.ok());

    // Workers run at once on this thread, which is inside the client namespace.
    PortMapper mapper(PortMapper::Router::real(), [](std::function<void()> work) { work(); });
    test::FakeNode node;
    node.v4_socket = json::SocketAddress{false, {}, 41641};
    DaemonConfig config;
    config.map_port = true;
    config.router = "10.55.0.1";
    Instant t = std::chrono::steady_clock::now();

    EXPECT_FALSE(mapper.attach_at(node, config, t));  // asks, and the answer waits in the channel
    const auto text = mapper.attach_at(node, config, t + std::chrono::seconds(1));
    ASSERT_TRUE(text) << router.log();
    EXPECT_EQ(*text, "the router forwards UDP 41641 to this computer from 11.22.33.1:41641 (NAT-PMP)");
    ASSERT_TRUE(mapper.status());
    EXPECT_EQ(mapper.status()->words(41641), "forwards UDP 41641 to this computer from 11.22.33.1:41641 (NAT-PMP)");
    ASSERT_EQ(node.mapped.size(), 1u);
    EXPECT_EQ(node.mapped[0].text(), "11.22.33.1:41641");
    EXPECT_NE(router.listed().find("->10.55.0.10:41641"), std::string::npos);

    mapper.stop();
    EXPECT_EQ(router.listed().find("->10.55.0.10:41641"), std::string::npos);
}

TEST(DaemonPortMapperRouter, PcpWhenNatPmpIsSilenced) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("miniupnpd");
    QM_REQUIRE_PROGRAM("upnpc");
    QM_REQUIRE_PROGRAM("nft");
    qm::test::MiniupnpdRouter router;
    const std::string failure = router.start();
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(router.silence("@th,64,8 0"));  // NAT-PMP requests carry version 0
    qm::test::EnterNamespace inside(router.client());
    ASSERT_TRUE(inside.ok());

    PortMapper mapper(PortMapper::Router::real(), [](std::function<void()> work) { work(); });
    test::FakeNode node;
    node.v4_socket = json::SocketAddress{false, {}, 41700};
    DaemonConfig config;
    config.map_port = true;
    config.router = "10.55.0.1:5351";
    Instant t = std::chrono::steady_clock::now();
    mapper.attach_at(node, config, t);
    const auto text = mapper.attach_at(node, config, t + std::chrono::seconds(1));
    ASSERT_TRUE(text) << router.log();
    EXPECT_EQ(*text, "the router forwards UDP 41700 to this computer from 11.22.33.1:41700 (PCP)");
    EXPECT_NE(router.listed().find("->10.55.0.10:41700"), std::string::npos);

    // Turning mapping off gives the lease back (here at once, on this thread).
    config.map_port = false;
    EXPECT_EQ(mapper.attach_at(node, config, t + std::chrono::seconds(2)), "no longer asks the router to forward its port");
    EXPECT_EQ(router.listed().find("->10.55.0.10:41700"), std::string::npos);
    EXPECT_TRUE(node.mapped.empty());
}

}  // namespace
}  // namespace quillmere_net::daemon
