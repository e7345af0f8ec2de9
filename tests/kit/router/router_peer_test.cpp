// The router clients against a real router (miniupnpd in network namespaces) and real STUN
// servers (coturn and stund) beyond it. Needs root; skips with the reason otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/router/gateway_control.h"
#include "kit/router/port_mapping.h"
#include "kit/router/router_http.h"
#include "kit/stun/stun.h"
#include "tests/support/miniupnpd_router.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::reach {
namespace {

using test::MiniupnpdRouter;
using Clock = std::chrono::steady_clock;

// Lists the chain into which miniupnpd writes its redirects. Reading it from the router shows what
// is really forwarded, not just what the client was told.
std::string prerouting(const MiniupnpdRouter& router) {
    return router.router().run({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}).output;
}

// Whether the router forwards `proto` ("tcp" or "udp") `port` to the client.
bool forwards(const MiniupnpdRouter& router, const std::string& proto, int port) {
    // nft prints the protocol here as a hex number: 0x6 is TCP and 0x11 is 17, UDP.
    const std::string number = proto == "tcp" ? "0x6" : "0x11";
    const std::string p = std::to_string(port);
    // Expects the same port outside and inside. A mapping to another external port would count as
    // not forwarded.
    return prerouting(router).find(number + " th dport " + p + " dnat ip to 10.55.0.10:" + p) != std::string::npos;
}

bool isTimeout(const MappingFailure& f) {
    // The failure is a variant, so the type is checked first; std::get would throw on another
    // alternative.
    return std::holds_alternative<PortMappingError>(f) && std::get<PortMappingError>(f) == PortMappingError::timeout();
}

// Has to be a macro because GTEST_SKIP returns from the function it stands in, and that must be
// the test itself. start() returns an empty string on success and otherwise the reason to skip.
// The variadic part lets options with commas inside braces pass through.
#define QM_START_ROUTER(router, ...)                            \
    QM_REQUIRE_NAMESPACES();                                    \
    QM_REQUIRE_PROGRAM("miniupnpd");                            \
    QM_REQUIRE_PROGRAM("nft");                                  \
    do {                                                        \
        const auto problem = (router).start(__VA_ARGS__);       \
        if (!problem.empty()) GTEST_SKIP() << problem;          \
    } while (0)

TEST(RouterPeer, NATPMPMapsAndDeletesATCPPort) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router);
    // Requests of this test now leave from the client's side of the router, while
    // router.router().run still acts on the router. Declared after the router, so it is destroyed
    // first.
    test::EnterNamespace inside(router.client());
    ASSERT_TRUE(inside.ok());

    auto mapping = NATPMP::mapTCP(MiniupnpdRouter::router_ip, NATPMP::port, 47020, 7200, 2.0);
    ASSERT_TRUE(mapping) << router.log();
    // The TCP call also asks for the external address; the UDP call below leaves it empty.
    EXPECT_EQ(*mapping, (PortMapping{PortMapping::Method::natPMP, "11.22.33.1", 47020, 47020, 7200}));
    EXPECT_TRUE(forwards(router, "tcp", 47020)) << prerouting(router);

    auto udp = NATPMP::mapUDP(MiniupnpdRouter::router_ip, NATPMP::port, 47200, 7200, 2.0);
    ASSERT_TRUE(udp);
    EXPECT_FALSE(udp->externalAddress);
    EXPECT_TRUE(forwards(router, "udp", 47200)) << prerouting(router);

    // The first argument means UDP here, so false releases the TCP mapping. This is the reverse of
    // NATPMP::mapRequest, where true means TCP.
    GatewayControl::releaseNATPMP(false, 47020, *mapping, MiniupnpdRouter::router_ip);
    GatewayControl::releaseNATPMP(true, 47200, *udp, MiniupnpdRouter::router_ip);
    // The prefix "dport 47" covers both 47020 and 47200. The check comes straight after the calls,
    // so they must not return before the router has handled the deletion.
    EXPECT_EQ(prerouting(router).find("dport 47"), std::string::npos) << prerouting(router);
}

TEST(RouterPeer, PCPMapsAndTheSameNonceDeletes) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router);
    test::EnterNamespace inside(router.client());
    // Fixed here so that the later calls can repeat it or change it; the router binds the mapping
    // to this value.
    PCP::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto answer = PCP::map(MiniupnpdRouter::router_ip, MiniupnpdRouter::client_ip, PCP::Proto::udp, 47021, 3600, 2.0,
                           nonce);
    ASSERT_TRUE(answer) << router.log();
    // PCP carries addresses as 16 bytes, so the router's IPv4 address comes back in mapped form.
    EXPECT_EQ(answer->externalAddress, "::ffff:11.22.33.1");
    EXPECT_EQ(answer->externalPort, 47021);
    EXPECT_TRUE(forwards(router, "udp", 47021)) << prerouting(router);

    // Another nonce may not delete it; the same nonce does.
    PCP::Nonce other = nonce;
    // Flips one bit, turning the first byte from 1 into 0.
    other[0] ^= 1;
    // Lifetime 0 is a deletion. The rule must still be there afterwards, so the failed answer
    // alone would not be proof enough.
    auto refused = PCP::map(MiniupnpdRouter::router_ip, MiniupnpdRouter::client_ip, PCP::Proto::udp, 47021, 0, 2.0, other);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(forwards(router, "udp", 47021)) << prerouting(router);
    auto deleted = PCP::map(MiniupnpdRouter::router_ip, MiniupnpdRouter::client_ip, PCP::Proto::udp, 47021, 0, 2.0, nonce);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(prerouting(router).find("dport 47021"), std::string::npos);
}

