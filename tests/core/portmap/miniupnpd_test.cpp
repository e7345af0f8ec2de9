// Port mapping against a real miniupnpd acting as the router between a client namespace and a
// "WAN" namespace. The WAN address is public-looking (miniupnpd refuses private ones) and
// exists only on a veth inside the test's namespaces.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/portmap/portmap.h"
#include "tests/support/test_env.h"

namespace quillmere_net::portmap {
namespace {

using qm::test::NetNamespace;

// SetUp builds the three namespaces, starts the daemon inside the router and then moves the test
// itself into the client, so tests call map and release as an ordinary LAN host. Commands meant
// for the router still go through rtr_. An assertion that fails in SetUp ends it early, and gtest
// then skips the test body but still calls TearDown.
class MiniupnpdRouter : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("miniupnpd");
        QM_REQUIRE_PROGRAM("upnpc");
        QM_REQUIRE_PROGRAM("nft");
        rtr_ = std::make_unique<NetNamespace>("rtr");
        cli_ = std::make_unique<NetNamespace>("cli");
        wan_ = std::make_unique<NetNamespace>("wan");
        ASSERT_TRUE(rtr_->ok() && cli_->ok() && wan_->ok());
        // The router is the first argument in both calls, so lan.a_if and up.a_if name its own two
        // interfaces. The rules and the daemon's configuration below are built from those names.
        auto lan = qm::test::connect_namespaces(*rtr_, "10.55.0.1/24", *cli_, "10.55.0.10/24");
        auto up = qm::test::connect_namespaces(*rtr_, "11.22.33.1/24", *wan_, "11.22.33.2/24");
        ASSERT_TRUE(lan.ok && up.ok);
        ASSERT_EQ(cli_->run({"ip", "route", "add", "default", "via", "10.55.0.1"}).exit_status, 0);
        // Without forwarding the kernel would not pass packets between the LAN and WAN interfaces,
        // whatever the forward chain accepts.
        ASSERT_EQ(rtr_->run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).exit_status, 0);
        // The tables miniupnpd's nftables backend expects, plus an input chain for silencing.
        const std::string tables = "table inet filter {\n"
                                   " chain input { type filter hook input priority 0; policy accept; }\n"
                                   " chain forward { type filter hook forward priority 0; policy drop;"
                                   " ct state established,related accept; jump miniupnpd; iifname \"" +
                                   lan.a_if +
                                   "\" accept; }\n"
                                   " chain miniupnpd { }\n"
                                   " chain prerouting { type nat hook prerouting priority -100; policy accept;"
                                   " jump prerouting_miniupnpd; }\n"
                                   " chain postrouting { type nat hook postrouting priority 100; policy accept;"
                                   " jump postrouting_miniupnpd; oifname \"" +
                                   up.a_if +
                                   "\" masquerade; }\n"
                                   " chain prerouting_miniupnpd { }\n"
                                   " chain postrouting_miniupnpd { }\n"
                                   "}\n";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before nft reads it.
        std::ofstream(dir_.file("tables.nft")) << tables;
        ASSERT_EQ(rtr_->run({"nft", "-f", dir_.file("tables.nft")}).exit_status, 0);
        // Port 34800 must match the URL in listed(). The allow line covers ports 1024-65535 for
        // the client's subnet, so local ports such as 41641 can be mapped, and the deny line turns
        // down everything else.
        std::ofstream(dir_.file("miniupnpd.conf"))
            << "ext_ifname=" << up.a_if << "\nlistening_ip=" << lan.a_if
            << "\nhttp_port=34800\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
               "notify_interval=60\nclean_ruleset_interval=600\nuuid=3f1c6a52-6f0e-4b57-9d2a-0c5e7d1f4a11\n"
               "lease_file="
            << dir_.file("leases") << "\nallow 1024-65535 10.55.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        // With -d the daemon stays in the foreground, so daemon_ follows the real process and its
        // output lands in the log that a failed start prints.
        daemon_ = rtr_->spawn({"miniupnpd", "-f", dir_.file("miniupnpd.conf"), "-d", "-4", "-P", dir_.file("pid")},
                              dir_.file("miniupnpd.log"));
        ASSERT_TRUE(daemon_.started());

