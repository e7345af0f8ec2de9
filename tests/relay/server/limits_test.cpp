// The relay under load and abuse: the memory budget, the write-stall and partner-wait limits,
// the per-address limits and oversized headers, against a server in this process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>

#include "relay/server/server.h"
#include "tests/relay/client/test_link.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool eventually(const RunningRelay& relay, Pred done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (done(relay.stats())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done(relay.stats());
}

bool raise_descriptors(rlim_t needed) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur >= needed;
}

// A host and client that met, each on an io_context of its own.
struct MetPair {
    asio::io_context host_io, client_io;
    TestLink host{host_io}, client{client_io};
    bool open(std::uint16_t port, const std::string& room, int client_receive_buffer = 0) {
        if (client_receive_buffer) client.set_receive_buffer(client_receive_buffer);
        return !host.open(port, room, "host") && !client.open(port, room, "client") &&
               host.read().data == "ready" && client.read().data == "ready";
    }
};

TEST(RelayLimits, SlowReadersStayUnderTheBudgetAreClosedAtTheStallLimitAndOthersKeepFlowing) {
    auto settings = loopback_settings();
    // A reader that stops reading has a road that carries nothing: the relay holds a few tens of
    // kilobytes for it in its queue and its sender's read buffer, so a budget these links reach.
    settings.memory_budget = 768u << 10;
    settings.write_stall = 2s;
    settings.queue_limit = 1u << 20;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok()) << relay.error();

    // Readers that never read (with small socket buffers), partners sending 64 KiB messages.
    const int stalled_pairs = 30;
    std::vector<std::unique_ptr<MetPair>> stalled;
    for (int i = 0; i < stalled_pairs; ++i) {
        stalled.push_back(std::make_unique<MetPair>());
        ASSERT_TRUE(stalled.back()->open(relay.port(), "stalled-" + std::to_string(i), 4096));
    }
    // Two pairs that read at once measure the one-way time while the stall builds up. They
    // meet first: once the senders fill the budget, new links are refused.
    MetPair live_a, live_b;
    ASSERT_TRUE(live_a.open(relay.port(), "live-a"));
    ASSERT_TRUE(live_b.open(relay.port(), "live-b"));

    const auto started = Clock::now();
    // Stopped and joined when they go, so a failed assertion below still ends them.
    std::vector<std::jthread> senders;
    for (auto& pair : stalled)
        senders.emplace_back([&pair = *pair](std::stop_token stop) {
            const std::string payload(64 * 1024, 's');
            while (!stop.stop_requested() && !pair.host.send(payload)) {
            }
        });
    std::vector<double> one_way_ms;
    bool refused_while_full = false;
    std::uint64_t most_held = 0;  // queued and being read
    while (Clock::now() - started < 3s) {
        for (auto* pair : {&live_a, &live_b}) {
            const auto sent = Clock::now();
            ASSERT_FALSE(pair->host.send(std::string(1200, 'p')));
            ASSERT_EQ(pair->client.read().data.size(), 1200u);
            one_way_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        const auto now = relay.stats();
        most_held = std::max<std::uint64_t>(most_held, now.queued_bytes + now.reading_bytes);
        if (!refused_while_full && now.queued_bytes + now.reading_bytes >= settings.memory_budget / 4 * 3)
            refused_while_full = upgrade_status(relay.port(), "late", "host") == 503;
        std::this_thread::sleep_for(5ms);
    }
    // Every stalled link is gone by now, closed by the write-stall limit, and its partner with it.
    ASSERT_TRUE(eventually(relay, [&](auto s) { return s.stalled >= stalled_pairs && s.links == 4; }, 5s))
        << "stalled " << relay.stats().stalled << " links " << relay.stats().links;
    senders.clear();

    const auto st = relay.stats();
    EXPECT_LE(st.queued_peak, settings.memory_budget);
    EXPECT_LE(most_held, settings.memory_budget);
    EXPECT_GE(most_held, settings.memory_budget / 2) << "the budget was never approached";
    EXPECT_TRUE(refused_while_full);
    std::sort(one_way_ms.begin(), one_way_ms.end());
    // The median, not the tail: on a loaded machine the scheduler alone adds tens of ms now
    // and then while the senders ramp up; the tail is printed for a person to judge.
    const double median = one_way_ms[one_way_ms.size() / 2];
    EXPECT_LT(median, 10.0);
    std::printf("one-way ms over %zu messages: median %.2f, 95th %.2f, max %.2f\n", one_way_ms.size(), median,
                one_way_ms[one_way_ms.size() * 95 / 100], one_way_ms.back());
    // The live pairs still forward after the stalled ones left.
    ASSERT_FALSE(live_a.client.send("still here"));
    EXPECT_EQ(live_a.host.read().data, "still here");
}

