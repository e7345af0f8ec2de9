// "quillmered join" next to a running service: the service, started as root in a network
// namespace of its own on the join's folder, picks the Mac up from "peers.json" by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/daemon/join/fake_mac.h"
#include "tests/daemon/join/run_join.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using quillmered::test::slurp;
using quillmered::test::within;

TEST(JoinWithService, TheRunningServiceListsTheJoinedMac) {
    QM_REQUIRE_NAMESPACES();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    if (!std::ifstream(quillmered::test::binary_path()).good()) GTEST_SKIP() << "quillmered is not built";
    qm::test::NetNamespace ns("qjs");
    ASSERT_TRUE(ns.ok());
    quillmered::test::Folder dir;
    auto daemon = ns.spawn({quillmered::test::binary_path(), "--dir", dir.path}, dir.file("log"));
    ASSERT_TRUE(within(5s, [&] { return slurp(dir.file("status.json")).find("\"listen_port\"") != std::string::npos; }))
        << slurp(dir.file("log"));

    quillmered::test::FakeMac mac;
    mac.listen();
    auto r = quillmered::test::run_join({"join", "--dir", dir.path, "--name", "Box", "-"}, mac.invite() + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("The network service isn't running here"), std::string::npos) << r.out;

    std::string mac_hex;
    for (auto b : mac.network_key) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        mac_hex += two;
    }
    // The service looks at its folder every two seconds; the Mac shows up in its status and,
    // through it, in what "quillmered status" and "peers" report.
    EXPECT_TRUE(within(6s, [&] { return slurp(dir.file("status.json")).find(mac_hex) != std::string::npos; }))
        << slurp(dir.file("status.json")) << slurp(dir.file("log"));
    auto status = quillmered::test::run_quillmered({"status", "--dir", dir.path});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("  mac.quillmere "), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("isn't running"), std::string::npos) << status.out;
    auto peers = quillmered::test::run_quillmered({"peers", "--dir", dir.path});
    EXPECT_TRUE(peers.out.starts_with("Mac \u2014 mac.quillmere (10.77.")) << peers.out;
    EXPECT_NE(slurp(dir.file("log")).find("reloaded 1 paired devices"), std::string::npos) << slurp(dir.file("log"));
    EXPECT_EQ(daemon.stop(), 0) << slurp(dir.file("log"));
}

}  // namespace