TEST(RouterPeer, SilencedRouterTimesOutAtTheLimit) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router);
    // Done before entering the client namespace; from here requests get no answer, so the clients
    // have to end by their own limit.
    ASSERT_TRUE(router.silence(""));
    test::EnterNamespace inside(router.client());
    const auto start = Clock::now();
    auto mapping = NATPMP::mapUDP(MiniupnpdRouter::router_ip, NATPMP::port, 47021, 7200, 2.0);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(mapping);
    EXPECT_TRUE(isTimeout(mapping.error()));
    // The lower bound shows that the client used its full 2 seconds and did not give up early; the
    // upper bound leaves one second for retries and a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    // A different limit, 0.5 seconds, and no nonce passed: the timeout is reported in the same way
    // as for NAT-PMP.
    auto pcp = PCP::map(MiniupnpdRouter::router_ip, MiniupnpdRouter::client_ip, PCP::Proto::udp, 47021, 3600, 0.5);
    ASSERT_FALSE(pcp);
    EXPECT_TRUE(isTimeout(pcp.error()));
}

// The router never sees the first search: the one sent again finds it within the limit.
TEST(RouterPeer, ALostSearchIsSentAgain) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router, MiniupnpdRouter::Options{false, false});
    // The generator counts 0, 1, 0, 1 and the rule matches 0, so the first search is dropped and
    // the second passes. The counter stands after the match and therefore counts just the dropped
    // packets.
    ASSERT_EQ(router.router()
                  .run({"nft", std::string("add rule inet filter input ip saddr ") + MiniupnpdRouter::client_ip +
                                   " udp dport 1900 numgen inc mod 2 0 counter drop"})
                  .exit_status,
              0);
    test::EnterNamespace inside(router.client());
    const auto start = Clock::now();
    auto url = GatewayControl::findGateway(MiniupnpdRouter::router_ip, 2);
    ASSERT_TRUE(url) << router.log();
    // An answer in less time could only belong to the first search, which would mean that the rule
    // had not worked.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450)) << "the first search was not dropped";
    const auto chain = router.router().run({"nft", "list", "chain", "inet", "filter", "input"}).output;
    // Exactly one packet was dropped, so the gateway was found by the second search.
    EXPECT_NE(chain.find("packets 1 "), std::string::npos) << chain;
}

TEST(RouterPeer, UPnPAddsReadsAndDeletes) {
    // Runs the whole exchange against both versions of the connection service, each with a fresh
    // router, because the client must use the service type that the description offers.
    for (bool v1 : {false, true}) {
        MiniupnpdRouter router;
        QM_START_ROUTER(router, MiniupnpdRouter::Options{false, v1});
        test::EnterNamespace inside(router.client());

        auto url = GatewayControl::findGateway(MiniupnpdRouter::router_ip, 2);
        ASSERT_TRUE(url) << router.log();
        HttpRequest get;
        get.url = *url;
        // The description is read with a size limit as well as a time limit, since its length is
        // up to the router.
        auto description = httpExchange(get, GatewayControl::descriptionLimit, std::chrono::seconds(3));
        ASSERT_TRUE(description);
        auto control = GatewayControl::connectionControl(description->body, *url);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->serviceType, v1 ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                                           : "urn:schemas-upnp-org:service:WANIPConnection:2");

        auto mapped = GatewayControl::upnpMap(MiniupnpdRouter::router_ip, 47022,
                                              GatewayControl::sourceAddressToward(MiniupnpdRouter::router_ip), 7200, true);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->first, (PortMapping{PortMapping::Method::upnp, "11.22.33.1", 47022, 47022, 7200}));
        const auto listed = router.listed();
        // Read back from the router's own list, which shows protocol, both ports and the
        // description that were stored.
        EXPECT_NE(listed.find("UDP 47022->10.55.0.10:47022 'Quillmere'"), std::string::npos) << listed;
        // The second part of the result is the deletion request, prepared while the control URL
        // and service are known. Releasing later needs no new search.
        EXPECT_NE(mapped->second.body.find("<NewExternalPort>47022</NewExternalPort><NewProtocol>UDP</NewProtocol>"),
                  std::string::npos);

        GatewayControl::sendRelease(mapped->second);
        EXPECT_EQ(router.listed().find("47022"), std::string::npos);
        // Without a client address there is nothing to forward to, so mapping fails.
        EXPECT_FALSE(GatewayControl::upnpMap(MiniupnpdRouter::router_ip, 47022, std::nullopt, 7200, true));
    }
}

