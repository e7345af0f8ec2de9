// The note board of the quillmere-relay program: a zone is read and written only with its proof,
// quotas and rates answer 507 and 429, watches hear every change of their zones, and a kill -9
// loses no acknowledged write, on SQLite in the state folder and on PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "tests/relay/client/board_client.h"
#include "tests/relay/client/relay_program.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A relay on a free loopback port with `args` added.
std::unique_ptr<RelayProgram> start_relay(const TempDir& dir, std::vector<std::string> args, const std::string& log) {
    return start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file(log), args);
}

json answer_json(const HttpAnswer& answer) { return json::parse(answer.body, nullptr, false); }

TEST(BoardProgram, AZoneIsReachedOnlyWithItsOwnProofOverAFreshChallenge) {
    TempDir dir;
    auto relay = start_relay(dir, {"--state-dir", dir.file("state")}, "relay.log");
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto port = relay->port;
    const auto mine = TestZone::of(1), other = TestZone::of(2);

    auto written = board_request(port, {{&mine, json::array({write_op({{"note", "kept"}})})}});
    ASSERT_EQ(written.status, 200u) << written.body;
    EXPECT_EQ(answer_json(written)["zones"], json::parse("[[{}]]"));
    // With the ticket that opens the zone from now on (which clients that prove every request ignore).
    EXPECT_EQ(answer_json(written)["tickets"][mine.id_text()].get<std::string>().size(), 38u) << written.body;

    // A challenge opens one request: the same body again is refused, and so is a body under a
    // challenge the relay never gave, a flipped proof, or another zone's key.
    const auto challenge = board_challenge(port);
    ASSERT_EQ(challenge.size(), 43u);
    const auto body = board_body(challenge, {{&mine, json::array({all_op()})}});
    const auto first = http_request(port, "POST", "/v1/board", {}, body);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(notes_of(answer_json(first)["zones"][0][0]), (std::map<std::string, std::string>{{"note", "kept"}}));
    const auto replayed = http_request(port, "POST", "/v1/board", {}, body);
    EXPECT_EQ(replayed.status, 401u);
    EXPECT_EQ(replayed.body, "The challenge is unknown, used or expired.\n");
    EXPECT_EQ(http_request(port, "POST", "/v1/board", {},
                           board_body(std::string(43, 'A'), {{&mine, json::array({all_op()})}}))
                  .status,
              401u);
    auto flipped = json::parse(board_body(board_challenge(port), {{&mine, json::array({all_op()})}}));
    auto proof = flipped["zones"][0]["proof"].get<std::string>();
    proof[5] = proof[5] == 'A' ? 'B' : 'A';
    flipped["zones"][0]["proof"] = proof;
    const auto wrong = http_request(port, "POST", "/v1/board", {}, flipped.dump());
    EXPECT_EQ(wrong.status, 401u);
    EXPECT_EQ(wrong.body, "The proof does not open the zone.\n");
    const auto borrowed = board_request(port, {{&mine, json::array({all_op(), write_op({{"note", "stolen"}})}), &other}});
    EXPECT_EQ(borrowed.status, 401u);

    // None of them changed the zone; the other zone's own proof sees only its own (empty) zone.
    const auto after = board_request(port, {{&mine, json::array({all_op()})}, {&other, json::array({all_op()})}});
    ASSERT_EQ(after.status, 200u);
    EXPECT_EQ(notes_of(answer_json(after)["zones"][0][0]), (std::map<std::string, std::string>{{"note", "kept"}}));
    EXPECT_TRUE(notes_of(answer_json(after)["zones"][1][0]).empty());

    // Wrong kinds of request.
    EXPECT_EQ(http_request(port, "GET", "/v1/board/challenge").status, 405u);
    EXPECT_EQ(http_request(port, "POST", "/v1/board", {}, "{").status, 400u);
    EXPECT_EQ(http_request(port, "GET", "/v1/board/watch").status, 426u);
    EXPECT_EQ(relay->process.stop(), 0);
    // Nothing of the zones, notes or challenges reaches the log.
    const auto log = relay->process.log();
    EXPECT_EQ(log.find(mine.id_text()), std::string::npos) << log;
    EXPECT_EQ(log.find(challenge), std::string::npos) << log;
    EXPECT_NE(log.find("refused-board:"), std::string::npos) << log;
}

