/*
 * Checks the small types that describe how a machine can be reached: which addresses are local,
 * how an endpoint is read from JSON, how a connection failure is sorted, and where the default
 * relay points. The tests share no state and can run in any order.
 */
#include "kit/wire/reach_types.h"
#include "kit/reach/relay_setting.h"
#include "kit/reach/network_info.h"

#include <gtest/gtest.h>

namespace qm::reach {
namespace {

TEST(WireReachIsLocal, PrivateAndLinkRanges) {
    for (const char* local : {"10.1.2.3", "127.0.0.1", "100.64.0.1", "100.127.255.255", "169.254.1.1", "172.16.0.1",
                              "172.31.255.255", "192.168.0.1", "::1", "FE80::1", "fe9f::1", "feb0::", "fc00::1", "fd71:6c6d:7265::1",
                              "::ffff:192.168.1.1", "::FFFF:10.0.0.1"})
        EXPECT_TRUE(NetworkInfo::isLocal(local)) << local;
    for (const char* other : {"8.8.8.8", "100.63.255.255", "100.128.0.1", "172.15.0.1", "172.32.0.1", "192.169.0.1",
                              "169.253.0.1", "2001:db8::1", "fec0::1", "::ffff:8.8.8.8", "::2", "", "10.0.0", "10.0.0.1.5",
                              "10.0.0.256", "a.b.c.d", "localhost"})
        EXPECT_FALSE(NetworkInfo::isLocal(other)) << other;
}

TEST(WireReachEndpoint, KindIsOneOfFour) {
    std::string good = R"({"host":"h","port":47020,"kind":"publicAddress"})";
    auto e = coding::decode<ReachableEndpoint>(coding::Bytes(good.begin(), good.end()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ReachableEndpoint::Kind::publicAddress);
    // The kind is matched by exact case, 65536 is one more than a port can hold, and a missing
    // port is not filled in.
    for (std::string bad : {R"({"host":"h","port":1,"kind":"PublicAddress"})", R"({"host":"h","port":65536,"kind":"lan"})",
                            R"({"host":"h","kind":"lan"})"})
        EXPECT_FALSE(coding::decode<ReachableEndpoint>(coding::Bytes(bad.begin(), bad.end()))) << bad;
}

TEST(WireReachConnectError, Classify) {
    // This code is enough by itself, with no path state given. An unreachable host is read as a
    // denial with the path state given below, while a refused connection keeps its own error code.
    auto denied = ConnectError::classify(std::error_code(ConnectError::dnsPolicyDenied, std::generic_category()), std::nullopt);
    EXPECT_EQ(std::get<ConnectError>(denied), ConnectError::localNetworkDenied());
    auto byPath = ConnectError::classify(std::make_error_code(std::errc::host_unreachable), ConnectError::PathState{true, true});
    EXPECT_EQ(std::get<ConnectError>(byPath), ConnectError::localNetworkDenied());
    auto other = ConnectError::classify(std::make_error_code(std::errc::connection_refused), ConnectError::PathState{true, false});
    EXPECT_EQ(std::get<std::error_code>(other), std::make_error_code(std::errc::connection_refused));
}

TEST(WireReachDefaultRelay, HttpsBaseFixedOnFirstUse) {
    const std::string& relay = InviteRendezvous::defaultRelay();
    EXPECT_EQ(relay.rfind("https://", 0), 0u);
    // Equal addresses mean that both calls return the same stored string, not two equal copies.
    EXPECT_EQ(&relay, &InviteRendezvous::defaultRelay());
}

}  // namespace
}  // namespace qm::reach
