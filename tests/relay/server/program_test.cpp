// The quillmere-relay program as an operator runs it: a graceful stop on SIGTERM with links
// open, and the log lines its refusals and time-outs leave.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tests/relay/client/test_link.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t port_from_log(const ChildProcess& relay) {
    for (int i = 0; i < 500; ++i) {
        auto log = relay.log();
        auto at = log.find(" port ");
        if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(log.substr(at + 6)));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RelayProgram, SigtermDeliversWhatWasQueuedThenGoingAwayAndExitsZero) {
    TempDir dir;
    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--threads", "4", "--upgrades-per-second", "100000"},
                       dir.file("relay.log"));
    const auto port = port_from_log(relay);
    ASSERT_NE(port, 0) << relay.log();

    asio::io_context io;
    const int pairs = 50, messages = 20;
    std::vector<std::unique_ptr<TestLink>> hosts, clients;
    for (int p = 0; p < pairs; ++p) {
        hosts.push_back(std::make_unique<TestLink>(io));
        clients.push_back(std::make_unique<TestLink>(io));
        const auto room = "stop-" + std::to_string(p);
        ASSERT_FALSE(hosts.back()->open(port, room, "host"));
        ASSERT_FALSE(clients.back()->open(port, room, "client"));
        ASSERT_EQ(hosts.back()->read().data, "ready");
        ASSERT_EQ(clients.back()->read().data, "ready");
    }
    // The clients read nothing yet: what the hosts send waits in the relay and on the way.
    for (int p = 0; p < pairs; ++p)
        for (int m = 0; m < messages; ++m)
            ASSERT_FALSE(hosts[p]->send(std::to_string(m) + ":" + std::string(4000, 'q')));
    std::this_thread::sleep_for(300ms);

    const auto signalled = Clock::now();
    ASSERT_EQ(kill(relay.pid(), SIGTERM), 0);
    for (int p = 0; p < pairs; ++p) {
        for (int m = 0; m < messages; ++m) {
            auto got = clients[p]->read();
            ASSERT_FALSE(got.error) << "pair " << p << " message " << m << ": " << got.error.message();
            ASSERT_EQ(got.data.substr(0, got.data.find(':')), std::to_string(m));
        }
        for (auto* link : {clients[p].get(), hosts[p].get()}) {
            EXPECT_EQ(link->read().error, websocket::error::closed) << p;
            EXPECT_EQ(link->reason().code, websocket::close_code::going_away) << p;
            EXPECT_EQ(link->reason().reason, "Going away") << p;
        }
    }
    while (relay.running() && Clock::now() - signalled < 8s) std::this_thread::sleep_for(10ms);
    EXPECT_LT(Clock::now() - signalled, 6s) << "the drain limit is 5 s";
    EXPECT_EQ(relay.stop(), 0) << relay.log();
}

TEST(RelayProgram, AbuseLeavesOneLinePerKindAndPeriodicSummaries) {
    TempDir dir;
    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--threads", "2", "--log-interval", "1", "--partner-wait",
                        "1", "--idle-timeout", "2", "--handshake-timeout", "1", "--links-per-address", "3",
                        "--max-message", "1024"},
                       dir.file("relay.log"));
    const auto port = port_from_log(relay);
    ASSERT_NE(port, 0) << relay.log();
    asio::io_context io;

    for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(upgrade_status(port, "room", "viewer"), 400u);
        EXPECT_EQ(upgrade_status(port, "", "host"), 401u);
        EXPECT_EQ(upgrade_status(port, "room", "host", "X-Pad: " + std::string(9000, 'x') + "\r\n"), 431u);
        TestLink elsewhere(io);
        EXPECT_EQ(elsewhere.open(port, "room", "host", "/v1/other"), websocket::error::upgrade_declined);
        tcp::socket plain(io);
        plain.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> get(http::verb::get, "/v1/desktop-relay", 11);
        http::write(plain, get);
        beast::flat_buffer buffer;
        http::response<http::string_body> answer;
        http::read(plain, buffer, answer);
        EXPECT_EQ(answer.result(), http::status::upgrade_required);
    }
    // Three lonely links fill the address's share; the fourth is refused, and the three
    // expire after the partner wait.
    std::vector<std::unique_ptr<TestLink>> lonely;
    for (int i = 0; i < 3; ++i) {
        lonely.push_back(std::make_unique<TestLink>(io));
        ASSERT_FALSE(lonely.back()->open(port, "lonely-" + std::to_string(i), "host"));
    }
    EXPECT_EQ(upgrade_status(port, "lonely-3", "host"), 429u);
    for (auto& link : lonely) EXPECT_EQ(link->read(3s).error, websocket::error::closed);
    lonely.clear();
    // An oversized message.
    {
        TestLink host(io), client(io);
        ASSERT_FALSE(host.open(port, "big", "host"));
        ASSERT_FALSE(client.open(port, "big", "client"));
        host.read();
        client.read();
        host.send(std::string(2000, 'b'));
        host.read();  // the relay ends the link (how the end reads depends on timing)
    }
    // Connected, never a request: the handshake time-out. Upgraded pair that never answer
    // pings: the idle time-out.
    tcp::socket mute(io);
    mute.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto silent_host = attempt_upgrade(port, "silent", "host");
    auto silent_client = attempt_upgrade(port, "silent", "client");
    ASSERT_EQ(silent_host.status, 101u);

    std::string log;
    for (int i = 0; i < 600; ++i) {
        log = relay.log();
        if (log.find("timeout-idle:") != std::string::npos && log.find("timeout-handshake:") != std::string::npos &&
            occurrences(log, "summary: ") >= 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    for (const char* kind : {"refused-400-role:", "refused-401:", "refused-404:", "refused-426:", "refused-431:",
                             "refused-429-links:", "timeout-partner-wait:", "closed-oversized:",
                             "timeout-handshake:", "timeout-idle:"})
        EXPECT_EQ(occurrences(log, std::string("quillmere-relay: ") + kind), 1u) << kind << "\n" << log;
    EXPECT_GE(occurrences(log, "summary: "), 2u) << log;
    EXPECT_NE(log.find("refused-404=2"), std::string::npos) << log;

    // SIGUSR1: a summary at once.
    const auto before = occurrences(relay.log(), "summary: ");
    const auto asked = Clock::now();
    ASSERT_EQ(kill(relay.pid(), SIGUSR1), 0);
    while (occurrences(relay.log(), "summary: ") == before && Clock::now() - asked < 3s)
        std::this_thread::sleep_for(10ms);
    // Well before the next periodic one is due.
    EXPECT_LT(Clock::now() - asked, 900ms);
    EXPECT_EQ(relay.stop(), 0) << relay.log();
    EXPECT_EQ(relay.log().find("lonely-"), std::string::npos);  // room names stay out of the log
}

}  // namespace
}  // namespace qm::test
