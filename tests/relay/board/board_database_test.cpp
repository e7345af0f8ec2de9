// The note board of the quillmere-relay program when its database goes away and when some of its
// clients read heavily: PostgreSQL stopped under load and started again, connections ended by the
// server, and reads of full zones from a few addresses beside another address's small requests.
// One PostgreSQL server for this program (skipped with the reason where it cannot start).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/relay/client/board_client.h"
#include "tests/relay/client/http_session.h"
#include "tests/relay/board/board_stores.h"
#include "tests/relay/client/relay_program.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SessionAnswer ask(HttpSession& session, const std::vector<ZoneOps>& zones) {
    const auto challenge = session.request("POST", "/v1/board/challenge");
    if (challenge.status != 200) return challenge;
    return session.request("POST", "/v1/board", board_body(challenge.body, zones));
}

std::string database_name(const std::string& url) {
    const auto from = url.find("///") + 3;
    return url.substr(from, url.find('?') - from);
}

// Writers from addresses of their own, each writing its zone again and again; what they were
// answered, and when.
class Writers {
public:
    struct Answer {
        Clock::time_point at;
        unsigned status;
        std::string retry_after;
    };

    Writers(std::uint16_t port, int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, port, i] {
                HttpSession session({port, "127.0.0.1", nullptr, "127.0.3." + std::to_string(i + 1)},
                                    std::chrono::seconds(20));
                const auto zone = TestZone::of(static_cast<std::uint8_t>(200 + i));
                for (int n = 0; !stop_; ++n) {
                    const auto answer =
                        ask(session, {{&zone, json::array({write_op({{"note", "written " + std::to_string(n)}})})}});
                    {
                        std::lock_guard lock(mutex_);
                        answers_.push_back({Clock::now(), answer.status, answer.retry_after});
                    }
                    // A refused writer waits as it is told, at most a tenth of a second here.
                    if (answer.status != 200) std::this_thread::sleep_for(100ms);
                }
            });
    }
    ~Writers() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    std::vector<Answer> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
};

