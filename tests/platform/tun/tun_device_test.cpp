#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tun/packet_pipe.h"
#include "platform/tun/tun_device.h"
#include "tests/support/test_env.h"

namespace qm::tun {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) {
    return std::vector<std::uint8_t>(n, fill);
}

TEST(PacketPipe, BatchReadKeepsPacketBoundariesAndHeadroom) {
    auto [a, b] = make_packet_pipe();
    ASSERT_TRUE(a && b);
    for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(a->write_packet(bytes_of(100 + i, i)).ok());

    PacketBatch batch(3, 2048, 16, 32);
    IoResult r = b->read_packets(batch);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.size, 3u);  // stops when the batch is full
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch.packet(i).size(), 101 + i);
        EXPECT_EQ(batch.packet(i)[0], i + 1);
        EXPECT_EQ(batch.packet(i).data() - batch.slot(i).data(), 16);
        EXPECT_EQ(batch.slot(i).size(), 16u + 2048 + 32);
    }
    r = b->read_packets(batch);
    EXPECT_EQ(r.size, 2u);  // stops when nothing more is waiting
    EXPECT_EQ(batch.packet(1)[0], 5);
    r = b->read_packets(batch);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.size, 0u);
}

TEST(TunDevice, RefusesBadNames) {
    for (const char* name : {"", "a-name-far-too-long", "a/b", "a b"}) {
        std::string error;
        EXPECT_EQ(TunDevice::open(name, error), nullptr) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum left zero, which IPv4 allows).
std::vector<std::uint8_t> udp_packet(in_addr src, std::uint16_t sport, in_addr dst,
                                     std::uint16_t dport, std::string_view payload) {
    std::vector<std::uint8_t> p(28 + payload.size(), 0);
    p[0] = 0x45;
    p[2] = p.size() >> 8;
    p[3] = p.size() & 0xff;
    p[8] = 64;
    p[9] = 17;
    std::memcpy(&p[12], &src, 4);
    std::memcpy(&p[16], &dst, 4);
    const std::uint16_t c = ip_checksum(p.data(), 20);
    p[10] = c >> 8;
    p[11] = c & 0xff;
    p[20] = sport >> 8;
    p[21] = sport & 0xff;
    p[22] = dport >> 8;
    p[23] = dport & 0xff;
    const std::size_t ulen = 8 + payload.size();
    p[24] = ulen >> 8;
    p[25] = ulen & 0xff;
    std::memcpy(&p[28], payload.data(), payload.size());
    return p;
}

// The kernel routes datagrams into the device, we read them several at a time, and a packet
// we write comes out of a socket.
TEST(TunDevice, CarriesPacketsBothWaysInANamespace) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace ns("tun");
    ASSERT_TRUE(ns.ok());
    test::EnterNamespace inside(ns);
    ASSERT_TRUE(inside.ok());

    std::string error;
    auto dev = TunDevice::open("qmt%d", error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->name().rfind("qmt", 0), 0u);
    EXPECT_EQ(dev->name().find('%'), std::string::npos);
    ASSERT_TRUE(dev->set_mtu(1380, error)) << error;
    EXPECT_EQ(dev->mtu(), 1380);
    ASSERT_TRUE(dev->set_up(true, error)) << error;
    ASSERT_EQ(ns.run({"ip", "addr", "add", "10.201.0.1/24", "dev", dev->name()}).exit_status, 0);

    // A second device from the same pattern gets the next free name.
    auto second = TunDevice::open("qmt%d", error);
    ASSERT_NE(second, nullptr) << error;
    EXPECT_NE(second->name(), dev->name());

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "10.201.0.1", &local.sin_addr);
    local.sin_port = htons(40000);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    inet_pton(AF_INET, "10.201.0.9", &remote.sin_addr);
    remote.sin_port = htons(5555);
    for (int i = 0; i < 4; ++i) {
        const std::string msg = "datagram " + std::to_string(i);
        ASSERT_EQ(::sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                           sizeof remote),
                  static_cast<ssize_t>(msg.size()));
    }

    PacketBatch batch(16, 2048);
    int udp_seen = 0;
    for (int round = 0; round < 50 && udp_seen < 4; ++round) {
        pollfd pfd{dev->fd(), POLLIN, 0};
        ASSERT_GT(::poll(&pfd, 1, 2000), 0) << "nothing arrived on the device";
        const IoResult r = dev->read_packets(batch);
        ASSERT_TRUE(r.ok());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto p = batch.packet(i);
            if (p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17) {
                const std::string payload(p.begin() + 28, p.end());
                EXPECT_EQ(payload, "datagram " + std::to_string(udp_seen));
                ++udp_seen;
            }
        }
    }
    EXPECT_EQ(udp_seen, 4);

    const auto reply = udp_packet(remote.sin_addr, 5555, local.sin_addr, 40000, "answer");
    ASSERT_TRUE(dev->write_packet(reply).ok());
    pollfd pfd{sock, POLLIN, 0};
    ASSERT_GT(::poll(&pfd, 1, 2000), 0);
    char buf[64];
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "answer");
    ::close(sock);
}

