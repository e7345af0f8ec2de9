#include "host/services/ssh/ssh_mesh_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kit/channel/tcp_transport.h"
#include "kit/runtime/channel_queue.h"
#include "kit/channel/device_identity.h"
#include "kit/runtime/manual_executor.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/session_node/session_node.h"

namespace qm::host::ssh {
namespace {

using namespace std::chrono_literals;

std::uint16_t listenOn(int fd, std::uint32_t address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Stands in for sshd on every address: greets, then echoes.
struct FakeSshd {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = listenOn(listener, INADDR_ANY);
    std::thread thread{[this] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::thread([fd] {
                (void)!::write(fd, "SSH-2.0-OpenSSH_test\r\n", 22);
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(fd, buffer, sizeof buffer)) > 0) (void)!::write(fd, buffer, static_cast<std::size_t>(n));
                ::close(fd);
            }).detach();
        }
    }};
    ~FakeSshd() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
};

struct DeviceEnd {
    int socket = -1;
    service_relay::ServiceRelay::Transport transport;
    DeviceEnd() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto port = listenOn(listener, INADDR_LOOPBACK);
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
        transport = channel::TcpTransport::adopt(::accept(listener, nullptr, nullptr));
        ::close(listener);
        timeval limit{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~DeviceEnd() { ::close(socket); }
    std::string read(std::size_t want) {
        std::string out;
        char buffer[256];
        while (out.size() < want) {
            const ssize_t n = ::read(socket, buffer, std::min(sizeof buffer, want - out.size()));
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

TEST(SSHMeshRelay, RelaysToTheOwnAddressWithinLimitsAndCutsLostAccess) {
    const auto own = service_relay::ServiceForward::ownAddress(reach::NetworkInfo::interfaceAddresses());
    if (!own) GTEST_SKIP() << "this machine has no network address the relay may use";
    FakeSshd sshd;
    runtime::ManualExecutor main;
    auto relay = SSHMeshRelay::make(main, {sshd.port, [] { return reach::NetworkInfo::interfaceAddresses(); }});
    bool allowedA = true;
    auto allowed = [&](const std::string& device) { return device != "FPAAAAAAAA-1" || allowedA; };

    std::vector<std::unique_ptr<DeviceEnd>> ends;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 9; ++i) {
        ends.push_back(std::make_unique<DeviceEnd>());
        const bool taken = relay->accept(ends.back()->transport, "FPAAAAAAAA-1", "Phone A", allowed);
        EXPECT_EQ(taken, i < 8) << i;
    }
    DeviceEnd other;
    EXPECT_TRUE(relay->accept(other.transport, "FPBBBBBBBB-2", "Phone B", allowed));
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ssh over Quillmere: Phone A \u2192 " + *own + ":" + std::to_string(sshd.port)), std::string::npos)
        << log;
    EXPECT_NE(log.find("ssh over Quillmere: refused Phone A, too many connections"), std::string::npos) << log;
    EXPECT_TRUE(relay->rechecking());

    EXPECT_EQ(ends[0]->read(16), "SSH-2.0-OpenSSH_");
    EXPECT_EQ(other.read(16), "SSH-2.0-OpenSSH_");
    ASSERT_EQ(::write(ends[0]->socket, "ping", 4), 4);
    EXPECT_EQ(ends[0]->read(10), "test\r\nping");

    // Device A loses Console access: its eight streams are cut at the next check.
    allowedA = false;
    ::testing::internal::CaptureStdout();
    main.advance(sshRecheckInterval);
    main.runReady();
    for (int i = 0; i < 300 && relay->relay().count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(relay->relay().count(), 1u);
    EXPECT_EQ(ends[0]->read(1), "");
    for (int i = 0; i < 100; ++i) {
        main.runReady();
        std::this_thread::sleep_for(5ms);
    }
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ssh over Quillmere: FPAAAAAA no longer has Console access; disconnecting"), std::string::npos) << log;
    EXPECT_NE(log.find("ssh over Quillmere: Phone A ended (4 bytes in, 26 out)"), std::string::npos) << log;
    EXPECT_TRUE(relay->rechecking());

    relay->relay().cutAll();
    for (int i = 0; i < 100 && relay->rechecking(); ++i) {
        main.runReady();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(relay->rechecking());
}

TEST(SSHMeshRelay, NoUsableAddressRefusesWithoutStartingTheCheck) {
    runtime::ManualExecutor main;
    auto relay = SSHMeshRelay::make(main, {22, [] {
        return std::vector<reach::NetworkInfo::InterfaceAddress>{{"lo", "127.0.0.1", false}, {"eth0", "169.254.1.1", false}};
    }});
    DeviceEnd end;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(relay->accept(end.transport, "FP", "Phone", [](const std::string&) { return true; }));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ssh over Quillmere: refused Phone, this computer has no network address to reach SSH on"),
              std::string::npos);
    EXPECT_FALSE(relay->rechecking());
    EXPECT_EQ(main.pendingTimers(), 0u);
}


// A device that vanishes without closing its SSH stream gives its place back once the stream's
// keep-alive goes unanswered (short settings here; 5 s and 30 s in use, within a minute).
TEST(SSHMeshRelay, AVanishedDeviceGivesItsPlaceBack) {
    const auto own = service_relay::ServiceForward::ownAddress(reach::NetworkInfo::interfaceAddresses());
    if (!own) GTEST_SKIP() << "this machine has no network address the relay may use";
    FakeSshd sshd;
    mesh::SessionNode::Options options;
    options.listenAddress = "127.0.0.1";
    options.stunServers = std::vector<std::string>{};
    options.streamKeepAliveMillis = 100;
    options.streamTimeoutMillis = 600;
    auto device = mesh::SessionNode::create(channel::DeviceIdentity::generate("Phone"), options);
    auto host = mesh::SessionNode::create(channel::DeviceIdentity::generate("Host"), options);
    ASSERT_TRUE(device && host);
    const auto at = [](const mesh::SessionNode& n) { return "127.0.0.1:" + std::to_string(n.port()); };
    ASSERT_TRUE(device->addPeer(host->publicKey(), at(*host), false) && host->addPeer(device->publicKey(), at(*device), false));
    ASSERT_TRUE(host->listen(22) && device->start() && host->start());
    auto out = device->connect(host->publicKey(), 22);
    ASSERT_TRUE(out);
    out->start(channel::ChannelQueue::create("test.device"), [](channel::TransportState) {});
    std::shared_ptr<mesh::MeshStreamTransport> in;
    for (int i = 0; i < 1000 && !in; ++i) {
        if (auto accepted = host->accept(22)) in = accepted->first;
        else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(in);

    runtime::ManualExecutor main;
    auto relay = SSHMeshRelay::make(main, {sshd.port, [] { return reach::NetworkInfo::interfaceAddresses(); }});
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(relay->accept(in, "FPAAAAAAAA-1", "Phone A", [](const std::string&) { return true; }));
    in.reset();
    device->stop();
    const auto stopped = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && relay->relay().count() > 0; ++i) {
        main.runReady();
        std::this_thread::sleep_for(10ms);
    }
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(relay->relay().count(), 0u) << log;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    for (int i = 0; i < 50; ++i) main.runReady();
}

}  // namespace
}  // namespace qm::host::ssh
