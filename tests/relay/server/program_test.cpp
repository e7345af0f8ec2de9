// The quillmere-relay program as an operator runs it: a graceful stop on SIGTERM with links
// open, and the log lines its refusals and time-outs leave.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tests/relay/client/relay_program.h"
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

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RelayProgram, SigtermDeliversWhatWasQueuedThenGoingAwayAndExitsZero) {
    TempDir dir;
    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--threads", "4", "--upgrades-per-second", "100000"},
                       dir.file("relay.log"));
    const auto port = relay_port_from_log(relay);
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
    const auto port = relay_port_from_log(relay);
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
    // Each ends within the wait: with a close frame, or, when the test reads it only after the
    // relay's one-second close handshake gave up (a loaded machine), as a transport error.
    for (auto& link : lonely) {
        const auto end = link->read(3s).error;
        EXPECT_TRUE(end) << "a lonely link was still open";
        EXPECT_NE(end, asio::error::timed_out);
    }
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

// Knocks under ever new capabilities from a dozen addresses: each address starts only its share,
// so the book keeps room and the next invite's knock is stored.
TEST(RelayProgram, KnocksFromAFewAddressesCannotFillTheBook) {
    TempDir dir;
    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--threads", "2", "--max-knocks", "400",
                        "--knocks-per-address", "30", "--upgrades-per-second", "100000"},
                       dir.file("relay.log"));
    const auto port = relay_port_from_log(relay);
    ASSERT_NE(port, 0) << relay.log();
    auto knock = [&](int n, const std::string& source) {
        char capability[44];
        std::snprintf(capability, sizeof capability, "%043d", n);
        return http_request(port, "POST", "/v1/knock",
                            {{"Authorization", std::string("Bearer ") + capability}, {"Content-Type", "application/json"}},
                            R"({"enrollment":[47022],"desktop":[]})", source);
    };
    std::map<unsigned, int> statuses;
    for (int address = 0; address < 12; ++address)
        for (int i = 0; i < 40; ++i) ++statuses[knock(address * 1000 + i, "127.0.0." + std::to_string(2 + address)).status];
    EXPECT_EQ(statuses[204], 12 * 30);
    EXPECT_EQ(statuses[429], 12 * 10);
    EXPECT_EQ(statuses[503], 0);
    const auto refused = knock(99, "127.0.0.2");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, "Too many knocks from this address.\n");
    // The next invite's knock, from an address of its own, is stored and read back.
    EXPECT_EQ(knock(100'000, "127.0.0.40").status, 204u);
    char capability[44];
    std::snprintf(capability, sizeof capability, "%043d", 100'000);
    EXPECT_EQ(http_request(port, "GET", "/v1/knock", {{"Authorization", std::string("Bearer ") + capability}}).body,
              R"({"desktop":[],"enrollment":["127.0.0.40:47022"]})");
    EXPECT_EQ(http_request(port, "GET", "/healthz").status, 200u);
    EXPECT_EQ(relay.stop(), 0) << relay.log();
    EXPECT_NE(relay.log().find("refused-429-knocks:"), std::string::npos) << relay.log();
}

// An upgraded plain link that sends the first `sent` bytes of one binary message announced as
// `announced` bytes, then holds the connection open while the value lives.
struct PartialSender {
    asio::io_context io;
    tcp::socket socket{io};

    bool open(std::uint16_t port, const std::string& room) {
        beast::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return false;
        const std::string request = desktop_relay_upgrade(room);
        asio::write(socket, asio::buffer(request), ec);
        beast::flat_buffer buffer;
        http::response<http::empty_body> response;
        http::read(socket, buffer, response, ec);
        return !ec && response.result_int() == 101;
    }
    bool send_partial(std::size_t announced, std::size_t sent) {
        beast::error_code ec;
        // FIN, binary; masked with a zero key, so the payload goes as it is.
        std::string frame{'\x82', '\xff'};
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((announced >> shift) & 0xff));
        frame.append(4, '\0');
        frame.append(sent, 'p');
        asio::write(socket, asio::buffer(frame), ec);
        return !ec;
    }
    // True once the relay has closed the connection.
    bool closed() {
        socket.non_blocking(true);
        char byte;
        beast::error_code ec;
        for (;;) {
            socket.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::would_block) return false;
            if (ec) return true;
        }
    }
};

// A message on its way in is passed on or dropped piece by piece, never held whole: links
// without a partner that each send part of a large message, together past the memory budget,
// keep none of it, so no link is closed and new links still come in.
TEST(RelayProgram, MessagesOnTheirWayInAreNotHeldAgainstTheMemoryBudget) {
    TempDir dir;
    ChildProcess relay({qm::test::buildPath(QM_RELAY_PROGRAM), "--port", "0", "--threads", "1", "--memory-budget",
                        std::to_string(16u << 20), "--upgrades-per-second", "100000"},
                       dir.file("relay.log"));
    const auto port = relay_port_from_log(relay);
    ASSERT_NE(port, 0) << relay.log();
    std::vector<std::unique_ptr<PartialSender>> senders;
    for (int i = 0; i < 32; ++i) {
        senders.push_back(std::make_unique<PartialSender>());
        ASSERT_TRUE(senders.back()->open(port, "partial-" + std::to_string(i))) << i;
    }
    // 19.2 MB of messages under way, past the 16 MiB budget.
    for (std::size_t i = 0; i < senders.size(); ++i) ASSERT_TRUE(senders[i]->send_partial(8u << 20, 600u << 10)) << i;
    for (int wait = 0; wait < 100; ++wait) {
        ASSERT_EQ(upgrade_status(port, "probe", "host"), 101u) << "after " << wait * 10 << " ms";
        std::this_thread::sleep_for(10ms);
    }
    for (std::size_t i = 0; i < senders.size(); ++i) EXPECT_FALSE(senders[i]->closed()) << i;
    senders.clear();
    EXPECT_EQ(relay.stop(), 0) << relay.log();
    EXPECT_EQ(relay.log().find("closed-memory:"), std::string::npos) << relay.log();
}

}  // namespace
}  // namespace qm::test
