#include "kit/service_relay/service_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kit/channel/tcp_transport.h"
#include "kit/runtime/manual_executor.h"

namespace qm::service_relay {
namespace {

using namespace std::chrono_literals;
using Address = reach::NetworkInfo::InterfaceAddress;

TEST(ServiceForward, OwnAddressSkipsLoopbackLinkLocalAndOverlayAndPrefersIPv4) {
    struct Case {
        std::vector<Address> among;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"lo", "127.0.0.1", false}, {"eth0", "169.254.3.4", false}, {"eth0", "FE80::1", true}, {"eth0", "::1", true}},
         std::nullopt},
        {{{"eth0", "2001:db8::5", true}, {"wlan0", "192.168.1.20", false}, {"eth0", "192.168.50.7", false}},
         "192.168.1.20"},
        {{{"eth0", "10.77.0.9", false}, {"eth0", "2001:DB8::5", true}}, "2001:DB8::5"},
        {{{"eth0", "0.0.0.0", false}, {"eth0", "::ffff:127.0.0.1", true}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceForward::ownAddress(c.among), c.chosen);
    EXPECT_EQ(ServiceForward::connectToOwnService(22, std::nullopt), nullptr);
}

// A loopback listener; each accepted connection echoes what it reads until the peer closes.
struct EchoServer {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<std::thread> echoes;

    EchoServer() {
        port = listen(listener);
        thread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0 || stopping) {
                    if (fd >= 0) ::close(fd);
                    return;
                }
                echoes.emplace_back([fd] {
                    char buffer[4096];
                    ssize_t n;
                    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) (void)!::write(fd, buffer, static_cast<std::size_t>(n));
                    ::close(fd);
                });
            }
        });
    }
    ~EchoServer() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
        for (auto& e : echoes) e.join();
    }
    static std::uint16_t listen(int fd) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
};

// A device's end: a connected socket the test holds and the transport the relay gets.
struct DeviceEnd {
    int socket = -1;
    ServiceRelay::Transport transport;
};

DeviceEnd deviceEnd() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto port = EchoServer::listen(listener);
    DeviceEnd end;
    end.socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(end.socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    end.transport = channel::TcpTransport::adopt(::accept(listener, nullptr, nullptr));
    ::close(listener);
    return end;
}

std::string readSome(int fd, std::size_t want) {
    std::string out;
    char buffer[256];
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (out.size() < want) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(ServiceRelay, LimitsSplicesCountsAndCuts) {
    EchoServer echo;
    runtime::ManualExecutor main;
    auto relay = ServiceRelay::make(2, 3, main);
    int connects = 0;
    auto toEcho = [&] {
        ++connects;
        return ServiceForward::connectToOwnService(echo.port, "127.0.0.1");
    };
    struct Ended {
        Connection connection;
        std::uint64_t in, out;
    };
    std::vector<Ended> ended;
    auto onEnd = [&](const Connection& c, std::uint64_t in, std::uint64_t out) { ended.push_back({c, in, out}); };

    auto a1 = deviceEnd(), a2 = deviceEnd(), a3 = deviceEnd(), b1 = deviceEnd(), b2 = deviceEnd(), c1 = deviceEnd();
    const auto first = relay->open(a1.transport, "A", "Phone A", toEcho, onEnd);
    ASSERT_TRUE(std::holds_alternative<Connection>(first));
    EXPECT_EQ(std::get<Connection>(first).order, 1);
    ASSERT_TRUE(std::holds_alternative<Connection>(relay->open(a2.transport, "A", "Phone A", toEcho, onEnd)));
    EXPECT_EQ(std::get<Refusal>(relay->open(a3.transport, "A", "Phone A", toEcho, onEnd)), Refusal::tooMany);
    ASSERT_TRUE(std::holds_alternative<Connection>(relay->open(b1.transport, "B", "Phone B", toEcho, onEnd)));
    EXPECT_EQ(std::get<Refusal>(relay->open(b2.transport, "B", "Phone B", toEcho, onEnd)), Refusal::tooMany);
    EXPECT_EQ(connects, 3);  // refusals never connect
    EXPECT_EQ(relay->count(), 3u);
    EXPECT_EQ(relay->devices(), (std::set<std::string>{"A", "B"}));
    a3.transport.reset();
    EXPECT_EQ(readSome(a3.socket, 1), "");  // the refused device stream was closed

    ASSERT_EQ(::write(a1.socket, "hello", 5), 5);
    EXPECT_EQ(readSome(a1.socket, 5), "hello");
    ASSERT_EQ(::write(b1.socket, "hi", 2), 2);
    EXPECT_EQ(readSome(b1.socket, 2), "hi");

    relay->cutDevice("A");
    EXPECT_EQ(relay->count(), 1u);
    EXPECT_EQ(readSome(a1.socket, 1), "");
    EXPECT_EQ(std::get<Refusal>(relay->open(c1.transport, "C", "Phone C", [] { return ServiceRelay::Transport(); }, onEnd)),
              Refusal::noService);

    for (int i = 0; i < 200 && ended.size() < 2; ++i) {
        main.runReady();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended.size(), 2u);
    const auto& a1End = ended[0].connection.order == 1 ? ended[0] : ended[1];
    EXPECT_EQ(a1End.connection.name, "Phone A");
    EXPECT_EQ(a1End.in, 5u);
    EXPECT_EQ(a1End.out, 5u);

    // The far end closing ends the splice as well.
    ::close(b1.socket);
    for (int i = 0; i < 200 && ended.size() < 3; ++i) {
        main.runReady();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[2].in, 2u);
    EXPECT_EQ(relay->count(), 0u);
    for (auto* end : {&a1, &a2, &a3, &b2, &c1}) ::close(end->socket);
}

}  // namespace
}  // namespace qm::service_relay
