// Writes on the board itself when the database refuses or loses a batch under them: a request
// whose statement the database refuses is refused alone, the requests that shared its batch
// answered and kept; a commit whose answer was lost with its connection is answered as the
// database kept it; the board keeps within its bytes while it counts itself again under
// batches that commit around the count. PostgreSQL only (skipped with the reason where it
// cannot start).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "relay/board/board.h"
#include "tests/relay/client/board_client.h"
#include "tests/support/postgres_server.h"

namespace qm::relay::board {
namespace {

using json = nlohmann::json;
using qm::test::TestZone;
using namespace std::chrono_literals;

// An IPv4 client address of its own.
Asker address(std::uint8_t last) {
    Asker asker;
    asker.address[10] = asker.address[11] = 0xff;
    asker.address[15] = last;
    asker.block = asker.address;
    return asker;
}

// A board with one writer, so that requests queued while it is busy go in its next batch.
std::unique_ptr<Board> one_writer(const std::string& database) {
    BoardSettings settings;
    settings.database = database;
    settings.writers = 1;
    auto board = std::make_unique<Board>(std::move(settings));
    EXPECT_EQ(board->open(), "");
    return board;
}

// A write of one note, answered later.
std::future<BoardAnswer> write_note(Board& board, const TestZone& zone, const std::string& name, std::uint8_t from) {
    auto answered = std::make_shared<std::promise<BoardAnswer>>();
    auto future = answered->get_future();
    const auto body = qm::test::board_body(board.challenge().body, {{&zone, json::array({qm::test::write_op({{name, "n"}})})}});
    board.request(body, address(from), [answered](BoardAnswer answer) { answered->set_value(std::move(answer)); });
    return future;
}

// The names of the zone's notes.
std::set<std::string> names_in(Board& board, const TestZone& zone) {
    std::promise<BoardAnswer> answered;
    board.request(qm::test::board_body(board.challenge().body, {{&zone, json::array({qm::test::all_op()})}}), address(250),
                  [&](BoardAnswer answer) { answered.set_value(std::move(answer)); });
    const auto answer = answered.get_future().get();
    EXPECT_EQ(answer.status, 200u) << answer.body;
    std::set<std::string> names;
    if (answer.status == 200)
        for (const auto& [name, note] : qm::test::notes_of(json::parse(answer.body)["zones"][0][0])) names.insert(name);
    return names;
}

void execute(const std::string& database, const char* sql) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb(database.c_str()), PQfinish);
    PGresult* done = PQexec(admin.get(), sql);
    EXPECT_EQ(PQresultStatus(done), PGRES_COMMAND_OK) << PQresultErrorMessage(done);
    PQclear(done);
}

// Three requests queued behind a busy writer go in one batch; the database refuses the
// statement that writes one of them (a trigger): that one is refused, the other two answered
// and kept.
TEST(BoardWrites, AStatementTheDatabaseRefusesRefusesOnlyItsRequest) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty());
    auto board = one_writer(database);
    const auto busy = TestZone::of(1), doomed = TestZone::of(2), first = TestZone::of(3), second = TestZone::of(4);
    ASSERT_EQ(write_note(*board, doomed, "before", 2).get().status, 200u);
    execute(database, R"sql(
        CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN IF NEW.name = 'doomed' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;
        CREATE TRIGGER refuse_doomed BEFORE INSERT OR UPDATE ON board_notes
            FOR EACH ROW EXECUTE FUNCTION refuse_doomed())sql");
    // The writer waits for the busy zone's lock (the first 8 bytes of the zone, as the board
    // takes it) while the three requests queue.
    std::int64_t key = 0;
    std::memcpy(&key, busy.id.data(), sizeof key);
    std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(database.c_str()), PQfinish);
    PQclear(PQexec(holder.get(), ("SELECT pg_advisory_lock(" + std::to_string(key) + ")").c_str()));
    auto held = write_note(*board, busy, "busy", 1);
    std::this_thread::sleep_for(300ms);
    auto refused = write_note(*board, doomed, "doomed", 2);
    auto kept = write_note(*board, first, "kept", 3), also = write_note(*board, second, "kept", 4);
    std::this_thread::sleep_for(200ms);
    PQclear(PQexec(holder.get(), ("SELECT pg_advisory_unlock(" + std::to_string(key) + ")").c_str()));
    EXPECT_EQ(held.get().status, 200u);
    const auto answer = refused.get();
    EXPECT_EQ(answer.status, 503u);
    EXPECT_GT(answer.retry_after, 0u);
    EXPECT_EQ(kept.get().status, 200u);
    EXPECT_EQ(also.get().status, 200u);
    EXPECT_EQ(names_in(*board, first), std::set<std::string>{"kept"});
    EXPECT_EQ(names_in(*board, second), std::set<std::string>{"kept"});
    EXPECT_EQ(names_in(*board, doomed), std::set<std::string>{"before"});
}

