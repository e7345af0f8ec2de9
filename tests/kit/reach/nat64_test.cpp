/*
 * Tests how a NAT64 prefix is derived from DNS answers, and how a NAT type is turned into a hole
 * punching forecast. Two table tests call the pure functions directly. The fixture then covers the
 * whole path: it starts dnsmasq in a network namespace, runs the probe program there and compares
 * what it prints. The namespace's resolver files must be in place before the probe runs, and each
 * DNS server must be gone before the next one binds the same port.
 */
#include "kit/reach/hole_punching.h"
#include "kit/reach/nat64.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::reach {
namespace {

using namespace std::chrono_literals;

// Builds a 16-byte address from a prefix padded with zeros to 12 bytes and an IPv4 address in the
// last 4, the layout of a 96-bit NAT64 prefix.
std::vector<std::uint8_t> v6(std::initializer_list<std::uint8_t> head, std::array<std::uint8_t, 4> tail) {
    std::vector<std::uint8_t> bytes(head);
    bytes.resize(12, 0);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(NAT64, PrefixFromAnswers) {
    const std::vector<std::uint8_t> wellKnown{0x00, 0x64, 0xff, 0x9b};
    struct Case {
        std::vector<std::vector<std::uint8_t>> answers;
        std::optional<std::string> prefix;
    };
    const std::vector<Case> cases = {
        {{v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 170})}, "64:ff9b::"},
        {{v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 171})}, "64:ff9b::"},
        {{v6({0x20, 0x01, 0x0d, 0xb8, 0, 1}, {192, 0, 0, 170})}, "2001:db8:1::"},
        {{v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 1})}, std::nullopt},
        {{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, {192, 0, 0, 170})}, std::nullopt},
        {{v6({}, {192, 0, 0, 170})}, std::nullopt},
        {{{192, 0, 0, 170}}, std::nullopt},
        {{{192, 0, 0, 170}, v6({0x00, 0x64, 0xff, 0x9b}, {192, 0, 0, 170})}, "64:ff9b::"},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(NAT64::prefix(cases[i].answers), cases[i].prefix) << i;
}

TEST(HolePunching, OutlookTable) {
    using Case = HolePunching::Outlook::Case;
    // Without the first flag the forecast is unknown whatever the NAT type. The type names match
    // by exact case, so "Symmetric" is unknown while "symmetric" is blocked.
    const std::vector<std::tuple<bool, std::optional<std::string>, Case>> cases = {
        {false, "open", Case::unknown},         {true, std::nullopt, Case::unknown},
        {true, "open", Case::likely},           {true, "endpoint-independent", Case::likely},
        {true, "address-dependent", Case::blocked}, {true, "symmetric", Case::blocked},
        {true, "Symmetric", Case::unknown},     {true, "OPEN", Case::unknown},
        {true, "carrier", Case::unknown},
    };
    for (const auto& [board, nat, which] : cases) {
        const auto outlook = HolePunching::outlook(board, nat);
        EXPECT_EQ(outlook.which, which) << board << " " << nat.value_or("-");
        if (which == Case::blocked) { EXPECT_EQ(outlook.reason, HolePunching::blockedReason); }
    }
}

// dnsmasq answering inside a namespace of the test's; the probe resolves through it.
class NAT64Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        QM_REQUIRE_PROGRAM("dnsmasq");
        ns = std::make_unique<test::NetNamespace>("n64");
        if (!ns->ok()) GTEST_SKIP() << "no namespace";
        // ip netns exec mounts the files of this directory over those in /etc, which is how the
        // probe gets a resolver of its own.
        etc = std::filesystem::path("/etc/netns") / ns->name();
        std::filesystem::create_directories(etc);
        std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
        // Nothing from /etc/hosts may answer for the name.
        std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n";
    }
    void TearDown() override {
        dns.reset();
        std::error_code ignored;
        // The path is still empty when SetUp skipped before setting it, and TearDown runs in that
        // case too.
        if (!etc.empty()) std::filesystem::remove_all(etc, ignored);
    }

    // The probe's answer with dnsmasq holding these records.
    std::string discover(const std::vector<std::string>& records) {
        std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                                      "--bind-interfaces", "--port=53", "--pid-file=" + dir.file("dnsmasq.pid")};
        for (const auto& record : records) argv.push_back("--address=/ipv4only.arpa/" + record);
        dns = std::make_unique<test::ChildProcess>(ns->wrap(argv), dir.file("dnsmasq.log"));
        // Polls until dnsmasq holds UDP port 53, with sleeps of 2 seconds in all, since a probe
        // started sooner could find no server.
        for (int i = 0; i < 100; ++i) {
            if (ns->run({"ss", "-Hulpn", "sport = :53"}).output.find("dnsmasq") != std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        const auto probe = ns->run({qm::test::buildPath("tests/kit/reach/nat64_probe")});
        dns.reset();
        auto out = probe.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Members are destroyed in reverse order, so the server goes before its namespace, and both go
    // before the directory with its log and pid file.
    test::TempDir dir;
    std::unique_ptr<test::NetNamespace> ns;
    std::unique_ptr<test::ChildProcess> dns;
    std::filesystem::path etc;
};

TEST_F(NAT64Discovery, ThroughTheNamespacesResolver) {
    EXPECT_EQ(discover({"64:ff9b::c000:aa"}), "64:ff9b::");
    EXPECT_EQ(discover({"::ffff:192.0.0.170"}), "none");
    EXPECT_EQ(discover({"192.0.0.170"}), "none") << "an A record alone is no NAT64";
}

}  // namespace
}  // namespace qm::reach
