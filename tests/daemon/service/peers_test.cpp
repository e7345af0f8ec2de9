// quillmered against real peers: two daemons in two network namespaces, and a daemon with
// wireguard-go. Needs root, network namespaces and /dev/net/tun; skips with the reason otherwise.
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/keys/key_text.h"
#include "core/keys/node_key.h"
#include "tests/daemon/support/daemon_side.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using quillmere_net::keys::NodeKey;

using quillmered::test::entry;
using quillmered::test::make_old;
using quillmered::test::pings;
using quillmered::test::Side;
using quillmered::test::slurp;
using quillmered::test::terminate;
using quillmered::test::tun_unavailable;
using quillmered::test::v4_of;
using quillmered::test::v6_of;
using quillmered::test::within;
using quillmered::test::without_times;
using quillmered::test::write_file;

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int k = 18; k >= 0; k -= 6) out.push_back(table[(v >> k) & 63]);
    }
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
    out.push_back('=');
    return out;
}

TEST(TwoDaemons, PingReloadReportNamesAndStop) {
    QM_REQUIRE_NAMESPACES();
    if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!qm::test::find_program("ping")) GTEST_SKIP() << "no ping program";
    qm::test::NetNamespace na("qda"), nb("qdb");
    ASSERT_TRUE(na.ok() && nb.ok());
    auto link = qm::test::connect_namespaces(na, "172.31.77.1/24", nb, "172.31.77.2/24");
    ASSERT_TRUE(link.ok);
    Side a, b;
    a.peers(entry("bee", b.pub_hex(), "172.31.77.2:47200"));
    b.peers(entry("ant", a.pub_hex(), "172.31.77.1:47200"));
    const std::string hosts = a.dir.file("hosts");
    write_file(hosts, "127.0.0.1\tlocalhost\n");
    make_old(hosts);

    const std::string bin = quillmered::test::binary_path();
    auto da = na.spawn({bin, "--dir", a.dir.path(), "--hosts", hosts}, a.dir.file("log"));
    // One of them also keeps its lines in a log file, as the service does in /var/log.
    auto db = nb.spawn({bin, "--dir", b.dir.path(), "--log", b.dir.file("quillmered.log")}, b.dir.file("log"));

    EXPECT_TRUE(within(10s, [&] { return pings(na, v4_of(b.key), false); })) << slurp(a.dir.file("log"));
    EXPECT_TRUE(within(5s, [&] { return pings(nb, v6_of(a.key), true); })) << slurp(b.dir.file("log"));

    // TCP to the other machine's overlay IPv4 address reaches that machine's own services.
    if (qm::test::find_program("python3")) {
        auto server = nb.spawn({"python3", "-c",
                                "import socket\n"
                                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                "s.bind(('0.0.0.0', 47555)); s.listen(1)\n"
                                "c, _ = s.accept(); c.sendall(b'hello'); c.close()\n"});
        const std::string connect = "import socket, time\n"
                                    "for _ in range(30):\n"
                                    "    try:\n"
                                    "        print(socket.create_connection(('" + v4_of(b.key) + "', 47555), 2).recv(5).decode()); break\n"
                                    "    except OSError:\n"
                                    "        time.sleep(0.1)\n";
        const auto got = na.run({"python3", "-c", connect}, 10s);
        EXPECT_EQ(got.output, "hello\n") << got.output;
    }

    // The first ticks write status.json with the other side direct.
    for (const Side* side : {&a, &b})
        EXPECT_TRUE(within(6s, [&] {
            return slurp(side->dir.file("status.json")).find("\"path\": \"direct\"") != std::string::npos;
        })) << slurp(side->dir.file("status.json"));
    auto report = quillmered::test::run_quillmered({"status", "--dir", b.dir.path()});
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find("ant.quillmere"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("Direct"), std::string::npos) << report.out;
    EXPECT_NE(report.out.find("This computer: " + v4_of(b.key) + " on qm0"), std::string::npos) << report.out;

    EXPECT_TRUE(within(5s, [&] { return slurp(hosts).find(v4_of(b.key) + "\tbee.quillmere") != std::string::npos; }))
        << slurp(hosts);
    EXPECT_TRUE(slurp(hosts).starts_with("127.0.0.1\tlocalhost\n"));

    // A changed peers.json is picked up by the next tick; a peer whose time runs out goes at
    // that second without any change of the file.
    const std::string other(64, '7');
    std::string cat = entry("cat", other, "172.31.77.9:47200");
    cat.pop_back();
    cat += ",\"expires_at\":" + std::to_string(::time(nullptr) + 4) + "}";
    a.peers(entry("bee", b.pub_hex(), "172.31.77.2:47200") + "," + cat);
    EXPECT_TRUE(within(6s, [&] {
        return slurp(a.dir.file("log")).find("quillmered: reloaded 2 paired devices") != std::string::npos;
    })) << slurp(a.dir.file("log"));
    EXPECT_TRUE(within(4s, [&] { return slurp(a.dir.file("status.json")).find(other) != std::string::npos; }));
    EXPECT_TRUE(within(8s, [&] { return slurp(a.dir.file("status.json")).find(other) == std::string::npos; }))
        << slurp(a.dir.file("status.json"));
    EXPECT_TRUE(within(3s, [&] { return pings(na, v4_of(b.key), false); }));

    EXPECT_EQ(terminate(da, 8s), 0);
    EXPECT_EQ(terminate(db, 8s), 0);
    const auto log = slurp(a.dir.file("log"));
    EXPECT_NE(log.find("quillmered: interface qm0 up"), std::string::npos) << log;
    EXPECT_NE(log.find("quillmered: took the .quillmere names out of " + hosts), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("quillmered: stopped\n")) << log;
    EXPECT_EQ(slurp(hosts), "127.0.0.1\tlocalhost\n");
    // Every line of the log file has its UTC time, from the first start-up line to the stop the
    // signal asked for.
    const auto kept = slurp(b.dir.file("quillmered.log"));
    EXPECT_EQ(kept, slurp(b.dir.file("log")));
    const auto untimed = without_times(kept);
    EXPECT_EQ(untimed.find("<no time>"), std::string::npos) << kept;
    EXPECT_TRUE(untimed.starts_with("quillmered: overlay ")) << kept;
    EXPECT_NE(untimed.find("\nquillmered: interface qm0 up\n"), std::string::npos) << kept;
    EXPECT_TRUE(untimed.ends_with("\nquillmered: stopping on signal 15 (SIGTERM)\nquillmered: stopped\n")) << kept;
    struct stat sb {};
    ASSERT_EQ(::stat(b.dir.file("quillmered.log").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST(OneDaemon, ASecondStopSignalEndsItAtOnce) {
    QM_REQUIRE_NAMESPACES();
    if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    qm::test::NetNamespace ns("qds");
    ASSERT_TRUE(ns.ok());
    Side a;
    a.peers(entry("bee", std::string(64, '5'), "127.0.0.1:9"));
    const std::string hosts = a.dir.file("hosts");
    write_file(hosts, "127.0.0.1\tlocalhost\n");
    make_old(hosts);
    auto daemon = ns.spawn({quillmered::test::binary_path(), "--dir", a.dir.path(), "--hosts", hosts}, a.dir.file("log"));
    ASSERT_TRUE(within(5s, [&] { return slurp(a.dir.file("log")).find("1 .quillmere name in") != std::string::npos; }))
        << slurp(a.dir.file("log"));
    // The hosts file was just written, so the stop waits for it to rest; a second signal
    // doesn't wait for that.
    ::kill(daemon.pid(), SIGTERM);
    std::this_thread::sleep_for(300ms);
    ::kill(daemon.pid(), SIGTERM);
    EXPECT_TRUE(within(1s, [&] { return !daemon.running(); }));
    EXPECT_EQ(daemon.stop(), 1);
    const auto log = slurp(a.dir.file("log"));
    EXPECT_NE(log.find("quillmered: stopping on signal 15 (SIGTERM)\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("quillmered: stopped"), std::string::npos) << log;
}

TEST(WireguardGo, PingsADaemonThroughPlainWireGuard) {
    QM_REQUIRE_NAMESPACES();
    if (auto why = tun_unavailable(); !why.empty()) GTEST_SKIP() << why;
    auto wg_go = qm::test::find_program("wireguard-go");
    auto wg = qm::test::find_program("wg");
    if (!wg_go || !wg) GTEST_SKIP() << "wireguard-go or wg is not installed";
    qm::test::NetNamespace na("qwa"), nb("qwb");
    ASSERT_TRUE(na.ok() && nb.ok());
    auto link = qm::test::connect_namespaces(na, "172.31.78.1/24", nb, "172.31.78.2/24");
    ASSERT_TRUE(link.ok);
    Side a;
    NodeKey peer = NodeKey::generate();
    a.peers(entry("gopher", quillmere_net::keys::hex(peer.public_key()), "172.31.78.2:51820"));

    // The UAPI socket of wireguard-go is shared across namespaces: the name must be unique.
    const std::string ifname = qm::test::unique_name("qwg");
    ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
    auto go = nb.spawn({*wg_go, "-f", ifname}, a.dir.file("wg.log"));
    const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    ASSERT_TRUE(within(5s, [&] { return ::access(sock.c_str(), F_OK) == 0; })) << slurp(a.dir.file("wg.log"));
    const std::string keyfile = a.dir.file("wg.key");
    write_file(keyfile, base64(peer.bytes()) + "\n");
    ::chmod(keyfile.c_str(), 0600);
    auto set = nb.run({*wg, "set", ifname, "private-key", keyfile, "listen-port", "51820", "peer",
                       base64(a.key.public_key()), "endpoint", "172.31.78.1:47200", "allowed-ips",
                       "10.77.0.0/16,fd71:6c6d:7265::/48", "persistent-keepalive", "5"});
    ASSERT_EQ(set.exit_status, 0) << set.output;
    ASSERT_EQ(nb.run({"ip", "addr", "add", v4_of(peer) + "/16", "dev", ifname}).exit_status, 0);
    ASSERT_EQ(nb.run({"ip", "addr", "add", v6_of(peer) + "/48", "dev", ifname}).exit_status, 0);
    ASSERT_EQ(nb.run({"ip", "link", "set", ifname, "mtu", "1280", "up"}).exit_status, 0);

    auto da = na.spawn({quillmered::test::binary_path(), "--dir", a.dir.path()}, a.dir.file("log"));
    EXPECT_TRUE(within(10s, [&] { return pings(na, v4_of(peer), false); })) << slurp(a.dir.file("log"));
    EXPECT_TRUE(within(5s, [&] { return pings(nb, v4_of(a.key), false); })) << slurp(a.dir.file("log"));
    EXPECT_TRUE(within(5s, [&] { return pings(nb, v6_of(a.key), true); })) << slurp(a.dir.file("log"));
    EXPECT_EQ(terminate(da, 5s), 0);
    go.stop(3s);
    ::unlink(sock.c_str());
}

}  // namespace