// Polls `path` until it answers `status`, for up to `limit`: when it first did, or nothing.
std::optional<Clock::time_point> answers(std::uint16_t port, const std::string& path, unsigned status,
                                         std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (http_request(port, "GET", path).status == status) return Clock::now();
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// PostgreSQL stopped under load: the board answers 503 with Retry-After while it is down and its
// readiness check fails, so that a balancer sends no one there; within seconds of the database's
// return it answers again (it answered 503 for good, with /healthz 200).
TEST(BoardDatabaseRestart, PostgresStoppedUnderLoadIsAnswered503ThenServedAgainWithinSeconds) {
    QM_REQUIRE_POSTGRES();
    auto& server = PostgresServer::shared();
    const auto url = server.create_database();
    ASSERT_FALSE(url.empty()) << server.unavailable();
    TempDir dir;
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
                                     {"--notes-db", url, "--board-requests-per-second", "100000"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    Writers writers(relay->port, 4);
    std::this_thread::sleep_for(500ms);
    server.stop();
    const auto stopped = Clock::now();
    EXPECT_TRUE(answers(relay->port, "/readyz", 503, 5s)) << relay->process.log();
    EXPECT_EQ(http_request(relay->port, "GET", "/healthz").status, 200u);
    std::this_thread::sleep_for(3s);
    const auto restarting = Clock::now();
    ASSERT_TRUE(server.start()) << server.unavailable();
    const auto started = Clock::now();
    const auto ready = answers(relay->port, "/readyz", 200, 10s);
    ASSERT_TRUE(ready) << relay->process.log();
    std::this_thread::sleep_for(1500ms);
    writers.stop();
    const auto log = relay->process.log();

    std::optional<Clock::time_point> served_again;
    int refused = 0, unexplained = 0;
    for (const auto& answer : writers.answers()) {
        if (answer.at > restarting && answer.status == 200 && !served_again) served_again = answer.at;
        if (answer.status == 503 && answer.retry_after.empty()) ++unexplained;
        if (answer.at > stopped + 500ms && answer.at < restarting) {
            EXPECT_EQ(answer.status, 503u) << std::chrono::duration<double>(answer.at - stopped).count() << " s after the stop";
            ++refused;
        }
        // Once it answers again, it keeps answering.
        if (served_again && answer.at > *served_again + 200ms) {
            EXPECT_EQ(answer.status, 200u) << std::chrono::duration<double>(answer.at - *served_again).count()
                                           << " s after the first answer again";
        }
    }
    EXPECT_GT(refused, 0) << log;
    EXPECT_EQ(unexplained, 0);
    ASSERT_TRUE(served_again);
    EXPECT_LT(*served_again - started, 5s);
    EXPECT_LT(*ready - started, 5s);
    // The outage is told when it begins and when it ends (two lines a second, it was), with at
    // most a short second one as the connections left from before are found ended.
    int outage_lines = 0;
    for (std::size_t at = log.find("note board: "); at != std::string::npos; at = log.find("note board: ", at + 1)) {
        const auto line = log.substr(at, log.find('\n', at) - at);
        if (line.find("listen") == std::string::npos && line.find("on a PostgreSQL database") == std::string::npos)
            ++outage_lines;
    }
    EXPECT_LE(outage_lines, 4) << log;
    EXPECT_NE(log.find("note board: the database answers again"), std::string::npos) << log;
    EXPECT_EQ(relay->process.stop(), 0) << log;
}

// A relay whose listener lost the database (stopped and started again) hears on its return of
// the changes the other relays made while it could not listen: a write made through one relay
// as soon as the database is back reaches a watch held by the other (one made before the
// second relay listened again was never announced there).
TEST(BoardDatabaseRestart, ChangesMadeWhileARelayCouldNotListenReachItsWatches) {
    QM_REQUIRE_POSTGRES();
    auto& server = PostgresServer::shared();
    const auto url = server.create_database();
    ASSERT_FALSE(url.empty()) << server.unavailable();
    TempDir dir;
    auto first = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("first.log"),
                                     {"--notes-db", url, "--board-requests-per-second", "100000"});
    auto second = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("second.log"),
                                      {"--notes-db", url, "--board-requests-per-second", "100000"});
    ASSERT_NE(first->port, 0) << first->process.log();
    ASSERT_NE(second->port, 0) << second->process.log();
    const auto zone = TestZone::of(78);
    boost::asio::io_context io;
    TestLink watch(io);
    ASSERT_FALSE(watch.open(second->port, "", "", "/v1/board/watch"));
    ASSERT_FALSE(watch.send(watch_body(board_challenge(second->port), {&zone}), true));
    ASSERT_EQ(watch.read().data, "ok");

    server.stop();
    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(server.start()) << server.unavailable();
    HttpAnswer written;
    for (int i = 0; i < 200 && written.status != 200; ++i) {
        written = board_request(first->port, {{&zone, json::array({write_op({{"gap", "written"}})})}});
        if (written.status != 200) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(written.status, 200u) << first->process.log();
    EXPECT_EQ(watch.read(10s).data, "changed " + zone.id_text()) << second->process.log();
}

// Connections that the server ends (pg_terminate_backend) are opened again at their next use;
// the listener of other relays' changes connects again too, so a watch on a second relay still
// hears what the first writes.
TEST(BoardDatabaseRestart, ConnectionsTheServerEndsAreOpenedAgain) {
    QM_REQUIRE_POSTGRES();
    auto& server = PostgresServer::shared();
    const auto url = server.create_database();
    ASSERT_FALSE(url.empty()) << server.unavailable();
    TempDir dir;
    auto first = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("first.log"),
                                     {"--notes-db", url, "--board-requests-per-second", "100000"});
    auto second = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("second.log"),
                                      {"--notes-db", url, "--board-requests-per-second", "100000"});
    ASSERT_NE(first->port, 0) << first->process.log();
    ASSERT_NE(second->port, 0) << second->process.log();
    Writers writers(first->port, 4);
    std::this_thread::sleep_for(500ms);
    const auto ended = server.psql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                                   database_name(url) + "' AND pid <> pg_backend_pid()");
    ASSERT_EQ(ended.exit_status, 0) << ended.output;
    const auto at = Clock::now();
    const int killed = std::stoi(ended.output);
    EXPECT_GT(killed, 8);  // both relays' readers, writers and listeners
    std::this_thread::sleep_for(1500ms);

    // A watch on the second relay hears a change written through the first.
    const auto zone = TestZone::of(77);
    boost::asio::io_context io;
    TestLink watch(io);
    ASSERT_FALSE(watch.open(second->port, "", "", "/v1/board/watch"));
    ASSERT_FALSE(watch.send(watch_body(board_challenge(second->port), {&zone}), true));
    ASSERT_EQ(watch.read().data, "ok");
    ASSERT_EQ(board_request(first->port, {{&zone, json::array({write_op({{"a", "b"}})})}}).status, 200u);
    EXPECT_EQ(watch.read().data, "changed " + zone.id_text());
    writers.stop();

    int failed = 0, after = 0;
    for (const auto& answer : writers.answers()) {
        if (answer.status != 200) {
            ++failed;
            EXPECT_EQ(answer.status, 503u);
            EXPECT_FALSE(answer.retry_after.empty());
        }
        if (answer.at > at + 200ms) ++after;
        if (answer.at > at + 200ms) {
            EXPECT_EQ(answer.status, 200u) << std::chrono::duration<double>(answer.at - at).count() << " s after";
        }
    }
    // Every request whose connection the server ended before its commit ran was run again on a
    // new connection, and one whose commit was under way is answered as the database says it
    // went (asked on a new connection): none is refused.
    EXPECT_EQ(failed, 0) << first->process.log();
    EXPECT_GT(after, 20);
    EXPECT_EQ(http_request(first->port, "GET", "/readyz").status, 200u);
}

