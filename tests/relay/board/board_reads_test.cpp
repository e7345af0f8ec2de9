// Reads on the board itself answer what the database holds after every change: a zone polled
// again and again (as a computer polls its phones' zones) sees each write, creation and deletion
// at its next poll, a note past its lifetime reads as absent, polls racing a writer never see a
// note older than the last write answered, and on a shared database a change made through one
// board is seen by the next poll of another.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "tests/relay/board/test_board.h"
#include "tests/relay/client/board_client.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::relay::board {
namespace {

using json = nlohmann::json;
using Notes = std::map<std::string, std::string>;
using qm::test::read_op;
using qm::test::TestZone;

constexpr std::int64_t reads_start = 1'900'000'000;

// What one request of `ops` on `zone` answers for its last op (a read's notes), checked 200.
Notes ask_zone(TestBoard& board, const TestZone& zone, const json& ops) {
    const auto answer = board.ask(qm::test::board_body(board.challenge(), {{&zone, ops}}));
    EXPECT_EQ(answer.status, 200u) << answer.body;
    if (answer.status != 200) return {};
    return qm::test::notes_of(json::parse(answer.body)["zones"][0].back());
}

Notes poll_zone(TestBoard& board, const TestZone& zone) { return ask_zone(board, zone, json::array({read_op({"knock", "other"})})); }

TEST(BoardReads, EveryChangeIsSeenByTheNextPoll) {
    std::atomic<std::int64_t> clock{reads_start};
    test::TempDir dir;
    TestBoard board(dir.file("notes.sqlite"), clock);
    ASSERT_EQ(board.error, "");
    const auto zone = TestZone::of(1), neighbour = TestZone::of(2);
    struct Step {
        const char* what;
        json ops;
        Notes then;
    };
    const Step steps[] = {
        {"a write", json::array({qm::test::write_op({{"knock", "a"}})}), {{"knock", "a"}}},
        {"a write of another name", json::array({qm::test::write_op({{"other", "b"}})}), {{"knock", "a"}, {"other", "b"}}},
        {"a write over a note", json::array({qm::test::write_op({{"knock", "c"}})}), {{"knock", "c"}, {"other", "b"}}},
        {"a creation of a name that is there", json::array({qm::test::create_op("knock", "d")}), {{"knock", "c"}, {"other", "b"}}},
        {"a deletion", json::array({qm::test::delete_op({"knock"})}), {{"other", "b"}}},
        {"a creation", json::array({qm::test::create_op("knock", "e")}), {{"knock", "e"}, {"other", "b"}}},
        {"a write and a read in one request", json::array({qm::test::write_op({{"other", "f"}}), read_op({"knock"})}),
         {{"knock", "e"}, {"other", "f"}}},
        {"a deletion of both", json::array({qm::test::delete_op({"knock", "other"})}), {}},
    };
    Notes before;
    EXPECT_EQ(poll_zone(board, zone), before);
    for (const auto& step : steps) {
        // Polled twice before the change, so the second poll is answered as the first was.
        EXPECT_EQ(poll_zone(board, zone), before) << step.what;
        EXPECT_EQ(poll_zone(board, neighbour), Notes{}) << step.what;
        ask_zone(board, zone, step.ops);
        EXPECT_EQ(poll_zone(board, zone), step.then) << "after " << step.what;
        // The neighbour's poll is not another zone's answer.
        EXPECT_EQ(poll_zone(board, neighbour), Notes{}) << "after " << step.what;
        before = step.then;
    }
}

TEST(BoardReads, ANotePolledOftenReadsAsAbsentOncePastItsLifetime) {
    std::atomic<std::int64_t> clock{reads_start};
    test::TempDir dir;
    TestBoard board(dir.file("notes.sqlite"), clock);
    ASSERT_EQ(board.error, "");
    const auto zone = TestZone::of(3);
    ask_zone(board, zone, json::array({qm::test::write_op({{"knock", "a"}})}));
    const Notes written{{"knock", "a"}};
    EXPECT_EQ(poll_zone(board, zone), written);
    EXPECT_EQ(poll_zone(board, zone), written);
    // Thirty days, the board's default lifetime: the last second of it, then past it.
    clock += 30 * 24 * 3600;
    EXPECT_EQ(poll_zone(board, zone), written);
    clock += 1;
    EXPECT_EQ(poll_zone(board, zone), Notes{});
}

// A poll answered from what the board read before says byte for byte what the database said (a
// name twice, a name absent, two zones), and its challenge still goes once.
TEST(BoardReads, APollAnsweredFromWhatWasReadIsTheDatabasesAnswerAndItsChallengeGoesOnce) {
    std::atomic<std::int64_t> clock{reads_start};
    test::TempDir dir;
    TestBoard board(dir.file("notes.sqlite"), clock);
    ASSERT_EQ(board.error, "");
    const auto zone = TestZone::of(5), other = TestZone::of(6);
    ask_zone(board, zone, json::array({qm::test::write_op({{"knock", "a"}, {"other", "b"}})}));
    ask_zone(board, other, json::array({qm::test::write_op({{"knock", "c"}})}));
    const auto poll = [&](const std::string& challenge) {
        return qm::test::board_body(
            challenge, {{&zone, json::array({read_op({"knock", "absent", "knock"}), read_op({"other"})})},
                        {&other, json::array({read_op({"knock"})})}});
    };
    const auto first = board.ask(poll(board.challenge()));
    ASSERT_EQ(first.status, 200u) << first.body;
    const auto body = poll(board.challenge());
    const auto second = board.ask(body);
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, first.body);
    const auto replayed = board.ask(body);
    EXPECT_EQ(replayed.status, 401u);
    EXPECT_EQ(replayed.body, "The challenge is unknown, used or expired.");
    // Each poll above was the database's or the cache's, never a stale one: the change shows.
    ask_zone(board, zone, json::array({qm::test::write_op({{"knock", "d"}})}));
    const auto third = board.ask(poll(board.challenge()));
    ASSERT_EQ(third.status, 200u);
    EXPECT_EQ(qm::test::notes_of(json::parse(third.body)["zones"][0][0]), (Notes{{"knock", "d"}}));
}

