/*
 * Checks the parts of port mapping that turn one value into another: renewal times, router
 * addresses given as text, public and private ranges, names, and the routing table. No router is
 * involved; each test feeds fixed inputs and compares results. The cases sit mostly on the edges
 * of a rule, so a changed bound or a looser parser shows up here.
 */
#include <gtest/gtest.h>

#include "daemon/portmap/portmap.h"

namespace quillmere_net::portmap {
namespace {

TEST(PortmapTypes, RenewAfterIsHalfTheLifetimeWithinBounds) {
    // Half the lifetime, held between 10 and 900 seconds: 21 gives 10, 22 gives 11, and 7200 would
    // give 3600 but is cut to 900. Lifetime 0 means a mapping without expiry and gives 900, not
    // the lower bound.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 900}, {1, 10}, {21, 10}, {22, 11}, {100, 50}, {1800, 900}, {7200, 900}};
    for (auto [lifetime, renew] : cases) {
        Lease lease;
        lease.lifetime = lifetime;
        EXPECT_EQ(lease.renew_after(), renew) << "lifetime " << lifetime;
    }
}

TEST(PortmapTypes, StandInReadsAddressOrAddressWithPort) {
    auto plain = Router::stand_in("192.168.1.1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->gateway, (Endpoint{{192, 168, 1, 1}, 5351}));
    // The search goes to the SSDP port of the same router, never to the NAT-PMP port.
    EXPECT_EQ(plain->search, SocketAddress::of(Endpoint{{192, 168, 1, 1}, 1900}));

    auto with_port = Router::stand_in("192.168.1.1:4000");
    ASSERT_TRUE(with_port);
    EXPECT_EQ(with_port->gateway, (Endpoint{{192, 168, 1, 1}, 4000}));

    // Among these, 01 has a leading zero, 256 doesn't fit in a byte, 70000 is above 65535, and one
    // text has a colon without a port.
    for (const char* bad : {"router.lan", "192.168.1", "192.168.1.256", "192.168.01.1", "192.168.1.1:70000",
                            "192.168.1.1:", "", "::1"})
        EXPECT_FALSE(Router::stand_in(bad)) << bad;
}

TEST(PortmapTypes, PublicAddresses) {
    const std::pair<Ipv4, bool> cases[] = {
        {{192, 168, 0, 10}, false}, {{100, 64, 1, 1}, false},  {{100, 127, 255, 255}, false},
        {{100, 128, 0, 1}, true},   {{10, 1, 2, 3}, false},    {{172, 16, 0, 1}, false},
        {{172, 31, 255, 1}, false}, {{172, 32, 0, 1}, true},   {{169, 254, 9, 9}, false},
        {{127, 0, 0, 1}, false},    {{0, 1, 2, 3}, false},     {{224, 0, 0, 1}, false},
        {{255, 255, 255, 255}, false}, {{11, 22, 33, 1}, true}, {{198, 51, 100, 7}, true}};
    for (auto [ip, expected] : cases) EXPECT_EQ(is_public(ip), expected) << to_string(ip);
}

TEST(PortmapTypes, NamesAndWords) {
    EXPECT_EQ(json_name(Method::nat_pmp), "nat-pmp");
    EXPECT_EQ(word(Method::upnp), "UPnP");
    EXPECT_EQ(method_from_json_name("pcp"), Method::pcp);
    // The lookup is case-sensitive, so only the exact form that json_name uses is read back.
    EXPECT_FALSE(method_from_json_name("PCP"));
    EXPECT_EQ(failure_from_json_name("behind-another"), Failure::behind_another);
    EXPECT_EQ(word(Failure::no_answer), "the router didn't answer NAT-PMP, PCP or UPnP");
    EXPECT_FALSE(failure_from_json_name("nope"));
}

TEST(PortmapRoute, DefaultRouteWithLowestMetric) {
    const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    std::string two = std::string(header) +
                      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                      "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    // The kernel prints addresses as little-endian hex, so 0102A8C0 reads backwards as C0 A8 02 01
    // = 192.168.2.1. Its metric 100 beats 600. The third route has metric 0 but isn't a default
    // route, so it doesn't compete.
    EXPECT_EQ(parse_proc_route(two), (Ipv4{192, 168, 2, 1}));

    std::string equal = std::string(header) +
                        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                        "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    // With equal metrics the route listed first wins.
    EXPECT_EQ(parse_proc_route(equal), (Ipv4{192, 168, 1, 1}));

    std::string none = std::string(header) +
                       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                       "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // not via a gateway
                       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\n";                    // too few fields
    EXPECT_FALSE(parse_proc_route(none));
    // The first line is a header even when it looks like a route.
    EXPECT_FALSE(parse_proc_route("eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"));
}

}  // namespace
}  // namespace quillmere_net::portmap