// Heavy reads of full zones from four addresses hold another address's small write and read for
// little (they held a write 4 to 7.5 s: one worker thread did all board work).
class BoardFairness : public ::testing::TestWithParam<std::string> {};

TEST_P(BoardFairness, FullZonesReadFromFourAddressesHoldNoOtherAddressesRequests) {
    TempDir dir;
    if (GetParam() == "postgres") QM_REQUIRE_POSTGRES();
    auto args = board_store_args(GetParam(), dir);
    ASSERT_FALSE(args.empty()) << PostgresServer::shared().unavailable();
    args.insert(args.end(), {"--board-requests-per-second", "100000"});
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"), args);
    ASSERT_NE(relay->port, 0) << relay->process.log();
    std::vector<TestZone> zones;
    for (int i = 0; i < 4; ++i) {
        zones.push_back(TestZone::of(static_cast<std::uint8_t>(60 + i)));
        HttpSession session({relay->port, "127.0.0.1", nullptr, "127.0.4." + std::to_string(i + 1)});
        for (int request = 0; request < 6; ++request) {
            std::vector<std::pair<std::string, std::string>> notes;
            for (int n = 0; n < 10; ++n)
                notes.emplace_back("n" + std::to_string(request * 10 + n), std::string(64 * 1024, 'a' + n));
            ASSERT_EQ(ask(session, {{&zones[i], json::array({write_op(notes)})}}).status, 200u);
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> heavy{0};
    std::mutex heavyMutex;
    std::vector<double> heavyTimes;  // each full read's round trip
    std::vector<std::thread> readers;
    for (int address = 0; address < 4; ++address)
        for (int connection = 0; connection < 3; ++connection)
            readers.emplace_back([&, address] {
                HttpSession session({relay->port, "127.0.0.1", nullptr, "127.0.4." + std::to_string(address + 1)});
                while (!stop) {
                    const auto began = Clock::now();
                    if (ask(session, {{&zones[address], json::array({all_op()})}}).status != 200) continue;
                    ++heavy;
                    std::lock_guard lock(heavyMutex);
                    heavyTimes.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                }
            });
    std::this_thread::sleep_for(300ms);
    // Another address writes and reads a small note ten times a second.
    HttpSession small({relay->port, "127.0.0.1", nullptr, "127.0.5.1"});
    const auto mine = TestZone::of(90);
    std::vector<double> writes, reads;
    for (int i = 0; i < 21; ++i) {
        const auto began = Clock::now();
        EXPECT_EQ(ask(small, {{&mine, json::array({write_op({{"presence", "note " + std::to_string(i)}})})}}).status, 200u);
        const auto written = Clock::now();
        EXPECT_EQ(ask(small, {{&mine, json::array({read_op({"presence"})})}}).status, 200u);
        writes.push_back(std::chrono::duration<double>(written - began).count());
        reads.push_back(std::chrono::duration<double>(Clock::now() - written).count());
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    std::sort(writes.begin(), writes.end());
    std::sort(reads.begin(), reads.end());
    std::sort(heavyTimes.begin(), heavyTimes.end());
    ASSERT_FALSE(heavyTimes.empty());
    const double full = heavyTimes[heavyTimes.size() / 2];
    std::printf("%d full zones read meanwhile, median %.3f s; small write median %.3f s, worst %.3f s; read median %.3f s, "
                "worst %.3f s\n",
                heavy.load(), full, writes[10], writes.back(), reads[10], reads.back());
    EXPECT_GT(heavy, 20);
    // Measured against a full read's round trip in the same run, whatever else the machine is
    // doing. Twelve connections keep four readers busy, so a full read waits for two others: its
    // round trip is three reads' time. A small read waits its turn after one read of each other
    // address's, the four readers ending one each in about one read's time, and is then quick:
    // under six tenths of a round trip (0.35 to 0.5 seen). Taken in arrival order it would wait
    // for the eight full reads ahead of it, two reads' time; with one worker for all, a whole
    // round trip. Writes have workers of their own and wait for no read. The worst of each, on a
    // machine that may be busy with other work: within two round trips.
    EXPECT_LT(writes[10], full / 4);
    EXPECT_LT(writes.back(), 2 * full);
    EXPECT_LT(reads[10], full * 0.6);
    EXPECT_LT(reads.back(), 2 * full);
}

INSTANTIATE_TEST_SUITE_P(Databases, BoardFairness, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::test
