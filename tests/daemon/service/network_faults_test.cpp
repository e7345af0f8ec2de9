// Two quillmered daemons in two network namespaces under what the network does to them: a flood
// of handshake initiations from a million spoofed addresses, a path probe recorded and sent again
// by a stranger after a restart, and the link going dark again and again. Needs root, network
// namespaces and /dev/net/tun; skips with the reason otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/keys/node_key.h"
#include "core/paths/candidates.h"
#include "core/wg/cookie.h"
#include "core/wg/messages.h"
#include "tests/daemon/support/daemon_side.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/support/test_env.h"

namespace {

using namespace std::chrono_literals;
using quillmered::test::entry;
using quillmered::test::pings;
using quillmered::test::Side;
using quillmered::test::slurp;
using quillmered::test::terminate;
using quillmered::test::v4_of;
using quillmered::test::within;
using Clock = std::chrono::steady_clock;

// A file descriptor closed when dropped.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in v4_address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// Two daemons on the two ends of a veth pair (172.31.<net>.1 and .2), each knowing the other,
// started and pinging each other through the tunnel.
class DaemonPair : public ::testing::Test {
protected:
    void start(int net) {
        connect(net);
        if (!HasFatalFailure()) start_both();
    }
    void connect(int net) {
        subnet = "172.31." + std::to_string(net) + ".";
        na = std::make_unique<qm::test::NetNamespace>("qfa");
        nb = std::make_unique<qm::test::NetNamespace>("qfb");
        ASSERT_TRUE(na->ok() && nb->ok());
        link = qm::test::connect_namespaces(*na, subnet + "1/24", *nb, subnet + "2/24");
        ASSERT_TRUE(link.ok);
    }
    void start_both() {
        introduce();
        start_b();
        start_a();
        ASSERT_TRUE(within(10s, [&] { return pings(*na, v4_of(b.key)); })) << slurp(a.dir.file("log"));
    }
    void introduce() {
        a.peers(entry("bee", b.pub_hex(), subnet + "2:47200"));
        b.peers(entry("ant", a.pub_hex(), subnet + "1:47200"));
    }
    void start_a() { da = na->spawn({quillmered::test::binary_path(), "--dir", a.dir.path()}, a.dir.file("log")); }
    void start_b() { db = nb->spawn({quillmered::test::binary_path(), "--dir", b.dir.path()}, b.dir.file("log")); }
    // Waits until a restarted daemon has its interface again.
    static bool up(const Side& side, std::size_t times) {
        return within(10s, [&] {
            const auto log = slurp(side.dir.file("log"));
            std::size_t n = 0;
            for (auto at = log.find("interface qm0 up"); at != std::string::npos; at = log.find("interface qm0 up", at + 1)) ++n;
            return n >= times;
        });
    }
    void TearDown() override {
        if (da.started()) terminate(da, 5s);
        if (db.started()) terminate(db, 5s);
    }