// Ends this process's connections to the server from this side (the server's process goes on
// with what it was doing, and finds the connection gone when it answers).
int cut_connections(const std::string& folder) {
    int cut = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX) continue;
        if (std::string_view(peer.sun_path).rfind(folder, 0) != 0) continue;
        ::shutdown(fd, SHUT_RDWR);
        ++cut;
    }
    return cut;
}

// A write whose connection is lost while its commit runs (a trigger makes the commit take
// its time): the board asks the database on a new connection what became of it, and answers
// 200 when it was kept; one whose commit failed is refused (it ran again, and failed again),
// and nothing of it is kept.
TEST(BoardWrites, ACommitWhoseAnswerWasLostIsAnsweredAsTheDatabaseKeptIt) {
    QM_REQUIRE_POSTGRES();
    auto& server = test::PostgresServer::shared();
    const auto database = server.create_database();
    ASSERT_FALSE(database.empty());
    auto board = one_writer(database);
    const auto zone = TestZone::of(9);
    ASSERT_EQ(write_note(*board, zone, "before", 1).get().status, 200u);
    execute(database, R"sql(
        CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN PERFORM pg_sleep(0.5); IF NEW.name = 'slow-refused' THEN RAISE EXCEPTION 'refused'; END IF;
        RETURN NULL; END $$;
        CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT OR UPDATE ON board_notes DEFERRABLE INITIALLY DEFERRED
            FOR EACH ROW WHEN (NEW.name LIKE 'slow%') EXECUTE FUNCTION slow_commit())sql");
    struct Case {
        const char* name;
        unsigned status;
    };
    for (const auto& c : {Case{"slow-kept", 200}, Case{"slow-refused", 503}}) {
        SCOPED_TRACE(c.name);
        auto answered = write_note(*board, zone, c.name, 1);
        // Cut once the commit runs.
        bool committing = false;
        for (int i = 0; i < 250 && !committing; ++i) {
            committing = server.psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'").output.find('1') == 0;
            if (!committing) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(committing);
        EXPECT_GT(cut_connections(server.folder()), 0);
        ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(answered.get().status, c.status);
    }
    EXPECT_EQ(names_in(*board, zone), (std::set<std::string>{"before", "slow-kept"}));
}

// Writers side by side on a full board while it counts itself again and again (its clock
// moved on 5 s every few milliseconds, reads keeping its readers busy): a database watched
// all along never holds more than the board's bytes. A batch that removed notes, committed
// before a count and settled after it, had what it freed taken off twice, once in the count
// and once from what the writes since had grown, and the room it seemed to leave was written.
TEST(BoardWrites, BatchesUnderWayWhileTheBoardIsCountedKeepItWithinItsBytes) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty());
    constexpr std::size_t note = 1024, notes = 24;
    std::atomic<std::int64_t> clock{1'700'000'000};
    BoardSettings settings;
    settings.database = database;
    settings.board_bytes = note * notes;
    settings.now = [&clock] { return clock.load(); };
    Board board(std::move(settings));
    ASSERT_EQ(board.open(), "");
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> most{0};
    std::atomic<int> held{0}, answered{0};
    const auto ask = [&](const std::string& body, std::uint8_t from) {
        std::promise<BoardAnswer> done;
        board.request(body, address(from), [&](BoardAnswer answer) { done.set_value(std::move(answer)); });
        return done.get_future().get().status;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            clock += 5;
            std::this_thread::sleep_for(3ms);
        }
    });
    threads.emplace_back([&] {
        std::unique_ptr<PGconn, void (*)(PGconn*)> watcher(PQconnectdb(database.c_str()), PQfinish);
        while (!stop) {
            PGresult* bytes = PQexec(watcher.get(), "SELECT coalesce(sum(octet_length(body)), 0) FROM board_notes");
            if (PQresultStatus(bytes) == PGRES_TUPLES_OK)
                most = std::max<std::int64_t>(most, std::atoll(PQgetvalue(bytes, 0, 0)));
            PQclear(bytes);
        }
    });
    threads.emplace_back([&] {
        const auto zone = TestZone::of(100);
        while (!stop)
            ask(qm::test::board_body(board.challenge().body, {{&zone, json::array({qm::test::read_op({"n"})})}}), 200);
    });
    // Twice as many places for a note as the board holds, written and removed in turns.
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int c = 0; c < 16; ++c)
        threads.emplace_back([&, c] {
            const auto zone = TestZone::of(static_cast<std::uint8_t>(c));
            bool mine[3] = {};
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                const int place = round % 3;
                const auto name = "n" + std::to_string(place);
                const auto challenge = board.challenge().body;
                if (mine[place] && round % 2 == 0) {
                    const auto body =
                        qm::test::board_body(challenge, {{&zone, json::array({qm::test::delete_op({name})})}});
                    if (ask(body, c) == 200) mine[place] = false, --held;
                } else if (!mine[place]) {
                    const auto body = qm::test::board_body(
                        challenge, {{&zone, json::array({qm::test::write_op({{name, std::string(note, 'a' + c)}})})}});
                    if (ask(body, c) == 200) mine[place] = true, ++held, ++answered;
                }
            }
        });
    for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
    stop = true;
    for (std::size_t i = 0; i < 3; ++i) threads[i].join();
    EXPECT_GT(answered.load(), static_cast<int>(notes));
    EXPECT_LE(static_cast<std::size_t>(most.load()), note * notes);
    EXPECT_LE(static_cast<std::size_t>(held.load()) * note, note * notes);
}

