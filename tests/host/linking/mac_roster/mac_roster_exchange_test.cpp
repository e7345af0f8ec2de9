// The roster exchange between two namespaces joined by a veth pair that carries the overlay
// addresses, as the tunnel would: who is answered, what is answered, and what a pull takes.
#include "host/linking/mac_roster/mac_roster_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/coding/base64.h"
#include "kit/runtime/manual_executor.h"
#include "tests/support/test_env.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using mesh::MeshPeer;
using Key = std::vector<std::uint8_t>;

Key key(std::uint8_t fill) { return Key(32, fill); }
MeshPeer card(std::string name, std::uint8_t fill) { return {std::move(name), key(fill), false, {}, {}, {}}; }
std::string overlay(std::uint8_t fill) { return mesh::MeshConfig::overlayAddress(key(fill)); }

// Connects from `source` to `address`:port and reads to the end; nothing when refused.
std::optional<std::string> readFrom(const std::string& source, const std::string& address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A connection that is neither taken nor refused within 3 s counts as refused.
    const timeval limit{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

// A stand-in linked computer: answers every connection on address:port with `answer` (nothing
// and no close when `silent`).
struct FakeServer {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    FakeServer(const std::string& address, std::uint16_t port, std::string answer, bool silent = false) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) return;
        thread = std::thread([this, answer = std::move(answer), silent] {
            std::vector<int> held;
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                if (silent) {
                    held.push_back(c);
                    continue;
                }
                // In pieces, as a slow network would deliver it.
                for (std::size_t at = 0; at < answer.size(); at += 1000)
                    (void)!::write(c, answer.data() + at, std::min<std::size_t>(1000, answer.size() - at));
                ::close(c);
            }
            for (int c : held) ::close(c);
        });
    }
    ~FakeServer() {
        stop = true;
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
};

class MacRosterExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::running_as_root()) GTEST_SKIP() << "needs root for its network namespaces";
        if (auto why = test::namespaces_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        server = std::make_unique<test::NetNamespace>("mrs");
        client = std::make_unique<test::NetNamespace>("mrc");
        ASSERT_TRUE(server->ok() && client->ok());
        // This computer (key 1) on the server side, linked computer K (key 2) on the client side.
        link = test::connect_namespaces(*server, overlay(1) + "/16", *client, overlay(2) + "/16");
        ASSERT_TRUE(link.ok);
        // An address of no peer on the client side too.
        ASSERT_EQ(client->run({"ip", "addr", "add", "10.77.250.250/16", "dev", link.b_if}).exit_status, 0);
        ASSERT_EQ(client->run({"ip", "link", "set", "lo", "up"}).exit_status, 0);
    }

    RosterNetworkView view() {
        RosterNetworkView v;
        v.daemon = [this] { return running ? std::optional(RosterNetworkView::Daemon{overlay(1), link.a_if}) : std::nullopt; };
        v.peers = [this] { return linked; };
        v.computerKeys = [this] {
            std::set<Key> keys;
            for (const auto& p : linked) keys.insert(p.publicKey);
            keys.erase(key(5));  // a peer that is no linked computer
            return keys;
        };
        v.linkedComputers = [this] { return linked; };
        v.applyMacRoster = [this](const std::vector<MeshPeer>& macs, const Key& from) { applied.emplace_back(macs, from); };
        return v;
    }

    template <class Done>
    bool pump(Done done, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            executor.runReady();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
            executor.advance(5ms);
        }
        return false;
    }

    runtime::ManualExecutor executor;
    std::unique_ptr<test::NetNamespace> server, client;
    test::VethLink link;
    bool running = true;
    std::vector<MeshPeer> linked{card("K", 2), card("L", 3), card("Not a computer", 5)};
    std::vector<std::pair<std::vector<MeshPeer>, Key>> applied;
};

