// The STUN client against real servers (coturn and stund) in the test's own namespaces, and the
// NAT kind behind a Linux masquerading router.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/stun/client.h"
#include "tests/support/test_env.h"

namespace quillmere_net::stun {
namespace {

using namespace std::chrono_literals;
using qm::test::NetNamespace;

// One UDP socket of the node and a client; time is driven by the test, the network is real.
class Node {
public:
    explicit Node(std::array<std::uint8_t, 4> bind_ip) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, bind_ip.data(), 4);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        local_ = Address::v4(bind_ip, ntohs(sa.sin_port));
    }
    ~Node() { ::close(fd_); }
    const Address& local() const { return local_; }

    // Sends what is due at `now`, then reads answers for up to `wait` of real time.
    std::size_t turn(StunClient& client, Instant now, std::chrono::milliseconds wait = 300ms) {
        auto requests = client.send_due(now);
        for (const Request& r : requests) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            std::memcpy(&to.sin_addr, r.server.ip.data(), 4);
            to.sin_port = htons(r.server.port);
            ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        const auto until = std::chrono::steady_clock::now() + wait;
        std::uint8_t buf[1500];
        while (std::chrono::steady_clock::now() < until) {
            timeval tv{0, 20000};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) client.handle(std::span(buf, static_cast<std::size_t>(n)), now);
            bool waiting = false;
            for (const Server& s : client.server_states()) waiting = waiting || s.sent_at.has_value();
            if (!waiting) break;
        }
        return requests.size();
    }

    // Asks until every server answered (servers may still be starting).
    bool settle(StunClient& client, Instant& now) {
        for (int i = 0; i < 30; ++i) {
            turn(client, now);
            bool all = true;
            for (const Server& s : client.server_states()) all = all && s.mapped.has_value();
            if (all) return true;
            now += 500ms;
        }
        return false;
    }

private:
    int fd_ = -1;
    Address local_;
};

qm::test::ChildProcess coturn(const NetNamespace& ns, const std::string& ip, int port, const qm::test::TempDir& dir) {
    const std::string tag = ip + "_" + std::to_string(port);
    return ns.spawn({"turnserver", "-n", "-L", ip, "-p", std::to_string(port), "--stun-only", "--no-tls", "--no-dtls",
                     "--no-cli", "-l", "stdout", "--simple-log", "--pidfile=" + dir.file(tag + ".pid")},
                    dir.file(tag + ".log"));
}

TEST(StunServers, CoturnAndStundGiveTheReflexiveAddress) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("turnserver");
    QM_REQUIRE_PROGRAM("stund");
    qm::test::TempDir dir;
    NetNamespace ns("stun");
    ASSERT_TRUE(ns.ok());
    auto turn = coturn(ns, "127.0.0.1", 34780, dir);
    // stund answers with the older MAPPED-ADDRESS too; it needs a second local address.
    auto stund = ns.spawn({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", "34782", "-o", "34783"},
                          dir.file("stund.log"));
    qm::test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    Node node({127, 0, 0, 1});
    Instant now{};
    StunClient client({Address::v4({127, 0, 0, 1}, 34780), Address::v4({127, 0, 0, 1}, 34782)}, 25s, now);
    client.set_local({node.local()});
    ASSERT_TRUE(node.settle(client, now)) << turn.log() << stund.log();
    EXPECT_EQ(client.mapped(), std::vector<Address>{node.local()});
    EXPECT_EQ(client.nat_kind(), NatKind::open);

    // The server stops: the refresh goes unanswered and is retried at 0, 0.5, 1.5 and 3.5 s,
    // then the address is dropped at 7.5 s.
    StunClient alone({Address::v4({127, 0, 0, 1}, 34780)}, 25s, now);
    ASSERT_TRUE(node.settle(alone, now));
    turn.stop();
    const Instant refresh = *alone.next_due();
    std::vector<std::chrono::milliseconds> sent;
    for (auto at : {0ms, 499ms, 500ms, 1499ms, 1500ms, 3500ms, 7499ms}) {
        // A new request shows as a new transaction id.
        const Transaction before = alone.server_states()[0].transaction;
        node.turn(alone, refresh + at, 20ms);
        if (alone.server_states()[0].transaction != before) sent.push_back(at);
    }
    EXPECT_EQ(sent, (std::vector<std::chrono::milliseconds>{0ms, 500ms, 1500ms, 3500ms}));
    EXPECT_EQ(alone.mapped(), std::vector<Address>{node.local()});
    node.turn(alone, refresh + 7500ms, 20ms);
    EXPECT_TRUE(alone.mapped().empty());
    EXPECT_EQ(*alone.next_due(), refresh + 7500ms + 25s);
}

// client ns (10.61.0.10) -> router ns masquerading onto 11.44.55.1 -> servers at .2 and .3.
NatKind kind_behind(const std::string& masquerade) {
    qm::test::TempDir dir;
    NetNamespace cli("scli"), rtr("srtr"), pub("spub");
    EXPECT_TRUE(cli.ok() && rtr.ok() && pub.ok());
    auto lan = qm::test::connect_namespaces(rtr, "10.61.0.1/24", cli, "10.61.0.10/24");
    auto wan = qm::test::connect_namespaces(rtr, "11.44.55.1/24", pub, "11.44.55.2/24");
    EXPECT_TRUE(lan.ok && wan.ok);
    pub.run({"ip", "addr", "add", "11.44.55.3/24", "dev", wan.b_if});
    cli.run({"ip", "route", "add", "default", "via", "10.61.0.1"});
    rtr.run({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    std::ofstream(dir.file("nat.nft")) << "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                          "  oifname \"" << wan.a_if << "\" " << masquerade << "\n }\n}\n";
    EXPECT_EQ(rtr.run({"nft", "-f", dir.file("nat.nft")}).exit_status, 0);
    auto s1 = coturn(pub, "11.44.55.2", 3478, dir);
    auto s2 = coturn(pub, "11.44.55.3", 3478, dir);

    qm::test::EnterNamespace inside(cli);
    Node node({10, 61, 0, 10});
    Instant now{};
    StunClient client({Address::v4({11, 44, 55, 2}, 3478), Address::v4({11, 44, 55, 3}, 3478)}, 25s, now);
    client.set_local({node.local()});
    EXPECT_TRUE(node.settle(client, now)) << s1.log() << s2.log();
    for (const Address& a : client.mapped()) EXPECT_EQ(a.ip[0], 11);  // seen from outside the NAT
    return client.nat_kind();
}

TEST(StunServers, NatKindBehindMasquerade) {
    QM_REQUIRE_NAMESPACES();
    QM_REQUIRE_PROGRAM("turnserver");
    QM_REQUIRE_PROGRAM("nft");
    EXPECT_EQ(kind_behind("masquerade"), NatKind::endpoint_independent);
    EXPECT_EQ(kind_behind("masquerade random"), NatKind::address_dependent);
}

}  // namespace
}  // namespace quillmere_net::stun