    std::string subnet;
    std::unique_ptr<qm::test::NetNamespace> na, nb;
    qm::test::VethLink link;
    Side a, b;
    qm::test::ChildProcess da, db;
};

#define QM_REQUIRE_DAEMONS()                                                                   \
    do {                                                                                       \
        QM_REQUIRE_NAMESPACES();                                                               \
        if (auto why = quillmered::test::tun_unavailable(); !why.empty()) GTEST_SKIP() << why; \
        QM_REQUIRE_PROGRAM("ping");                                                            \
    } while (0)

// A million handshake initiations with a right mac1 (all it takes is b's public key), each from
// an address of its own that a raw socket makes up: b answers what it can, and a peer that
// restarts right after handshakes with it at once. (b used to fill its table of sender
// addresses and then turn away every address it did not hold until it was restarted.)
TEST_F(DaemonPair, AMillionSpoofedInitiationsThenARestartedPeerHandshakesAtOnce) {
    QM_REQUIRE_DAEMONS();
    start(81);
    if (HasFatalFailure()) return;
    // b's answers to the made-up addresses go back to a's namespace, which drops them.
    ASSERT_EQ(nb->run({"ip", "route", "add", "11.0.0.0/8", "via", subnet + "1"}).exit_status, 0);

    const auto mac1_key = quillmere_net::wg::PeerKeys::from_public(b.key.public_key()).mac1_key;
    constexpr std::size_t batch = 512, forged_kinds = 64;
    constexpr std::size_t header = sizeof(iphdr) + sizeof(udphdr);
    constexpr std::size_t size = header + quillmere_net::wg::initiation_size;
    std::vector<std::array<std::uint8_t, size>> packets(batch);
    std::vector<std::array<std::uint8_t, quillmere_net::wg::initiation_size>> forged(forged_kinds);
    for (std::uint32_t k = 0; k < forged_kinds; ++k) {
        auto& m = forged[k];
        m.fill(0);
        m[0] = 1;
        std::memcpy(m.data() + 4, &k, sizeof k);
        for (std::size_t i = 8; i < 116; ++i) m[i] = static_cast<std::uint8_t>(i * 31 + k);
        const auto mac1 = quillmere_net::wg::compute_mac1(mac1_key, m);
        std::copy(mac1.begin(), mac1.end(), m.begin() + 116);
    }
    const sockaddr_in to = v4_address(subnet + "2", 47200);
    std::vector<iovec> iov(batch);
    std::vector<mmsghdr> messages(batch);
    std::size_t sent = 0;
    const auto flood_start = Clock::now();
    {
        qm::test::EnterNamespace inside(*na);
        ASSERT_TRUE(inside.ok());
        Fd raw(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
        ASSERT_GE(raw.fd, 0) << std::strerror(errno);
        constexpr std::uint32_t total = 1'000'000;
        for (std::uint32_t first = 0; first < total; first += batch) {
            for (std::size_t i = 0; i < batch; ++i) {
                const std::uint32_t n = first + static_cast<std::uint32_t>(i);
                auto& p = packets[i];
                p.fill(0);
                auto* ip = reinterpret_cast<iphdr*>(p.data());
                ip->version = 4;
                ip->ihl = 5;
                ip->ttl = 64;
                ip->protocol = IPPROTO_UDP;
                ip->tot_len = htons(static_cast<std::uint16_t>(size));
                ip->saddr = htonl((11u << 24) | n);  // 11.0.0.0/8: a million distinct senders
                ip->daddr = to.sin_addr.s_addr;
                auto* udp = reinterpret_cast<udphdr*>(p.data() + sizeof(iphdr));
                udp->source = htons(40000);
                udp->dest = to.sin_port;
                udp->len = htons(static_cast<std::uint16_t>(size - sizeof(iphdr)));
                const auto& m = forged[n % forged_kinds];
                std::copy(m.begin(), m.end(), p.begin() + header);
                iov[i] = {p.data(), size};
                messages[i] = {};
                messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
                messages[i].msg_hdr.msg_namelen = sizeof to;
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            for (std::size_t done = 0; done < batch;) {
                const int r = ::sendmmsg(raw.fd, messages.data() + done, static_cast<unsigned>(batch - done), 0);
                if (r < 0 && errno == ENOBUFS) continue;
                ASSERT_GT(r, 0) << std::strerror(errno);
                done += static_cast<std::size_t>(r);
            }
            sent += batch;
        }
    }
    const auto flood_time = Clock::now() - flood_start;
    std::printf("flood: %zu initiations from distinct addresses in %.2f s\n", sent,
                std::chrono::duration<double>(flood_time).count());
    ASSERT_TRUE(db.running()) << slurp(b.dir.file("log"));
    EXPECT_TRUE(within(5s, [&] {
        return slurp(b.dir.file("log")).find("quillmered: handshake flood: answering with cookie replies") !=
               std::string::npos;
    })) << slurp(b.dir.file("log"));

    // a restarts: its first ping after its interface is up needs a new handshake with b, which
    // b answers (through a cookie reply while it counts itself under load) instead of turning a
    // away for good. On a quiet machine the first ping gets through; a loaded one may need a few
    // seconds before a's loop runs, so the time it took is printed rather than judged here.
    EXPECT_EQ(terminate(da, 5s), 0);
    start_a();
    ASSERT_TRUE(up(a, 2)) << slurp(a.dir.file("log"));
    const auto restarted = Clock::now();
    int tries = 0;
    EXPECT_TRUE(within(15s, [&] {
        ++tries;
        return pings(*na, v4_of(b.key));
    })) << "a's log:\n"
        << slurp(a.dir.file("log")) << "b's log:\n"
        << slurp(b.dir.file("log"));
    std::printf("the restarted peer reached b after %d ping(s), %.2f s after its interface was up\n", tries,
                std::chrono::duration<double>(Clock::now() - restarted).count());
}

// A probe a sent to b, recorded on the way and sent again by a stranger after b restarted: b
// neither answers the stranger nor probes it. A fresh probe from the same address is answered,
// so the stranger does hear b when b speaks. (After a restart b used to answer a recorded probe
// and go on to probe the stranger.) The stranger has a namespace and a link to b of its own: an
// address of a's own would be one of a's candidates, which b probes anyway.
TEST_F(DaemonPair, AProbeRecordedBeforeARestartIsNotAnsweredAfterIt) {
    QM_REQUIRE_DAEMONS();
    connect(82);
    if (HasFatalFailure()) return;
    qm::test::NetNamespace nc("qfc");
    ASSERT_TRUE(nc.ok());
    ASSERT_TRUE(qm::test::connect_namespaces(nc, "172.31.84.9/24", *nb, "172.31.84.2/24").ok);
    std::unique_ptr<Fd> recorder;
    {
        qm::test::EnterNamespace inside(*nb);
        ASSERT_TRUE(inside.ok());
        recorder = std::make_unique<Fd>(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP));
        ASSERT_GE(recorder->fd, 0) << std::strerror(errno);
    }
    // a alone probes b's address until it is answered (once b is up, a may take b's handshake
    // for the path and probe again only as a keepalive, 25 s on).
    introduce();
    start_a();

    // The first probe from a to b that the recorder saw.
    std::vector<std::uint8_t> recorded;
    const sockaddr_in from_a = v4_address(subnet + "1", 47200);
    const auto record_until = Clock::now() + 10s;
    while (recorded.empty() && Clock::now() < record_until) {
        pollfd p{recorder->fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::array<std::uint8_t, 2048> d{};
        const ssize_t n = ::recv(recorder->fd, d.data(), d.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
        const auto* ip = reinterpret_cast<const iphdr*>(d.data());
        const auto* udp = reinterpret_cast<const udphdr*>(d.data() + ip->ihl * 4);
        const std::uint8_t* payload = d.data() + ip->ihl * 4 + sizeof(udphdr);
        const std::size_t length = static_cast<std::size_t>(n) - ip->ihl * 4 - sizeof(udphdr);
        if (ip->saddr == from_a.sin_addr.s_addr && udp->dest == htons(47200) &&
            length == quillmere_net::candidates::probe_size && payload[0] == quillmere_net::candidates::probe_type)
            recorded.assign(payload, payload + length);
    }
    const auto recorded_at = Clock::now();
    recorder.reset();
    ASSERT_FALSE(recorded.empty()) << "no probe from a to b was seen";
    start_b();
    ASSERT_TRUE(within(10s, [&] { return pings(*na, v4_of(b.key)); })) << slurp(a.dir.file("log"));

    // b takes probes sent a few seconds before it started (they may have been on their way):
    // the recording is older than that when b comes back.
    std::this_thread::sleep_until(recorded_at + 7s);
    EXPECT_EQ(terminate(db, 5s), 0);
    start_b();
    ASSERT_TRUE(up(b, 2)) << slurp(b.dir.file("log"));
    ASSERT_TRUE(within(10s, [&] { return pings(*na, v4_of(b.key)); })) << slurp(b.dir.file("log"));

    qm::test::EnterNamespace inside(nc);
    ASSERT_TRUE(inside.ok());
    Fd stranger(::socket(AF_INET, SOCK_DGRAM, 0));
    const sockaddr_in to_b = v4_address("172.31.84.2", 47200);
    const auto send_to_b = [&](std::span<const std::uint8_t> datagram) {
        return ::sendto(stranger.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_b),
                        sizeof to_b) == static_cast<ssize_t>(datagram.size());
    };
    // Counts what b sends the stranger within `span`: acknowledgements and probes.
    const auto heard = [&](std::chrono::milliseconds span) {
        int n = 0;
        const auto until = Clock::now() + span;
        while (Clock::now() < until) {
            pollfd p{stranger.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::array<std::uint8_t, 2048> d{};
            if (::recv(stranger.fd, d.data(), d.size(), 0) > 0) ++n;
        }
        return n;
    };
    ASSERT_TRUE(send_to_b(recorded));
    EXPECT_EQ(heard(3s), 0);

    // A fresh probe in a's name from the same address: b answers it.
    const auto key = quillmere_net::candidates::probe_key(a.key.bytes(), b.key.public_key());
    const auto wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const auto fresh = quillmere_net::candidates::encode_probe(
        a.key.public_key(), quillmere_net::candidates::stamped_nonce(static_cast<std::uint32_t>(wall.count()), 7), key);
    ASSERT_TRUE(send_to_b(fresh));
    EXPECT_GE(heard(1s), 1);
}

// The link between the two goes dark (every UDP datagram in and out of a's namespace dropped)
// for 18 s, twice, while a pings b: each time the pings get through again within a few seconds
// of the link coming back. (After the second blackout the tunnel used to stay down for about
// 94 s, waiting out the back-off of an unreachable verdict with nothing sent.)
TEST_F(DaemonPair, AfterEveryBlackoutTheTunnelIsBackWithinSecondsOfTheLink) {
    QM_REQUIRE_DAEMONS();
    QM_REQUIRE_PROGRAM("nft");
    start(83);
    if (HasFatalFailure()) return;
    // Traffic leaving all the time makes the daemons notice a silent path within seconds.
    auto pinger = na->spawn({"ping", "-q", "-i", "0.2", v4_of(b.key)});
    const std::string name = qm::test::unique_name("qmdark"), table = "inet " + name;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto dark = na->shell("nft add table " + table + " && nft add chain " + table +
                                    " in '{ type filter hook input priority 0; policy accept; }' && nft add rule " +
                                    table + " in meta l4proto udp drop && nft add chain " + table +
                                    " out '{ type filter hook output priority 0; policy accept; }' && nft add rule " +
                                    table + " out meta l4proto udp drop");
        ASSERT_EQ(dark.exit_status, 0) << dark.output;
        std::this_thread::sleep_for(18s);
        EXPECT_FALSE(pings(*na, v4_of(b.key)));
        ASSERT_EQ(na->run({"nft", "delete", "table", "inet", name}).exit_status, 0);
        const auto back = Clock::now();
        EXPECT_TRUE(within(8s, [&] { return pings(*na, v4_of(b.key)); }))
            << slurp(a.dir.file("log")) << slurp(b.dir.file("log"));
        std::printf("round %d: pings again %.1f s after the link came back\n", round,
                    std::chrono::duration<double>(Clock::now() - back).count());
        std::this_thread::sleep_for(3s);
    }
    pinger.stop();
}

}  // namespace
