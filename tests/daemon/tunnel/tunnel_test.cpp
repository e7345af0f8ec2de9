// The tunnel device in a namespace of its own: the kernel's packets for the overlay reach a
// sink through it, and packets written to it reach the kernel's sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/tunnel/tunnel.h"
#include "tests/support/test_env.h"

namespace quillmere_net::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct CollectingSink : PacketSink {
    std::vector<Bytes> packets;
    void send_packet(std::span<const std::uint8_t> p) override { packets.emplace_back(p.begin(), p.end()); }
};

std::uint16_t checksum(const Bytes& data, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (data.size() % 2) sum += static_cast<std::uint32_t>(data.back() << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

Bytes udp_v4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::uint16_t sport,
             std::uint16_t dport, std::string_view payload) {
    const std::size_t total = 28 + payload.size();
    Bytes p = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0x40, 0, 64, 17, 0, 0};
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    const std::uint16_t c = checksum(p);
    p[10] = static_cast<std::uint8_t>(c >> 8);
    p[11] = static_cast<std::uint8_t>(c);
    const std::size_t ulen = 8 + payload.size();
    Bytes u = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
               static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
               static_cast<std::uint8_t>(ulen >> 8), static_cast<std::uint8_t>(ulen), 0, 0};
    u.insert(u.end(), payload.begin(), payload.end());
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

Bytes udp_v6(const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst, std::uint16_t sport,
             std::uint16_t dport, std::string_view payload) {
    const std::size_t ulen = 8 + payload.size();
    Bytes u = {static_cast<std::uint8_t>(sport >> 8), static_cast<std::uint8_t>(sport),
               static_cast<std::uint8_t>(dport >> 8), static_cast<std::uint8_t>(dport),
               static_cast<std::uint8_t>(ulen >> 8), static_cast<std::uint8_t>(ulen), 0, 0};
    u.insert(u.end(), payload.begin(), payload.end());
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < pseudo.size(); i += 2) sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    sum += static_cast<std::uint32_t>(ulen) + 17;
    const std::uint16_t c = checksum(u, sum);
    u[6] = static_cast<std::uint8_t>(c >> 8);
    u[7] = static_cast<std::uint8_t>(c);
    Bytes p = {0x60, 0, 0, 0, static_cast<std::uint8_t>(ulen >> 8), static_cast<std::uint8_t>(ulen), 17, 64};
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.insert(p.end(), u.begin(), u.end());
    return p;
}

// Waits for the tunnel to have packets, then moves them to the sink until `match` appears.
bool pump_until(Tunnel& tunnel, CollectingSink& sink, const std::function<bool(const Bytes&)>& match) {
    for (int i = 0; i < 50; ++i) {
        pollfd p{tunnel.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        auto moved = move_to_sink(tunnel, sink);
        EXPECT_FALSE(moved.error);
        for (const Bytes& b : sink.packets)
            if (match(b)) return true;
    }
    return false;
}

TEST(TunnelDevice, CarriesPacketsBothWaysForBothFamilies) {
    QM_REQUIRE_NAMESPACES();
    qm::test::NetNamespace ns("tun");
    ASSERT_TRUE(ns.ok());
    ns.run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0"});
    qm::test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    Error error;
    auto tunnel = Tunnel::open(error);
    ASSERT_TRUE(tunnel) << error.text;
    EXPECT_EQ(tunnel->name().rfind("qm", 0), 0u);
    const std::array<std::uint8_t, 4> me{10, 77, 1, 2};
    const std::array<std::uint8_t, 16> me6{0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02};
    auto e = tunnel->configure(me);
    ASSERT_FALSE(e) << e->text;
    e = tunnel->configure_ipv6(me6);
    ASSERT_FALSE(e) << e->text;
    // Configuring again (routes and addresses already there) still succeeds.
    EXPECT_FALSE(tunnel->configure(me));
    EXPECT_FALSE(tunnel->configure_ipv6(me6));
    const std::string link = ns.run({"ip", "-o", "link", "show", tunnel->name()}).output;
    EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
    EXPECT_NE(ns.run({"ip", "route", "show", "10.77.0.0/16"}).output.find(tunnel->name()), std::string::npos);
    EXPECT_NE(ns.run({"ip", "-6", "route", "show", "fd71:6c6d:7265::/48"}).output.find(tunnel->name()),
              std::string::npos);

    // IPv4: the kernel's datagram for a peer comes out of the tunnel; the peer's answer goes in.
    int s4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9999);
    ::inet_pton(AF_INET, "10.77.3.4", &peer.sin_addr);
    ASSERT_EQ(::sendto(s4, "ping4", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(s4, reinterpret_cast<sockaddr*>(&mine), &len);
    CollectingSink sink;
    ASSERT_TRUE(pump_until(*tunnel, sink, [](const Bytes& b) {
        return b.size() == 33 && b[0] == 0x45 && b[9] == 17 && std::memcmp(&b[28], "ping4", 5) == 0 &&
               b[16] == 10 && b[17] == 77 && b[18] == 3 && b[19] == 4;
    }));
    ASSERT_FALSE(tunnel->write_packet(udp_v4({10, 77, 3, 4}, me, 9999, ntohs(mine.sin_port), "pong4")));
    char buf[64] = {};
    timeval tv{2, 0};
    ::setsockopt(s4, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(s4, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "pong4");
    ::close(s4);

    // IPv6 the same way.
    int s6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 peer6{};
    peer6.sin6_family = AF_INET6;
    peer6.sin6_port = htons(9999);
    std::array<std::uint8_t, 16> them6 = me6;
    them6[15] = 0x09;
    std::memcpy(&peer6.sin6_addr, them6.data(), 16);
    ASSERT_EQ(::sendto(s6, "ping6", 5, 0, reinterpret_cast<sockaddr*>(&peer6), sizeof peer6), 5);
    sockaddr_in6 mine6{};
    len = sizeof mine6;
    ::getsockname(s6, reinterpret_cast<sockaddr*>(&mine6), &len);
    ASSERT_TRUE(pump_until(*tunnel, sink, [](const Bytes& b) {
        return b.size() == 53 && (b[0] >> 4) == 6 && b[6] == 17 && std::memcmp(&b[48], "ping6", 5) == 0;
    }));
    ASSERT_FALSE(tunnel->write_packet(udp_v6(them6, me6, 9999, ntohs(mine6.sin6_port), "pong6")));
    std::memset(buf, 0, sizeof buf);
    ::setsockopt(s6, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::recv(s6, buf, sizeof buf, 0), 5);
    EXPECT_STREQ(buf, "pong6");
    ::close(s6);
}

TEST(TunnelRun, FailureTextNamesProgramArgumentsAndStatus) {
    EXPECT_FALSE(run("/bin/true", {}));
    auto e = run("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "/bin/sh [\"-c\", \"exit 3\"] failed: exit status: 3");
    e = run("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "/bin/sh [\"-c\", \"kill -9 $$\"] failed: signal: 9 (SIGKILL)");
    e = run("/nonexistent/program", {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, std::error_code(ENOENT, std::system_category()));
}

TEST(TunnelText, Ipv6CompressedForm) {
    EXPECT_EQ(ipv6_text({0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65}), "fd71:6c6d:7265::");
    EXPECT_EQ(ipv6_text({0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}), "fd71:6c6d:7265::102");
}

}  // namespace
}  // namespace quillmere_net::tunnel