TEST_F(MacRosterExchangeTest, AnswersOnlyALinkedComputerOnTheTunnelInterface) {
    RosterLimits limits;
    limits.port = 47110;
    std::unique_ptr<MacRosterExchange> exchange;
    {
        test::EnterNamespace in(*server);
        ASSERT_TRUE(in.ok());
        exchange = std::make_unique<MacRosterExchange>(executor, view(), limits);
        linked = {card("K", 2), card("L", 3), card("Not a computer", 5)};
        exchange->pull();
        ASSERT_TRUE(exchange->listening());
        EXPECT_EQ(exchange->boundAddress(), overlay(1));
    }
    // The answer is served on the main executor: keep it running while the reader waits.
    std::atomic<bool> stopPump{false};
    std::thread pumper([&] {
        while (!stopPump) {
            executor.runReady();
            std::this_thread::sleep_for(2ms);
        }
    });
    std::optional<std::string> fromK, fromStranger;
    {
        std::thread reader([&] {
            test::EnterNamespace in(*client);
            fromK = readFrom(overlay(2), overlay(1), 47110);
            fromStranger = readFrom("10.77.250.250", overlay(1), 47110);
        });
        reader.join();
    }
    // K's address, but arriving on another interface of this computer: never taken.
    std::optional<std::string> fromLoopback;
    {
        ASSERT_EQ(server->run({"ip", "addr", "add", overlay(2) + "/32", "dev", "lo"}).exit_status, 0);
        std::thread reader([&] {
            test::EnterNamespace in(*server);
            fromLoopback = readFrom(overlay(2), overlay(1), 47110);
        });
        reader.join();
    }
    stopPump = true;
    pumper.join();

    ASSERT_TRUE(fromK);
    const auto decoded = reach::MacRoster::decode(std::vector<std::uint8_t>(fromK->begin(), fromK->end()));
    ASSERT_TRUE(decoded) << *fromK;
    ASSERT_EQ(decoded->macs.size(), 2u);  // K left out
    EXPECT_EQ(decoded->macs[0].name, "L");
    EXPECT_EQ(decoded->version, 1);
    ASSERT_TRUE(fromStranger);
    EXPECT_EQ(*fromStranger, "");  // no answer, a close
    EXPECT_FALSE(fromLoopback.has_value() && !fromLoopback->empty());

    // The network off: the listener goes; back on: bound again.
    running = false;
    {
        test::EnterNamespace in(*server);
        exchange->pull();
        EXPECT_FALSE(exchange->listening());
        running = true;
        exchange->pull();
        EXPECT_TRUE(exchange->listening());
    }
    exchange.reset();
}

TEST_F(MacRosterExchangeTest, APullTakesCleanRostersAndNothingOversizedOrSilent) {
    const std::string third = R"({"version":1,"macs":[{"name":"Third","publicKey":")" + coding::base64Encode(key(9)) +
                              R"(","isLighthouse":true,"endpoint":"11.22.33.5:41641","candidates":["1.2.3.4:5000"]}]})";
    RosterLimits limits;
    limits.fetch = 1500ms;
    linked = {card("K", 2)};
    struct Case {
        const char* what;
        std::string answer;
        bool silent;
        bool taken;
    } cases[] = {
        {"a third computer", third, false, true},
        {"65,537 bytes", std::string(R"({"version":1,"macs":[],"pad":")") + std::string(65537 - 32, 'x') + "\"}", false, false},
        {"a silent computer", "", true, false},
    };
    for (const auto& c : cases) {
        applied.clear();
        std::unique_ptr<FakeServer> fake;
        {
            test::EnterNamespace in(*client);
            fake = std::make_unique<FakeServer>(overlay(2), limits.port, c.answer, c.silent);
        }
        {
            test::EnterNamespace in(*server);
            MacRosterExchange exchange(executor, view(), limits);
            const auto started = std::chrono::steady_clock::now();
            exchange.pull();
            EXPECT_TRUE(exchange.pulling()) << c.what;
            exchange.pull();  // a second pull starts no second cycle
            ASSERT_TRUE(pump([&] { return !exchange.pulling(); }, 10s)) << c.what;
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
        }
        if (!c.taken) {
            EXPECT_TRUE(applied.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(applied.size(), 1u) << c.what;
        EXPECT_EQ(applied[0].second, key(2));
        ASSERT_EQ(applied[0].first.size(), 1u);
        // Handed over as received; the network service cleans what it takes (MacCard).
        EXPECT_EQ(applied[0].first[0].name, "Third");
        EXPECT_EQ(applied[0].first[0].endpoint, "11.22.33.5:41641");
    }
}

TEST_F(MacRosterExchangeTest, AFetchEndingAfterItsOwnerWentPostsNothing) {
    // A silent computer keeps the fetch until its limit; the gate closes before that, as the
    // exchange's end closes it, and the limit's report then reaches no executor.
    RosterLimits limits;
    limits.fetch = 300ms;
    test::EnterNamespace in(*client);
    FakeServer fake("127.0.0.1", limits.port, "", true);
    for (const bool closeFirst : {false, true}) {
        auto gate = runtime::ExecutorGate::make(executor);
        bool reported = false;
        fetchMacRoster(gate, "127.0.0.1", "", limits, [&](Expected<reach::MacRoster, std::string>) { reported = true; });
        if (closeFirst) gate->close();
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(executor.runReady(), closeFirst ? 0u : 1u) << closeFirst;
        EXPECT_EQ(reported, !closeFirst);
    }
}

}  // namespace
}  // namespace qm::host