TEST(RouterPeer, RogueSearchAnswerIsIgnored) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router);
    QM_REQUIRE_PROGRAM("python3");
    test::TempDir dir;
    // Runs beside the client and answers searches from the client's address instead of the
    // router's. Requests made to it are written to a file.
    auto rogue = router.client().spawn({"python3", qm::test::sourcePath("tests/kit/router/peers/rogue_ssdp.py"),
                                        MiniupnpdRouter::client_ip, "8081", dir.file("requests")},
                                       dir.file("rogue.log"));
    // Waits up to 5 seconds (100 times 50 ms). Without this the search could be over before the
    // false answer was possible.
    for (int i = 0; i < 100 && rogue.log().find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(rogue.log().find("ready"), std::string::npos) << rogue.log();

    test::EnterNamespace inside(router.client());
    // Must succeed in spite of the false answer: ignoring it means waiting on for the router's,
    // not giving up.
    auto mapped = GatewayControl::upnpMap(MiniupnpdRouter::router_ip, 47021, std::string(MiniupnpdRouter::client_ip),
                                          7200, true);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->first.externalAddress, "11.22.33.1");
    EXPECT_NE(router.listed().find("UDP 47021->10.55.0.10:47021"), std::string::npos);
    std::ifstream requests(dir.file("requests"));
    std::stringstream seen;
    seen << requests.rdbuf();
    // The rogue saw no request, so its URL was not even fetched, let alone used for a mapping.
    EXPECT_EQ(seen.str(), "");
    GatewayControl::sendRelease(mapped->second);
}

TEST(RouterPeer, STUNThroughTheNAT) {
    MiniupnpdRouter router;
    QM_START_ROUTER(router);
    QM_REQUIRE_PROGRAM("turnserver");
    QM_REQUIRE_PROGRAM("stund");
    test::TempDir dir;
    // Listens on the far side of the router, so a query passes through the NAT on its way.
    auto coturn = router.internet().spawn({"turnserver", "-n", "-L", "11.22.33.2", "-p", "3478", "--stun-only",
                                           "--no-tls", "--no-dtls", "--no-cli", "-l", "stdout", "--simple-log",
                                           "--pidfile", dir.file("turn.pid")},
                                          dir.file("turn.log"));
    // stund wants a second address for its alternate port.
    router.internet().shell("ip addr add 11.22.33.3/24 dev $(ip -o -4 addr | awk '/11.22.33.2/ {print $2}')");
    auto stund = router.internet().spawn({"stund", "-h", "11.22.33.2", "-a", "11.22.33.3", "-p", "19302", "-o", "19303"},
                                         dir.file("stund.log"));
    // Both servers listen within a moment on a quiet machine; a loaded one may take seconds.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
        // Lists listening UDP sockets in the servers' namespace. Both ports must show up before
        // the first query, which would otherwise time out.
        const auto listening = router.internet().run({"ss", "-Hlun"}).output;
        if (listening.find(":3478") != std::string::npos && listening.find(":19302") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    test::EnterNamespace inside(router.client());
    auto coturnAnswer = STUN::query("11.22.33.2", 3478, 2.0);
    ASSERT_TRUE(coturnAnswer) << coturn.log();
    EXPECT_EQ(coturnAnswer->host, "11.22.33.1");
    EXPECT_NE(coturnAnswer->port, 0);
    // The port is the one the router's NAT gave the request.
    if (test::find_program("conntrack")) {
        // The tracked connection's reply direction has the translated port as its destination, so
        // the port STUN reported must appear there as dport.
        const auto tracked = router.router().run({"conntrack", "-L", "-p", "udp", "--orig-port-dst", "3478"}).output;
        EXPECT_NE(tracked.find("dport=" + std::to_string(coturnAnswer->port)), std::string::npos) << tracked;
    }
    auto stundAnswer = STUN::query("11.22.33.2", 19302, 2.0);
    ASSERT_TRUE(stundAnswer) << stund.log();
    EXPECT_EQ(stundAnswer->host, "11.22.33.1");

    // A closed port (ICMP port unreachable at once) and dropped packets both wait out the limit.
    for (const bool dropped : {false, true}) {
        // Inserted at the head of the chain, so rules that already accept the traffic cannot match
        // before it.
        if (dropped) router.router().run({"nft", "insert rule inet filter forward udp dport 3478 drop"});
        const std::uint16_t port = dropped ? 3478 : 3490;  // coturn also listens on 3479
        const auto start = Clock::now();
        auto answer = STUN::query("11.22.33.2", port, 2.0);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(answer) << dropped;
        // Both causes look the same to callers: an unreachable port is not reported sooner or as
        // another error.
        EXPECT_EQ(answer.error(), STUN::Failure(STUN::STUNError::timeout)) << dropped;
        EXPECT_GE(took, std::chrono::milliseconds(2000)) << dropped;
        EXPECT_LT(took, std::chrono::milliseconds(3000)) << dropped;
    }
}

}  // namespace
}  // namespace qm::reach
