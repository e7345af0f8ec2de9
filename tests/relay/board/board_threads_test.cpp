// Where the note board runs a request: on the caller's thread when nothing waits and a
// connection of its kind is idle, else on the board's workers, which also take over for a while
// after a request that held its caller too long.
#include "relay/board/board.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <memory>
#include <thread>

#include "tests/relay/client/board_client.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::relay::board {
namespace {

using json = nlohmann::json;
using test::TempDir;
using test::TestZone;
using namespace std::chrono_literals;

std::string database_for(const std::string& store, const TempDir& dir) {
    if (store == "postgres") return test::PostgresServer::shared().create_database();
    return dir.file("notes.sqlite");
}

BoardSettings settings_of(const std::string& database) {
    BoardSettings settings;
    settings.database = database;
    return settings;
}

// A request's answer, and the thread that gave it.
struct Asked {
    std::promise<BoardAnswer> promise;
    std::future<BoardAnswer> answer = promise.get_future();
    std::thread::id on;
};

std::shared_ptr<Asked> ask(Board& board, const TestZone& zone, const json& ops, std::uint8_t address = 1) {
    auto asked = std::make_shared<Asked>();
    Asker asker;
    asker.address[15] = address;
    asker.block = asker.address;
    board.request(test::board_body(board.challenge().body, {{&zone, ops}}), asker, [asked](BoardAnswer answer) {
        asked->on = std::this_thread::get_id();
        asked->promise.set_value(std::move(answer));
    });
    return asked;
}

BoardAnswer answer_of(Asked& asked) {
    if (asked.answer.wait_for(20s) != std::future_status::ready) return {BoardAnswer::Kind::unavailable, 0, "no answer", 0};
    return asked.answer.get();
}

class BoardCallers : public ::testing::TestWithParam<std::string> {};

TEST_P(BoardCallers, AnIdleBoardAnswersOnTheCallersThreadUnlessToldNotTo) {
    if (GetParam() == "postgres") QM_REQUIRE_POSTGRES();
    TempDir dir;
    const auto database = database_for(GetParam(), dir);
    ASSERT_FALSE(database.empty()) << test::PostgresServer::shared().unavailable();
    const auto zone = TestZone::of(31);
    const auto here = std::this_thread::get_id();
    {
        Board board(settings_of(database));
        ASSERT_EQ(board.open(), "");
        auto wrote = ask(board, zone, json::array({test::write_op({{"presence", "at home"}})}));
        ASSERT_EQ(wrote->answer.wait_for(0s), std::future_status::ready) << "not answered before request() returned";
        EXPECT_EQ(wrote->on, here);
        EXPECT_EQ(answer_of(*wrote).status, 200u);
        auto read = ask(board, zone, json::array({test::read_op({"presence"})}));
        EXPECT_EQ(read->on, here);
        const auto answer = answer_of(*read);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(test::notes_of(json::parse(answer.body)["zones"][0][0]).at("presence"), "at home");
    }
    auto settings = settings_of(database);
    settings.run_on_caller = false;
    Board board(settings);
    ASSERT_EQ(board.open(), "");
    for (const auto& ops : {json::array({test::write_op({{"presence", "away"}})}), json::array({test::read_op({"presence"})})}) {
        auto asked = ask(board, zone, ops);
        EXPECT_EQ(answer_of(*asked).status, 200u);
        EXPECT_NE(asked->on, here);
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, BoardCallers, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The writer held by another connection's write lock: the write that found it idle waits on its
// caller's thread; the next write waits for the worker, while a read still runs at once beside
// them. Once the lock goes, the worker answers the waiting write, and the slow write sends
// the writes after it to the worker until the pause ends.
TEST(BoardCallers, ABusyOrSlowWriterLeavesTheCallersThreadFree) {
    TempDir dir;
    auto settings = settings_of(dir.file("notes.sqlite"));
    settings.caller_limit = 50ms;
    settings.caller_pause = 2s;
    Board board(settings);
    ASSERT_EQ(board.open(), "");
    const auto here = std::this_thread::get_id();
    const TestZone first = TestZone::of(41), second = TestZone::of(42), third = TestZone::of(43);
    ASSERT_EQ(answer_of(*ask(board, third, json::array({test::write_op({{"n", "before"}})}))).status, 200u);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("notes.sqlite").c_str(), &holder), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holding(holder, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::shared_ptr<Asked> held;
    std::thread::id holder_thread;
    std::thread caller([&] {
        holder_thread = std::this_thread::get_id();
        held = ask(board, first, json::array({test::write_op({{"n", "held"}})}), 1);
    });
    std::this_thread::sleep_for(200ms);
    auto waiting = ask(board, second, json::array({test::write_op({{"n", "waits"}})}), 2);
    EXPECT_EQ(waiting->answer.wait_for(0s), std::future_status::timeout) << "the second write did not wait";
    auto beside = ask(board, third, json::array({test::read_op({"n"})}), 3);
    ASSERT_EQ(beside->answer.wait_for(0s), std::future_status::ready) << "a read waited for the writer";
    EXPECT_EQ(beside->on, here);
    EXPECT_EQ(answer_of(*beside).status, 200u);

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    caller.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->on, holder_thread);
    EXPECT_EQ(answer_of(*held).status, 200u);
    EXPECT_EQ(answer_of(*waiting).status, 200u);
    EXPECT_NE(waiting->on, here);

    // The held write took longer than the limit: the workers write for the pause.
    auto after = ask(board, second, json::array({test::write_op({{"n", "after"}})}), 2);
    EXPECT_EQ(answer_of(*after).status, 200u);
    EXPECT_NE(after->on, here);
    std::this_thread::sleep_for(2100ms);
    auto again = ask(board, second, json::array({test::write_op({{"n", "again"}})}), 2);
    EXPECT_EQ(answer_of(*again).status, 200u);
    EXPECT_EQ(again->on, here);
}

}  // namespace
}  // namespace qm::relay::board