        // From here until TearDown the sockets the test opens belong to the client, which makes
        // requests reach the router over the LAN link.
        enter_ = std::make_unique<qm::test::EnterNamespace>(*cli_);
        ASSERT_TRUE(enter_->ok());
        // Ready once it answers the NAT-PMP address request.
        const std::chrono::milliseconds wait[] = {std::chrono::milliseconds(100), std::chrono::milliseconds(200)};
        bool ready = false;
        // A NAT-PMP reply has version 0 and the request's opcode plus 128, so the address request,
        // opcode 0, is answered with 128. The loop also ends when the daemon exits, so a bad
        // configuration fails at once instead of using up all 40 rounds.
        for (int i = 0; i < 40 && !ready && daemon_.running(); ++i)
            ready = ask(client_ip, Endpoint{router_ip, 5351}, nat_pmp::external_address_request, wait,
                        accept_opcode(0, 128))
                        .has_value();
        ASSERT_TRUE(ready) << daemon_.log();
    }

    // Leaves the client namespace before the members are destroyed. If SetUp stopped early the
    // pointer is still null and reset does nothing.
    void TearDown() override { enter_.reset(); }

    // The mappings miniupnpd reports to a UPnP client.
    std::string listed() { return cli_->run({"upnpc", "-u", "http://10.55.0.1:34800/rootDesc.xml", "-l"}, std::chrono::seconds(15)).output; }

    // Puts the match between the port test and the drop, so an empty match drops all UDP to 5351.
    // Call it from the test body, not earlier, because SetUp's readiness check needs an answer
    // from that port.
    void silence(const std::string& match) {
        ASSERT_EQ(rtr_->run({"nft", "add rule inet filter input udp dport 5351 " + match + " drop"}).exit_status, 0);
    }

    const Ipv4 router_ip{10, 55, 0, 1};
    const Ipv4 client_ip{10, 55, 0, 10};
    // Members are destroyed in reverse order: the daemon goes before the namespaces it runs in and
    // before the directory that holds its files.
    qm::test::TempDir dir_;
    std::unique_ptr<NetNamespace> rtr_, cli_, wan_;
    qm::test::ChildProcess daemon_;
    std::unique_ptr<qm::test::EnterNamespace> enter_;
};

TEST_F(MiniupnpdRouter, NatPmpMapsAndReleases) {
    auto router = Router::stand_in("10.55.0.1");
    ASSERT_TRUE(router);
    // Confirms that the test runs in the client namespace and that the route to the router starts
    // from the address to be mapped.
    ASSERT_EQ(local_address(router_ip), client_ip);
    const Endpoint local{client_ip, 41641};
    auto result = map(*router, local, std::nullopt);
    // The streamed std::get<Failure> is evaluated only when the assertion fails, so it does not
    // throw when the result is a Lease.
    ASSERT_TRUE(std::holds_alternative<Lease>(result)) << json_name(std::get<Failure>(result));
    const Lease lease = std::get<Lease>(result);
    EXPECT_EQ(lease.method, Method::nat_pmp);
    EXPECT_EQ(lease.external.ip, (Ipv4{11, 22, 33, 1}));
    EXPECT_GT(lease.lifetime, 0u);
    // Asks over UPnP, a different protocol from the one that made the mapping. Only the internal
    // side is compared, as the router may choose the external port.
    EXPECT_NE(listed().find("->10.55.0.10:41641"), std::string::npos);

    // Renewal keeps the external port.
    auto renewed = map(*router, local, lease);
    ASSERT_TRUE(std::holds_alternative<Lease>(renewed));
    EXPECT_EQ(std::get<Lease>(renewed).external, lease.external);

    release(lease);
    EXPECT_EQ(listed().find("->10.55.0.10:41641"), std::string::npos);
}

TEST_F(MiniupnpdRouter, PcpMapsAndReleasesWhenNatPmpIsSilenced) {
    // The match reads 8 bits at offset 64 of the transport header, which is the first payload byte
    // after the 8-byte UDP header. PCP requests carry version 2 there and still pass.
    silence("@th,64,8 0");  // NAT-PMP requests carry version 0 in their first byte
    const Endpoint local{client_ip, 41700};
    auto result = map(*Router::stand_in("10.55.0.1"), local, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Lease>(result)) << json_name(std::get<Failure>(result));
    const Lease lease = std::get<Lease>(result);
    EXPECT_EQ(lease.method, Method::pcp);
    EXPECT_EQ(lease.external.ip, (Ipv4{11, 22, 33, 1}));
    // PCP ties a mapping to its nonce, so the lease has to keep the one used for release to delete
    // the mapping.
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
    // Here the external port must equal the local one, 41800, and the listing below is checked for
    // both sides.
    EXPECT_EQ(lease.external, (Endpoint{{11, 22, 33, 1}, 41800}));
    EXPECT_EQ(lease.lifetime, 7200u);
    const std::string before = listed();
    EXPECT_NE(before.find("41800->10.55.0.10:41800"), std::string::npos) << before;
    release(lease);
    EXPECT_EQ(listed().find("->10.55.0.10:41800"), std::string::npos);
}

TEST_F(MiniupnpdRouter, SilentRouterIsNoAnswer) {
    // Stops NAT-PMP and PCP on port 5351. UPnP is silenced by the search port 1901 below, since
    // SSDP listens on 1900.
    silence("");
    // Search somewhere nobody answers, so every method stays silent.
    Router router{SocketAddress::of(Endpoint{router_ip, 1901}), Endpoint{router_ip, 5351}};
    auto result = map(router, Endpoint{client_ip, 41900}, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Failure>(result));
    EXPECT_EQ(std::get<Failure>(result), Failure::no_answer);
}

}  // namespace
}  // namespace quillmere_net::portmap