// Kernel TCP between two namespaces, each with an offloading device, and this test moving the
// packets between the devices as the daemon does: whatever is read (large segments cut into
// packets of the MTU) goes to the other device in batches (runs merged again).
TEST(TunDevice, OffloadingDevicesCarryKernelTcp) {
    QM_REQUIRE_NAMESPACES();
    test::NetNamespace na("tuna"), nb("tunb");
    ASSERT_TRUE(na.ok() && nb.ok());
    std::unique_ptr<TunDevice> a, b;
    int listener = -1, client = -1;
    std::string error;
    for (auto* side : {&na, &nb}) {
        test::EnterNamespace inside(*side);
        ASSERT_TRUE(inside.ok());
        auto dev = TunDevice::open("qmo%d", error, TunDevice::Mode::offload);
        ASSERT_NE(dev, nullptr) << error;
        ASSERT_TRUE(dev->set_mtu(1280, error)) << error;
        ASSERT_TRUE(dev->set_up(true, error)) << error;
        const bool first = side == &na;
        ASSERT_EQ(side->run({"ip", "addr", "add", first ? "10.202.0.1/24" : "10.202.0.2/24", "dev", dev->name()})
                      .exit_status, 0);
        if (first) {
            a = std::move(dev);
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        } else {
            b = std::move(dev);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(5201);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
        }
    }
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5201);
    inet_pton(AF_INET, "10.202.0.2", &to.sin_addr);
    ASSERT_TRUE(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);

    constexpr std::size_t total = 8 << 20;
    std::vector<std::uint8_t> sent(total), got;
    for (std::size_t i = 0; i < total; ++i) sent[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    std::size_t written = 0;
    int server = -1;
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::span<const std::uint8_t>> views;
    std::vector<std::uint8_t> buffer(65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int idle = 0; got.size() < total && idle < 2000 && std::chrono::steady_clock::now() < deadline;) {
        bool moved = false;
        for (auto [from, into] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
            packets.clear();
            for (;;) {
                const IoResult r = from->read_packet(buffer);
                if (!r.ok()) {
                    ASSERT_TRUE(r.would_block()) << std::strerror(r.error);
                    break;
                }
                ASSERT_LE(r.size, 1280u);
                packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(r.size));
            }
            if (packets.empty()) continue;
            moved = true;
            views.assign(packets.begin(), packets.end());
            const IoResult w = into->write_packets(views);
            ASSERT_TRUE(w.ok()) << std::strerror(w.error);
            EXPECT_EQ(w.size, packets.size());
        }
        if (server < 0) {
            server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        }
        if (written < total) {
            const ssize_t n = ::send(client, sent.data() + written, total - written, MSG_NOSIGNAL);
            if (n > 0) written += static_cast<std::size_t>(n), moved = true;
        }
        if (server >= 0) {
            std::uint8_t chunk[65536];
            ssize_t n;
            while ((n = ::recv(server, chunk, sizeof chunk, 0)) > 0) got.insert(got.end(), chunk, chunk + n), moved = true;
        }
        if (moved) {
            idle = 0;
        } else {
            ++idle;
            pollfd fds[] = {{a->fd(), POLLIN, 0}, {b->fd(), POLLIN, 0}};
            ::poll(fds, 2, 1);
        }
    }
    ASSERT_EQ(got.size(), total) << "the transfer stalled";
    EXPECT_TRUE(got == sent);
    for (int fd : {client, server, listener})
        if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace qm::tun