TEST(BoardReads, PollsRacingAWriterNeverSeeANoteOlderThanTheLastWriteAnswered) {
    std::atomic<std::int64_t> clock{reads_start};
    test::TempDir dir;
    TestBoard board(dir.file("notes.sqlite"), clock);
    ASSERT_EQ(board.error, "");
    const auto zone = TestZone::of(4);
    std::atomic<bool> done{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 3; ++i)
        pollers.emplace_back([&] {
            while (!done) poll_zone(board, zone);
        });
    for (int n = 1; n <= 150; ++n) {
        const auto text = std::to_string(n);
        ask_zone(board, zone, json::array({qm::test::write_op({{"knock", text}})}));
        const auto seen = poll_zone(board, zone);
        ASSERT_EQ(seen, (Notes{{"knock", text}})) << "after write " << n;
    }
    done = true;
    for (auto& poller : pollers) poller.join();
}

TEST(BoardReadsShared, AChangeThroughOneBoardIsSeenByTheNextPollOfAnother) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty()) << test::PostgresServer::shared().unavailable();
    std::atomic<std::int64_t> clock{reads_start};
    TestBoard writer(database, clock), reader(database, clock);
    ASSERT_EQ(writer.error, "");
    ASSERT_EQ(reader.error, "");
    const auto zone = TestZone::of(5);
    for (int n = 1; n <= 5; ++n) {
        const auto text = std::to_string(n);
        poll_zone(reader, zone);
        poll_zone(reader, zone);
        ask_zone(writer, zone, json::array({qm::test::write_op({{"knock", text}})}));
        EXPECT_EQ(poll_zone(reader, zone), (Notes{{"knock", text}})) << "after write " << n;
    }
    ask_zone(writer, zone, json::array({qm::test::delete_op({"knock"})}));
    EXPECT_EQ(poll_zone(reader, zone), Notes{});
}

// A reader that took a poll waits for others to join its round only when the last round had
// company: a client polling alone, waiting for each answer, is never held for the gathering
// time (here a minute, past the time each poll is given).
TEST(BoardReadsShared, PollsOfOneClientAtATimeAreNotHeldForCompany) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty()) << test::PostgresServer::shared().unavailable();
    std::atomic<std::int64_t> clock{reads_start};
    TestBoard board(database, clock, std::chrono::minutes(1));
    ASSERT_EQ(board.error, "");
    const auto zone = TestZone::of(40);
    ask_zone(board, zone, json::array({qm::test::write_op({{"knock", "a"}})}));
    for (int n = 0; n < 5; ++n) {
        auto answered = std::make_shared<std::promise<BoardAnswer>>();
        auto future = answered->get_future();
        board.board->request(qm::test::board_body(board.challenge(), {{&zone, json::array({read_op({"knock"})})}}), Asker{},
                             [answered](BoardAnswer answer) { answered->set_value(std::move(answer)); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "poll " << n << " was held";
        const auto answer = future.get();
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(qm::test::notes_of(json::parse(answer.body)["zones"][0][0]), (Notes{{"knock", "a"}}));
    }
}

// Polls of many zones at once on one board (read together, in rounds of several) while another
// board writes them: each poll is answered with its own zone's note, never older than the last
// write another board had answered before the poll was asked.
TEST(BoardReadsShared, PollsReadTogetherEachSeeTheirOwnZoneAsTheOtherBoardLeftIt) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty()) << test::PostgresServer::shared().unavailable();
    std::atomic<std::int64_t> clock{reads_start};
    TestBoard writer(database, clock), reader(database, clock);
    ASSERT_EQ(writer.error, "");
    ASSERT_EQ(reader.error, "");
    constexpr int zones = 8, writes = 30;
    std::vector<TestZone> ids;
    for (int z = 0; z < zones; ++z) ids.push_back(TestZone::of(static_cast<std::uint8_t>(20 + z)));
    std::array<std::atomic<int>, zones> answered{};
    std::atomic<bool> done{false};
    std::atomic<int> polls{0}, wrong{0};
    std::vector<std::thread> pollers;
    for (int z = 0; z < zones; ++z)
        pollers.emplace_back([&, z] {
            while (!done) {
                const int before = answered[z];
                const auto seen = poll_zone(reader, ids[z]);
                ++polls;
                const std::string prefix = "z" + std::to_string(z) + "-";
                const auto knock = seen.find("knock");
                const int got = knock == seen.end() ? 0 : std::stoi(knock->second.substr(prefix.size()));
                if ((knock != seen.end() && knock->second.rfind(prefix, 0) != 0) || got < before || seen.count("other")) {
                    ADD_FAILURE() << "zone " << z << " saw " << (knock == seen.end() ? "nothing" : knock->second)
                                  << " after write " << before << " was answered";
                    ++wrong;
                }
            }
        });
    for (int n = 1; n <= writes && wrong == 0; ++n)
        for (int z = 0; z < zones; ++z) {
            const auto note = "z" + std::to_string(z) + "-" + std::to_string(n);
            ask_zone(writer, ids[z], json::array({qm::test::write_op({{"knock", note}})}));
            answered[z] = n;
        }
    done = true;
    for (auto& poller : pollers) poller.join();
    EXPECT_GT(polls, zones * writes);
}

}  // namespace
}  // namespace qm::relay::board
