// Port mapping against a real miniupnpd acting as the router between a client namespace and a
// "WAN" namespace (tests/support/miniupnpd_router.h).
#include <gtest/gtest.h>

#include <thread>

#include "daemon/portmap/portmap.h"
#include "tests/support/miniupnpd_router.h"
#include "tests/support/test_env.h"

namespace quillmere_net::portmap {
namespace {

// Each test starts its own router, so a mapping or a silencing rule from one test can't reach the
// next. The test body then runs from inside the client namespace that SetUp entered.
class MiniupnpdRouter : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("miniupnpd");
        QM_REQUIRE_PROGRAM("upnpc");
        QM_REQUIRE_PROGRAM("nft");
        // start() reports trouble as text, so an empty string means the router came up.
        const std::string failure = router_.start();
        ASSERT_TRUE(failure.empty()) << failure;

        enter_ = std::make_unique<qm::test::EnterNamespace>(router_.client());
        ASSERT_TRUE(enter_->ok());
        // Ready once it answers the NAT-PMP address request.
        const std::chrono::milliseconds wait[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
        bool ready = false;
        // Tries at most 40 times and stops early once the router has died, so the assertion below
        // prints its log without sitting through the remaining waits.
        for (int i = 0; i < 40 && !ready && router_.running(); ++i)
            ready = ask(client_ip, Endpoint{router_ip, 5351}, nat_pmp::external_address_request, wait,
                        accept_opcode(0, 128))
                        .has_value();
        ASSERT_TRUE(ready) << router_.log();
    }

    // Leaves the client namespace before router_ is destroyed. When SetUp stopped before filling
    // enter_, the reset does nothing.
    void TearDown() override { enter_.reset(); }

    std::string listed() { return router_.listed(); }

    // The ASSERT sits in a void helper, so a failure marks the test as failed but returns from
    // here only; the calling test body runs on.
    void silence(const std::string& match) { ASSERT_TRUE(router_.silence(match)); }

    const Ipv4 router_ip{10, 55, 0, 1};
    const Ipv4 client_ip{10, 55, 0, 10};
    qm::test::MiniupnpdRouter router_;
    std::unique_ptr<qm::test::EnterNamespace> enter_;
};

TEST_F(MiniupnpdRouter, NatPmpMapsAndReleases) {
    auto router = Router::stand_in("10.55.0.1");
    ASSERT_TRUE(router);
    ASSERT_EQ(local_address(router_ip), client_ip);
    const Endpoint local{client_ip, 41641};
    auto result = map(*router, local, std::nullopt);
    // The streamed text is evaluated only when the assertion fails. On success std::get<Failure>
    // would throw, because the variant then holds a Lease.
    ASSERT_TRUE(std::holds_alternative<Lease>(result)) << json_name(std::get<Failure>(result));
    const Lease lease = std::get<Lease>(result);
    EXPECT_EQ(lease.method, Method::nat_pmp);
    EXPECT_EQ(lease.external.ip, (Ipv4{11, 22, 33, 1}));
    EXPECT_GT(lease.lifetime, 0u);
    // Matched from the arrow on, because the external port is the router's choice and may differ
    // from 41641.
    EXPECT_NE(listed().find("->10.55.0.10:41641"), std::string::npos);

    // Renewal keeps the external port.
    auto renewed = map(*router, local, lease);
    ASSERT_TRUE(std::holds_alternative<Lease>(renewed));
    EXPECT_EQ(std::get<Lease>(renewed).external, lease.external);

    release(lease);
    EXPECT_EQ(listed().find("->10.55.0.10:41641"), std::string::npos);
}

TEST_F(MiniupnpdRouter, PcpMapsAndReleasesWhenNatPmpIsSilenced) {
    // In this nft expression 64 is a bit offset that skips the 8-byte UDP header and 8 is the
    // width, so the first payload byte is compared with 0. PCP requests start with 2 and still get
    // through.
    silence("@th,64,8 0");  // NAT-PMP requests carry version 0 in their first byte
    const Endpoint local{client_ip, 41700};
    auto result = map(*Router::stand_in("10.55.0.1"), local, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Lease>(result)) << json_name(std::get<Failure>(result));
    const Lease lease = std::get<Lease>(result);
    EXPECT_EQ(lease.method, Method::pcp);
    EXPECT_EQ(lease.external.ip, (Ipv4{11, 22, 33, 1}));
    // The lease has to carry the nonce of its request, since a PCP release sends that nonce again.
    // A NAT-PMP lease leaves it all zero.
    EXPECT_NE(lease.nonce, (std::array<std::uint8_t, 12>{}));
    EXPECT_NE(listed().find("->10.55.0.10:41700"), std::string::npos);
    release(lease);
    EXPECT_EQ(listed().find("->10.55.0.10:41700"), std::string::npos);
}

TEST_F(MiniupnpdRouter, UpnpMapsReadsAddressAndDeletes) {
    silence("");  // neither NAT-PMP nor PCP answers
    const Endpoint local{client_ip, 41800};
    auto result = map(*Router::stand_in("10.55.0.1"), local, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Lease>(result)) << json_name(std::get<Failure>(result));
    const Lease lease = std::get<Lease>(result);
    EXPECT_EQ(lease.method, Method::upnp);
    ASSERT_TRUE(lease.service);
    EXPECT_EQ(lease.service->address.ip, router_ip);
    // Here the external port is checked exactly: the UPnP step asks for the internal port number
    // outside as well, so 41800 maps to 41800.
    EXPECT_EQ(lease.external, (Endpoint{{11, 22, 33, 1}, 41800}));
    EXPECT_EQ(lease.lifetime, 7200u);
    const std::string before = listed();
    EXPECT_NE(before.find("41800->10.55.0.10:41800"), std::string::npos) << before;
    release(lease);
    EXPECT_EQ(listed().find("->10.55.0.10:41800"), std::string::npos);
}

TEST_F(MiniupnpdRouter, SilentRouterIsNoAnswer) {
    silence("");
    // Search somewhere nobody answers, so every method stays silent.
    Router router{SocketAddress::of(Endpoint{router_ip, 1901}), Endpoint{router_ip, 5351}};
    auto result = map(router, Endpoint{client_ip, 41900}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Failure>(result));
    // With no step answered the outcome is no_answer; a router that had replied with a refusal
    // would give refused instead.
    EXPECT_EQ(std::get<Failure>(result), Failure::no_answer);
}

}  // namespace
}  // namespace quillmere_net::portmap