TEST(RelayLimits, OneAddressFillingRoomsIsRefused429AndItsLonelyLinksExpire) {
    const int rooms = 3500, allowed = 3000;
    if (!raise_descriptors(2 * rooms + 500)) GTEST_SKIP() << "needs " << 2 * rooms + 500 << " descriptors";
    auto settings = loopback_settings();
    settings.links_per_address = allowed;
    settings.partner_wait = 15s;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    std::vector<std::unique_ptr<TestLink>> lonely;
    int refused = 0;
    const auto started = Clock::now();
    for (int i = 0; i < rooms; ++i) {
        lonely.push_back(std::make_unique<TestLink>(io));
        auto ec = lonely.back()->open(relay.port(), "lonely-" + std::to_string(i), "host");
        if (ec == websocket::error::upgrade_declined) ++refused;
        else ASSERT_FALSE(ec) << ec.message();
    }
    ASSERT_LT(Clock::now() - started, settings.partner_wait) << "opening took longer than the partner wait";
    EXPECT_EQ(refused, rooms - allowed);
    EXPECT_EQ(relay.stats().limited, static_cast<std::uint64_t>(rooms - allowed));
    EXPECT_EQ(upgrade_status(relay.port(), "one-more", "host"), 429u);

    // A pair from another address still meets.
    MetPair other;
    other.host.set_source("127.0.0.2");
    other.client.set_source("127.0.0.2");
    ASSERT_TRUE(other.open(relay.port(), "other-address"));
    // Once the partner wait passes, every lonely link is gone; the pair that met stays.
    ASSERT_TRUE(eventually(relay, [](auto s) { return s.links == 2; }, settings.partner_wait + 10s))
        << relay.stats().links;
    EXPECT_EQ(relay.stats().unpartnered, static_cast<std::uint64_t>(allowed));
    auto end = lonely.front()->read(1s);
    EXPECT_EQ(end.error, websocket::error::closed);
    EXPECT_EQ(lonely.front()->reason().reason, "No partner came");
    ASSERT_FALSE(other.client.send("after"));
    EXPECT_EQ(other.host.read().data, "after");
}

TEST(RelayLimits, UpgradesTooFastFromOneAddressAre429ButOtherAddressesPass) {
    auto settings = loopback_settings();
    settings.upgrades_per_second = 5;
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(upgrade_status(relay.port(), "r" + std::to_string(i), "host"), 101u) << i;
    EXPECT_EQ(upgrade_status(relay.port(), "r5", "host"), 429u);
    EXPECT_EQ(upgrade_status(relay.port(), "r6", "host", "", "127.0.0.3"), 101u);
}

TEST(RelayLimits, ForwardedAddressCountsOnlyFromATrustedProxy) {
    auto settings = loopback_settings();
    settings.links_per_address = 1;
    settings.trusted_proxies = {"127.0.0.5"};
    RunningRelay relay(settings);
    ASSERT_TRUE(relay.ok());
    struct Case {
        const char* source;
        const char* forwarded;
        unsigned expected;
    };
    const Case cases[] = {
        {"127.0.0.5", "198.51.100.1", 101},                // a client behind the proxy
        {"127.0.0.5", "203.0.113.9, 198.51.100.2", 101},  // the proxy's own entry is the last
        {"127.0.0.5", "198.51.100.1", 429},                // the first client again: its one link is held
        {"127.0.0.5", "198.51.100.9\r\nX-Forwarded-For: 198.51.100.1", 429},  // the proxy's line comes last
        {"127.0.0.5", "not an address", 400},
        {"127.0.0.6", "198.51.100.3", 101},  // not a proxy: its own address counts...
        {"127.0.0.6", "198.51.100.4", 429},  // ...whatever it claims
    };
    // The links of accepted cases stay open while the later cases run.
    std::vector<UpgradeAttempt> held;
    for (const auto& c : cases) {
        held.push_back(attempt_upgrade(relay.port(), std::string("room-") + c.forwarded, "host",
                                       std::string("X-Forwarded-For: ") + c.forwarded + "\r\n", c.source));
        EXPECT_EQ(held.back().status, c.expected) << c.source << " " << c.forwarded;
    }
}

TEST(RelayLimits, AnswersHealthChecksWithoutCountingThemAsRefusals) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    const std::string get = "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n";
    asio::write(socket, asio::buffer(get));
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), "ok\n");
    EXPECT_EQ(relay.stats().refused, 0u);
}

TEST(RelayLimits, OversizedHeadersAre431) {
    RunningRelay relay(loopback_settings());
    ASSERT_TRUE(relay.ok());
    EXPECT_EQ(upgrade_status(relay.port(), "room", "host", "X-Padding: " + std::string(9000, 'a') + "\r\n"), 431u);
    EXPECT_EQ(upgrade_status(relay.port(), "room", "host", "X-Padding: " + std::string(4000, 'a') + "\r\n"), 101u);
}

}  // namespace
}  // namespace qm::test
