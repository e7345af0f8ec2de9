/*
 * Feeds hand-built router, STUN and IPv6 findings to a pure decision function and compares each
 * part of the verdict it returns. A table row holds the inputs together with the expected kind,
 * endpoints, reachability flag and NAT problem, so a new rule is usually a new row. Each row is
 * decided twice, the second time with another session port, and both verdicts must be equal.
 */
#include "kit/router/reachability_verdict.h"

#include <gtest/gtest.h>

namespace qm::reach {
namespace {

using V = ReachabilityVerdict;
using EP = ReachableEndpoint;

// Uses one number for both the internal and the external port, with a lifetime of 7200 seconds. An
// empty address stands for a router that mapped the port without telling its public address.
PortMapping natpmp(std::optional<std::string> address, std::uint16_t port) {
    return {PortMapping::Method::natPMP, std::move(address), port, port, 7200};
}

TEST(ReachabilityVerdict, DecidesOnTheTable) {
    const auto session = natpmp("203.0.113.7", 51000);
    const auto mesh = natpmp("203.0.113.7", 51001);
    struct Case {
        const char* what;
        V::Inputs in;
        V::Kind kind;
        std::optional<EP> endpoint;
        std::optional<std::string> meshEndpoint;
        // Not the same as a reachable kind: it is true in the rows with a mesh endpoint or an IPv6
        // address. A session mapping alone gives Kind::reachable with false here, and a mesh
        // mapping alone gives Kind::localOnly with true.
        bool reachable;
        std::optional<V::NATProblem> problem;
    } cases[] = {
        {"nothing", {}, V::Kind::localOnly(std::string(V::noForwardReason)), {}, {}, false, {}},
        {"no network at all", {{}, {}, {}, {}, 47020, false}, V::Kind::localOnly(std::string(V::noNetworkReason)), {},
         {}, false, {}},
        {"mapped and confirmed", {session, mesh, "203.0.113.7", {}, 47020},
         V::Kind::reachable("router port 51000 (NAT-PMP), public address 203.0.113.7"),
         EP{"203.0.113.7", 51000, EP::Kind::mapped}, "203.0.113.7:51001", true, {}},
        {"address mismatch", {session, mesh, "198.51.100.9", {}, 47020},
         V::Kind::localOnly(std::string(V::twoRoutersReason)), {}, {}, false,
         V::NATProblem{V::NATProblem::Case::addressMismatch, "203.0.113.7", "198.51.100.9"}},
        {"router behind another NAT, two IPv6", {natpmp("100.64.1.2", 51000), {}, {}, {"2001:db8::1", "2001:db8::2"}, 47020},
         V::Kind::reachable("IPv6 (2 addresses); works if your router allows incoming IPv6"), {}, {}, true,
         V::NATProblem{V::NATProblem::Case::routerBehindAnotherNAT, "100.64.1.2", ""}},
        {"one IPv6", {{}, {}, {}, {"2001:db8::1"}, 47020},
         V::Kind::reachable("IPv6 (1 address); works if your router allows incoming IPv6"), {}, {}, true, {}},
        {"carrier-grade STUN", {{}, {}, "100.70.0.1", {}, 47020}, V::Kind::localOnly(std::string(V::carrierGradeReason)),
         {}, {}, false, {}},
        {"STUN address for a mapping without one", {natpmp({}, 51000), {}, "198.51.100.9", {}, 47020},
         V::Kind::reachable("router port 51000 (NAT-PMP), public address 198.51.100.9"),
         EP{"198.51.100.9", 51000, EP::Kind::mapped}, {}, false, {}},
        {"mesh only", {{}, mesh, {}, {}, 47020}, V::Kind::localOnly(std::string(V::noForwardReason)), {},
         "203.0.113.7:51001", true, {}},
        {"router address unchecked without STUN",
         {PortMapping{PortMapping::Method::upnp, "203.0.113.7", 47020, 47020, 7200}, {}, {}, {}, 47020},
         V::Kind::reachable("router port 47020 (UPnP), public address 203.0.113.7"),
         EP{"203.0.113.7", 47020, EP::Kind::mapped}, {}, false, {}},
        {"mapped form differs from dotted", {natpmp("::ffff:203.0.113.7", 51000), {}, "203.0.113.7", {}, 47020},
         V::Kind::localOnly(std::string(V::twoRoutersReason)), {}, {}, false,
         V::NATProblem{V::NATProblem::Case::addressMismatch, "::ffff:203.0.113.7", "203.0.113.7"}},
    };
    for (const auto& c : cases) {
        const auto v = V::decide(c.in);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        EXPECT_EQ(v.mappedEndpoint, c.endpoint) << c.what;
        EXPECT_EQ(v.mappedMeshEndpoint, c.meshEndpoint) << c.what;
        EXPECT_EQ(v.reachableFromInternet, c.reachable) << c.what;
        EXPECT_EQ(v.natProblem, c.problem) << c.what;
        V::Inputs otherPort = c.in;
        // Ports in the verdict come from the mapping: the first mapped row expects 51000 although
        // its inputs carry 47020.
        otherPort.sessionPort = 1;
        EXPECT_EQ(V::decide(otherPort), v) << c.what;
    }
}

TEST(ReachabilityVerdict, ProblemTexts) {
    // The third string is not printed for this case, whereas addressMismatch prints both
    // addresses.
    EXPECT_EQ((V::NATProblem{V::NATProblem::Case::routerBehindAnotherNAT, "10.0.0.1", ""}.description()),
              "routerBehindAnotherNAT(routerAddress: \"10.0.0.1\")");
    EXPECT_EQ((V::NATProblem{V::NATProblem::Case::addressMismatch, "1.2.3.4", "5.6.7.8"}.description()),
              "addressMismatch(router: \"1.2.3.4\", internet: \"5.6.7.8\")");
}

}  // namespace
}  // namespace qm::reach