// A refusal says what was wrong, with the status of its kind and the limit it passed: a note of
// exactly 64 KiB is taken, one byte more is refused 413 naming the limit; what is not JSON, not
// Base64 or an op too many is refused 400 with its own sentence.
TEST(BoardProgram, ARefusalSaysWhatWasWrongAndTheLimit) {
    TempDir dir;
    auto relay = start_relay(dir, {"--state-dir", dir.file("state")}, "relay.log");
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto port = relay->port;
    const auto zone = TestZone::of(9);
    const std::string at_limit(64 * 1024, 'n'), over(64 * 1024 + 1, 'o');
    const auto taken = board_request(port, {{&zone, json::array({write_op({{"big", at_limit}})})}});
    ASSERT_EQ(taken.status, 200u) << taken.body;
    const auto read = board_request(port, {{&zone, json::array({read_op({"big"})})}});
    EXPECT_EQ(notes_of(answer_json(read)["zones"][0][0]).at("big"), at_limit);

    json too_many_ops = json::array();
    for (int i = 0; i < 17; ++i) too_many_ops.push_back(read_op({"n"}));
    const auto fresh = [&](const json& ops) { return board_body(board_challenge(port), {{&zone, ops}}); };
    struct Case {
        const char* what;
        std::string body;
        unsigned status;
        std::string text;
    };
    const Case cases[] = {
        {"a note a byte over", fresh(json::array({write_op({{"big", over}})})), 413,
         "A note is over its limit of 64 KiB (65536 bytes).\n"},
        {"a created note a byte over", fresh(json::array({create_op("other", over)})), 413,
         "A note is over its limit of 64 KiB (65536 bytes).\n"},
        {"not json", "{\"challenge\":", 400, "The request is not JSON.\n"},
        {"not base64", fresh(json::array({{{"op", "write"}, {"notes", {{"n", "%%"}}}}})), 400,
         "A note is not standard Base64.\n"},
        {"an op too many", fresh(too_many_ops), 400, "A zone takes 1 to 16 ops.\n"},
    };
    for (const auto& c : cases) {
        const auto answer = http_request(port, "POST", "/v1/board", {}, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.text) << c.what;
    }
    // The note at its limit is still there.
    const auto again = board_request(port, {{&zone, json::array({read_op({"big"})})}});
    EXPECT_EQ(notes_of(answer_json(again)["zones"][0][0]).at("big"), at_limit);
}

TEST(BoardProgram, QuotasAnswer507RatesAnswer429AndARelayWithoutABoard503) {
    TempDir dir;
    auto relay = start_relay(dir,
                             {"--state-dir", dir.file("state"), "--zone-notes", "2", "--zone-bytes", "1000",
                              "--board-requests-per-second", "6"},
                             "relay.log");
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto zone = TestZone::of(3);
    EXPECT_EQ(board_request(relay->port, {{&zone, json::array({write_op({{"a", "1"}, {"b", "2"}})})}}).status, 200u);
    const auto full = board_request(relay->port, {{&zone, json::array({create_op("c", "3")})}});
    EXPECT_EQ(full.status, 507u);
    EXPECT_EQ(full.body, "The zone is full.\n");
    // Six requests a second with a burst of six, spent above: the next ones are refused.
    unsigned status = 0;
    for (int i = 0; i < 6 && status != 429; ++i) status = http_request(relay->port, "POST", "/v1/board/challenge").status;
    EXPECT_EQ(status, 429u);
    // Another address is not held back.
    EXPECT_EQ(board_challenge(relay->port, "127.0.0.9").size(), 43u);

    auto bare = start_relay(dir, {}, "bare.log");
    ASSERT_NE(bare->port, 0);
    const auto off = http_request(bare->port, "POST", "/v1/board/challenge");
    EXPECT_EQ(off.status, 503u);
    EXPECT_EQ(off.body, "The note board is not available.\n");
    EXPECT_NE(bare->process.log().find("note board: off"), std::string::npos) << bare->process.log();
}