// Two counts at once, the first still waiting for the database when the next is due (the
// zones' table locked under them): a full board stays full once both have their totals. The
// second took what the writes had grown off again, after the first had already, and the board
// took as much again as it holds.
TEST(BoardWrites, ACountOvertakenByTheNextLeavesAFullBoardFull) {
    QM_REQUIRE_POSTGRES();
    auto& server = test::PostgresServer::shared();
    const auto database = server.create_database();
    ASSERT_FALSE(database.empty());
    constexpr std::size_t note = 1024, notes = 4;
    std::atomic<std::int64_t> clock{1'700'000'000};
    BoardSettings settings;
    settings.database = database;
    settings.board_bytes = note * notes;
    settings.now = [&clock] { return clock.load(); };
    Board board(std::move(settings));
    ASSERT_EQ(board.open(), "");
    const auto ask = [&](const TestZone& zone, const json& op) {
        std::promise<BoardAnswer> done;
        board.request(qm::test::board_body(board.challenge().body, {{&zone, json::array({op})}}), address(1),
                      [&](BoardAnswer answer) { done.set_value(std::move(answer)); });
        return done.get_future().get().status;
    };
    const auto zone = TestZone::of(1);
    for (std::size_t i = 0; i < notes; ++i)
        ASSERT_EQ(ask(zone, qm::test::write_op({{"n" + std::to_string(i), std::string(note, 'a')}})), 200u);
    ASSERT_EQ(ask(zone, qm::test::write_op({{"over", std::string(note, 'a')}})), 507u);
    std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(database.c_str()), PQfinish);
    PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE board_zones IN ACCESS EXCLUSIVE MODE"));
    // Each count is due 5 s after the one before; the readers look every second.
    const auto counting = [&] {
        return std::atoi(server.psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                     "query LIKE '%FROM board_zones%'").output.c_str());
    };
    const auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(20ms);
        return done();
    };
    clock += 5;
    ASSERT_TRUE(until([&] { return counting() == 1; }));
    clock += 5;
    ASSERT_TRUE(until([&] { return counting() == 2; }));
    PQclear(PQexec(holder.get(), "COMMIT"));
    ASSERT_TRUE(until([&] { return counting() == 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ask(TestZone::of(2), qm::test::write_op({{"over", std::string(note, 'b')}})), 507u);
}

// A write whose commit outlasts the board's asking after it (its connection cut meanwhile) is
// answered 503, and the database keeps it after all: until the board counts itself again it
// holds the room the write took, and a full board refuses the next note. It counted nothing
// for the write, and took a note past its limit.
TEST(BoardWrites, ACommitWhoseFateIsNotKnownHoldsItsRoomUntilTheBoardIsCounted) {
    QM_REQUIRE_POSTGRES();
    auto& server = test::PostgresServer::shared();
    const auto database = server.create_database();
    ASSERT_FALSE(database.empty());
    std::atomic<std::int64_t> clock{1'700'000'000};
    BoardSettings settings;
    settings.database = database;
    settings.board_bytes = 1;  // the note "n"
    settings.now = [&clock] { return clock.load(); };
    Board board(std::move(settings));
    ASSERT_EQ(board.open(), "");
    execute(database, R"sql(
        CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN PERFORM pg_sleep(6); RETURN NULL; END $$;
        CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON board_notes DEFERRABLE INITIALLY DEFERRED
            FOR EACH ROW WHEN (NEW.name = 'slow') EXECUTE FUNCTION slow_commit())sql");
    auto answered = write_note(board, TestZone::of(1), "slow", 1);
    bool committing = false;
    for (int i = 0; i < 250 && !committing; ++i) {
        committing = server.psql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'").output.find('1') == 0;
        if (!committing) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(committing);
    EXPECT_GT(cut_connections(server.folder()), 0);
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answered.get().status, 503u);
    // The commit ends and is kept.
    for (int i = 0; i < 250 && !names_in(board, TestZone::of(1)).count("slow"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(names_in(board, TestZone::of(1)), std::set<std::string>{"slow"});
    EXPECT_EQ(write_note(board, TestZone::of(2), "next", 2).get().status, 507u);
}

}  // namespace
}  // namespace qm::relay::board
