#include "kit/channel/secure_channel.h"
#include "kit/channel/tcp_transport.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <fstream>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "tests/support/checkout_dirs.h"

namespace qm::channel {
namespace {

using namespace std::chrono_literals;

std::string peerProgram() { return qm::test::buildPath("tests/kit/channel/channel_peer"); }

std::string match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

TEST(TcpChannel, TwoProcessesAgreeExchangeAndSayGoodbye) {
    qm::test::TempDir dir;
    const auto portFile = dir.file("port");
    const auto serverLog = dir.file("server.log");
    qm::test::ChildProcess server({peerProgram(), "server", portFile}, serverLog);
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::ifstream(portFile) >> port;
        if (port.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(port.empty()) << server.log();
    auto client = qm::test::run({peerProgram(), "client", port}, 20s);
    for (int i = 0; i < 500 && server.running(); ++i) std::this_thread::sleep_for(10ms);
    const int serverStatus = server.stop(1s);
    const auto serverOut = server.log();
    ASSERT_EQ(client.exit_status, 0) << client.output << "\n--- server ---\n" << serverOut;

    const auto clientCode = match(client.output, "client code=(\\d{6})");
    EXPECT_FALSE(clientCode.empty());
    EXPECT_EQ(match(serverOut, "server code=(\\d{6})"), clientCode);
    EXPECT_EQ(match(serverOut, "peer=(\\S+)"), "Phone");
    EXPECT_EQ(match(serverOut, "fingerprint=([0-9a-f]{16})"), match(client.output, "client fingerprint=([0-9a-f]{16})"));
    EXPECT_NE(client.output.find("client goodbye then closed"), std::string::npos);
    EXPECT_NE(serverOut.find("server done"), std::string::npos) << serverOut;
    EXPECT_EQ(serverStatus, 0);
}

// A loopback listener and a plain socket connected to it; the accepted end goes to a channel.
struct LoopbackPair {
    int client = -1;
    int accepted = -1;
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        accepted = ::accept(listener, nullptr, nullptr);
        ::close(listener);
    }
    ~LoopbackPair() {
        if (client >= 0) ::close(client);
    }
    // Bytes the server wrote until it closed (or the limit passed).
    std::string drain(std::chrono::milliseconds limit) {
        timeval tv{0, int(std::chrono::microseconds(limit).count())};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buffer[4096];
        for (;;) {
            const auto n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }
};

// A road between a host's socket and a phone's that carries bytes both ways until it stalls;
// from then on nothing reaches the phone and the host's kernel fills.
struct StallingRoad {
    LoopbackPair host;   // accepted: the host's channel; client: the road's near end
    LoopbackPair phone;  // client: the phone's channel; accepted: the road's far end
    std::atomic<bool> stalled{false}, ending{false};
    std::thread toPhone, toHost;
    StallingRoad() {
        toPhone = std::thread([this] { carry(host.client, phone.accepted, true); });
        toHost = std::thread([this] { carry(phone.accepted, host.client, false); });
    }
    ~StallingRoad() {
        ending = true;
        toPhone.join();
        toHost.join();
        ::close(phone.accepted);
    }
    void carry(int from, int to, bool stalls) {
        char buffer[16384];
        while (!ending) {
            pollfd ready{from, POLLIN, 0};
            if ((stalls && stalled) || ::poll(&ready, 1, 20) <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            const auto n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            for (ssize_t sent = 0; sent < n;) {
                const auto w = ::send(to, buffer + sent, std::size_t(n - sent), MSG_NOSIGNAL);
                if (w <= 0) return;
                sent += w;
            }
        }
    }
};

// Video the transport has handed to the kernel but the kernel has not sent is still the video's
// backlog: on a slow road most of it waits there, and a sender counting only its own queue sees
// none of it.
TEST(TcpChannel, VideoTheKernelHoldsUnsentCountsAsPending) {
    StallingRoad road;
    auto accepting = SecureChannel::accept(TcpTransport::adopt(road.host.accepted), DeviceIdentity::generate("Host"));
    auto connecting = SecureChannel::connect(TcpTransport::adopt(road.phone.client), DeviceIdentity::generate("Phone"));
    road.phone.client = -1;
    auto server = accepting->waitFor(5s);
    auto client = connecting->waitFor(5s);
    ASSERT_TRUE(server && *server && client && *client);
    auto host = **server;
    road.stalled = true;
    std::this_thread::sleep_for(50ms);
    const int socket = road.host.accepted;
    const auto kernelUnsent = [socket] {
        int unsent = 0;
        return ::ioctl(socket, SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
    };
    // Pictures, each taken by the kernel before the next, until it holds a good part unsent.
    const std::vector<std::uint8_t> picture(16 * 1024, 0x42);
    for (int i = 0; i < 400 && kernelUnsent() < 64 * 1024; ++i) {
        host->sendVideo(picture);
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (host->pendingSendBytes() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        if (host->pendingSendBytes() > 0) break;  // the kernel takes no more
    }
    const int unsent = kernelUnsent();
    ASSERT_GE(unsent, 64 * 1024) << "the kernel never held the pictures unsent";
    EXPECT_GE(host->pendingVideoBytes() - host->pendingSendBytes(), unsent / 2)
        << "of " << unsent << " bytes the kernel holds unsent";
    // What the peer has not acknowledged holds what is unsent too.
    EXPECT_GE(host->undeliveredVideoBytes(), host->pendingVideoBytes());
    // The road moves again and everything leaves; then it stalls under a key frame the kernel
    // takes only in part: what it took is not counted twice, as the frame's own and as the
    // kernel's.
    road.stalled = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (host->undeliveredVideoBytes() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(host->pendingVideoBytes(), 0);
    ASSERT_EQ(host->undeliveredVideoBytes(), 0);
    road.stalled = true;
    std::this_thread::sleep_for(50ms);
    const std::vector<std::uint8_t> key(512 * 1024, 0x17);
    host->sendVideo(key);
    std::this_thread::sleep_for(100ms);
    ASSERT_GT(kernelUnsent(), 0);
    EXPECT_LE(host->pendingVideoBytes(), std::int64_t(key.size()) + 64);
    EXPECT_FALSE(host->failure());
}

TEST(TcpChannel, OversizedLengthClosesAsSoonAsFiveBytesArrive) {
    LoopbackPair pair;
    auto attempt = SecureChannel::accept(TcpTransport::adopt(pair.accepted), DeviceIdentity::generate("Host"));
    const unsigned char header[5] = {0x00, 0x80, 0x00, 0x01, 0x00};  // 8,388,609
    ASSERT_EQ(::send(pair.client, header, sizeof header, 0), 5);
    auto result = attempt->waitFor(3s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().is(ChannelError::Kind::malformed));
    EXPECT_EQ(pair.drain(2s), "");
}

TEST(TcpChannel, BeforeTheHandshakeEndsAFrameAboveTheHandshakeLimitClosesAtOnce) {
    // 8 KiB passes the length test, a byte more does not: an unknown peer cannot make the
    // host hold a record-sized frame before it said who it is.
    for (const std::uint32_t length : {handshakeFrameLimit + 1, SecureChannel::maxRecord}) {
        LoopbackPair pair;
        auto attempt = SecureChannel::accept(TcpTransport::adopt(pair.accepted), DeviceIdentity::generate("Host"));
        const unsigned char header[5] = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                         std::uint8_t(length >> 8), std::uint8_t(length), 0x00};
        ASSERT_EQ(::send(pair.client, header, sizeof header, 0), 5);
        auto result = attempt->waitFor(3s);
        ASSERT_TRUE(result.has_value()) << length;
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().is(ChannelError::Kind::malformed)) << length;
    }
    LoopbackPair pair;
    auto timing = SecureChannel::serverTiming();
    timing.handshakeLimit = 300ms;
    auto attempt = SecureChannel::accept(TcpTransport::adopt(pair.accepted), DeviceIdentity::generate("Host"), timing);
    const unsigned char header[5] = {0x00, 0x00, 0x20, 0x00, 0x00};  // 8,192: waits for the rest
    ASSERT_EQ(::send(pair.client, header, sizeof header, 0), 5);
    auto result = attempt->waitFor(3s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_FALSE(result->error().is(ChannelError::Kind::malformed)) << result->error().describe();
}

// Channels that opened and were let go leave nothing behind: the channel with its transport,
// buffers and keys is destroyed once its last holder drops it.
TEST(TcpChannel, OpenedChannelsAreDestroyedWhenDropped) {
    std::vector<std::weak_ptr<SecureChannel>> opened;
    const auto host = DeviceIdentity::generate("Host");
    const auto phone = DeviceIdentity::generate("Phone");
    for (int i = 0; i < 200; ++i) {
        LoopbackPair pair;
        auto accepting = SecureChannel::accept(TcpTransport::adopt(pair.accepted), host);
        auto connecting = SecureChannel::connect(TcpTransport::adopt(pair.client), phone);
        pair.client = -1;  // the transport owns it now
        auto server = accepting->waitFor(5s);
        auto client = connecting->waitFor(5s);
        ASSERT_TRUE(server && *server && client && *client) << i;
        opened.push_back(**server);
        opened.push_back(**client);
    }
    const auto alive = [&] {
        return std::count_if(opened.begin(), opened.end(), [](const auto& weak) { return !weak.expired(); });
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (alive() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(alive(), 0) << "of " << opened.size() << " channels";
}

TEST(TcpChannel, WatchdogClosesASilentClient) {
    LoopbackPair pair;
    auto timing = SecureChannel::serverTiming();
    timing.handshakeLimit = 200ms;
    const auto began = std::chrono::steady_clock::now();
    auto result = SecureChannel::accept(TcpTransport::adopt(pair.accepted), DeviceIdentity::generate("Host"), timing)
                      ->waitFor(3s);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // Closed without a word: no refusal was written.
    EXPECT_EQ(pair.drain(2s), "");
}

// Several threads send file chunks, one at a time and in batches, to a reader that starts late:
// the socket fills, writes wait in flight, and every chunk still arrives once, each thread's in
// the order sent; the pending count returns to zero.
TEST(TcpChannel, ASlowReaderGetsEveryChunkInOrderFromSeveralSenders) {
    LoopbackPair pair;
    auto accepting = SecureChannel::accept(TcpTransport::adopt(pair.accepted), DeviceIdentity::generate("Host"));
    auto connecting = SecureChannel::connect(TcpTransport::adopt(pair.client), DeviceIdentity::generate("Phone"));
    pair.client = -1;
    auto server = accepting->waitFor(5s);
    auto client = connecting->waitFor(5s);
    ASSERT_TRUE(server && *server && client && *client);
    auto host = **server;
    auto events = (**client)->events();
    constexpr int senders = 3, rounds = 25, perRound = 4;
    const auto chunk = [](int thread, int sequence) {
        std::vector<std::uint8_t> bytes(65536, std::uint8_t(sequence * 7 + thread));
        bytes[0] = std::uint8_t(thread);
        bytes[1] = std::uint8_t(sequence);
        bytes[2] = std::uint8_t(sequence >> 8);
        return bytes;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0, sequence = 0; round < rounds; ++round) {
                host->sendFileData(chunk(t, sequence++));
                std::vector<std::vector<std::uint8_t>> batch;
                for (int i = 1; i < perRound; ++i) batch.push_back(chunk(t, sequence++));
                host->sendFileChunks(batch);
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    int next[senders] = {};
    for (int i = 0; i < senders * rounds * perRound; ++i) {
        auto event = events.nextFor(10s);
        ASSERT_TRUE(event && *event) << "after " << i << " chunks";
        const auto& bytes = (*event)->bytes;
        ASSERT_EQ(bytes.size(), 65536u);
        const int t = bytes[0];
        ASSERT_LT(t, senders);
        EXPECT_EQ(bytes[1] | (bytes[2] << 8), next[t]) << "thread " << t;
        EXPECT_EQ(bytes, chunk(t, next[t]));
        ++next[t];
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(host->waitForSendRoom(0, 5s));
    EXPECT_FALSE(host->failure());
}

TEST(TcpChannel, ConnectToAClosedPortFails) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);  // nothing listens on this port now
    auto transport = TcpTransport::outgoing("127.0.0.1", ntohs(address.sin_port));
    auto result = SecureChannel::connect(transport, DeviceIdentity::generate("Phone"))->waitFor(5s);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    const auto* error = result->error().get<std::error_code>();
    ASSERT_NE(error, nullptr) << result->error().describe();
    EXPECT_EQ(*error, std::errc::connection_refused);
    EXPECT_FALSE(transport->supportsDatagrams());
    EXPECT_FALSE(transport->sendDatagram(std::vector<std::uint8_t>{1}));
}

}  // namespace
}  // namespace qm::channel