TEST(BoardProgram, AWatchHearsTheChangesOfItsZonesOnly) {
    TempDir dir;
    auto relay = start_relay(dir, {"--state-dir", dir.file("state")}, "relay.log");
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto mine = TestZone::of(4), other = TestZone::of(5);
    boost::asio::io_context io;
    auto subscribe = [&](TestLink& link, const TestZone& zone, const TestZone& prover) {
        const auto challenge = board_challenge(relay->port);
        EXPECT_FALSE(link.open(relay->port, "", "", "/v1/board/watch"));
        auto body = json::parse(watch_body(challenge, {&zone}));
        body["zones"][0]["proof"] = prover.proof(challenge);
        EXPECT_FALSE(link.send(body.dump(), true));
        return link.read();
    };
    TestLink watch(io);
    const auto ok = subscribe(watch, mine, mine);
    ASSERT_FALSE(ok.error) << ok.error.message();
    EXPECT_EQ(ok.data, "ok");

    ASSERT_EQ(board_request(relay->port, {{&other, json::array({write_op({{"x", "1"}})})}}).status, 200u);
    ASSERT_EQ(board_request(relay->port, {{&mine, json::array({write_op({{"x", "1"}})})}}).status, 200u);
    auto heard = watch.read();
    EXPECT_EQ(heard.data, "changed " + mine.id_text());
    // A create that finds the note, and a read, change nothing; a delete does.
    ASSERT_EQ(board_request(relay->port, {{&mine, json::array({create_op("x", "2"), all_op()})}}).status, 200u);
    ASSERT_EQ(board_request(relay->port, {{&mine, json::array({delete_op({"x"})})}}).status, 200u);
    heard = watch.read();
    EXPECT_EQ(heard.data, "changed " + mine.id_text());
    EXPECT_TRUE(watch.read(300ms).error) << "nothing else happened to the zone";

    // A watch with another zone's proof is closed with the reason.
    TestLink stranger(io);
    const auto refused = subscribe(stranger, mine, other);
    EXPECT_TRUE(refused.error);
    EXPECT_EQ(stranger.reason().reason, "The proof does not open the zone.");
}

// A writer posts notes one by one and remembers each acknowledged one; the relay is killed with
// SIGKILL in the middle, started again on the same database, and every acknowledged note is
// there.
class BoardKillNine : public ::testing::TestWithParam<std::string> {};

TEST_P(BoardKillNine, LosesNoAcknowledgedWrite) {
    TempDir dir;
    std::vector<std::string> args;
    if (GetParam() == "postgres") {
        QM_REQUIRE_POSTGRES();
        const auto url = PostgresServer::shared().create_database();
        ASSERT_FALSE(url.empty()) << PostgresServer::shared().unavailable();
        args = {"--notes-db", url};
    } else {
        args = {"--state-dir", dir.file("state")};
    }
    args.insert(args.end(), {"--board-requests-per-second", "100000"});
    auto relay = start_relay(dir, args, "first.log");
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto zone = TestZone::of(6);

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> count{0};
    std::vector<int> acknowledged;  // the writer's until it is joined
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            const auto answer = board_request(
                relay->port, {{&zone, json::array({write_op({{"n" + std::to_string(i), "note " + std::to_string(i)}})})}});
            if (answer.status == 200) {
                acknowledged.push_back(i);
                ++count;
            }
            if (answer.status == 0) break;  // the relay is gone
        }
    });
    for (int i = 0; i < 1000 && count < 20 && relay->process.running(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(::kill(relay->process.pid(), SIGKILL), 0);
    stop = true;
    writer.join();
    relay->process.stop();
    ASSERT_GE(acknowledged.size(), 20u);

    auto again = start_relay(dir, args, "second.log");
    ASSERT_NE(again->port, 0) << again->process.log();
    const auto read = board_request(again->port, {{&zone, json::array({all_op()})}});
    ASSERT_EQ(read.status, 200u) << read.body;
    const auto notes = notes_of(answer_json(read)["zones"][0][0]);
    for (int i : acknowledged) {
        const auto found = notes.find("n" + std::to_string(i));
        EXPECT_TRUE(found != notes.end() && found->second == "note " + std::to_string(i)) << "note " << i << " was lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, BoardKillNine, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::test
