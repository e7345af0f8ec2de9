// The note board of the quillmere-relay program at the sizes its clients really write, and
// bounded against those who write or read too much: a presence for a dozen phones, the largest
// note and a zone at its quota pass; an answer, the notes one address keeps and the notes of the
// whole board have their limits, which leave challenges and reads going; every answer uses its
// challenge; refusals that pass say when to ask again; a client keeps its connection.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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

// A note of `size` bytes that no other note equals.
std::string note_of(std::size_t size, int mark) {
    std::string note(size, static_cast<char>('a' + mark % 26));
    const auto text = std::to_string(mark);
    note.replace(0, std::min(text.size(), size), text.substr(0, size));
    return note;
}

// The most memory the process ever held (its resident high-water mark), in bytes.
std::size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// One request under a fresh challenge on a kept connection.
SessionAnswer ask(HttpSession& session, const std::vector<ZoneOps>& zones) {
    const auto challenge = session.request("POST", "/v1/board/challenge");
    if (challenge.status != 200) return challenge;
    return session.request("POST", "/v1/board", board_body(challenge.body, zones));
}

// Fills `zone` to `bytes` with notes of `note` bytes, in requests of at most `per_request`
// notes: the status of the first refused request, or 200.
unsigned fill(HttpSession& session, const TestZone& zone, std::size_t bytes, std::size_t note, std::size_t per_request,
              int mark) {
    for (std::size_t written = 0; written < bytes;) {
        std::vector<std::pair<std::string, std::string>> notes;
        for (; notes.size() < per_request && written < bytes; written += note)
            notes.emplace_back("n" + std::to_string(mark) + "-" + std::to_string(written),
                               note_of(std::min(note, bytes - written), mark));
        const auto answer = ask(session, {{&zone, json::array({write_op(notes)})}});
        if (answer.status != 200) return answer.status;
    }
    return 200;
}

class BoardAtRealSizes : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgres") QM_REQUIRE_POSTGRES();
        auto args = board_store_args(GetParam(), dir);
        ASSERT_FALSE(args.empty()) << PostgresServer::shared().unavailable();
        args.insert(args.end(), {"--board-requests-per-second", "1000"});
        relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"), args);
        ASSERT_NE(relay->port, 0) << relay->process.log();
    }
    TempDir dir;
    std::unique_ptr<RelayProgram> relay;
};

// The board's requests are held to the board's own limits, not to a knock's 1 KiB (which
// answered 413 to a presence for three phones, and to any note over 561 bytes).
TEST_P(BoardAtRealSizes, ATwelvePhonePresenceTheLargestNoteAndAZoneAtItsQuotaPass) {
    HttpSession session({relay->port});
    // A computer's presence for each of twelve phones, each in the zone of its pairing, in one
    // request (about 19 KB), then the knock poll of the twelve and the account's notes.
    std::vector<TestZone> phones;
    for (int i = 0; i < 12; ++i) phones.push_back(TestZone::of(static_cast<std::uint8_t>(10 + i)));
    std::vector<ZoneOps> presence, poll;
    for (int i = 0; i < 12; ++i) presence.push_back({&phones[i], json::array({write_op({{"presence", note_of(1024, i)}})})});
    for (auto& phone : phones) poll.push_back({&phone, json::array({read_op({"presence", "knock"})})});
    const auto published = ask(session, presence);
    ASSERT_EQ(published.status, 200u) << published.body;
    const auto polled = ask(session, poll);
    ASSERT_EQ(polled.status, 200u) << polled.body;
    const auto read = json::parse(polled.body);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(notes_of(read["zones"][i][0]).at("presence"), note_of(1024, i));
    const auto account = TestZone::of(30);
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 5; ++i) members.emplace_back("member-" + std::to_string(i), note_of(420, i));
    EXPECT_EQ(ask(session, {{&account, json::array({create_op("marker", note_of(44, 0)), write_op(members), all_op()})}})
                  .status,
              200u);

    // The largest note passes; one byte more is refused as too large, naming the limit.
    const auto big = TestZone::of(31);
    EXPECT_EQ(ask(session, {{&big, json::array({write_op({{"largest", note_of(64 * 1024, 1)}})})}}).status, 200u);
    const auto larger = ask(session, {{&big, json::array({write_op({{"larger", note_of(64 * 1024 + 1, 2)}})})}});
    EXPECT_EQ(larger.status, 413u);
    EXPECT_EQ(larger.body, "A note is over its limit of 64 KiB (65536 bytes).\n");

    // A zone takes its quota, 4 MiB, in notes of 64 KiB, and not a byte more; read whole it
    // answers every note.
    const auto full = TestZone::of(32);
    ASSERT_EQ(fill(session, full, 4u << 20, 64 * 1024, 11, 3), 200u);
    const auto over = ask(session, {{&full, json::array({write_op({{"one-more", "x"}})})}});
    EXPECT_EQ(over.status, 507u);
    EXPECT_EQ(over.body, "The zone is full.\n");
    const auto whole = ask(session, {{&full, json::array({all_op()})}});
    ASSERT_EQ(whole.status, 200u) << whole.body.substr(0, 200);
    EXPECT_EQ(notes_of(json::parse(whole.body)["zones"][0][0]).size(), 64u);
    // All of it on one kept connection.
    EXPECT_EQ(session.connections(), 1);

    // A knock's body keeps its own limit.
    const std::string capability(43, 'k');
    std::string ports = R"({"enrollment":[47022],"desktop":[47021],"padding":")" + std::string(1100, 'p') + "\"}";
    EXPECT_EQ(http_request(relay->port, "POST", "/v1/knock", {{"Authorization", "Bearer " + capability}}, ports).status,
              413u);
    EXPECT_EQ(http_request(relay->port, "POST", "/v1/knock", {{"Authorization", "Bearer " + capability}},
                           R"({"enrollment":[47022],"desktop":[47021]})")
                  .status,
              204u);
}

INSTANTIATE_TEST_SUITE_P(Databases, BoardAtRealSizes, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Every answer uses its challenge, a refusal for a full zone as well (a refused write left its
// challenge good for 60 s), and brings the next one; a challenge from before a restart is not one.
TEST(BoardChallenges, EveryAnswerUsesItsChallenge) {
    TempDir dir;
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
                                     {"--state-dir", dir.file("state"), "--zone-notes", "1"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto zone = TestZone::of(1);
    ASSERT_EQ(board_request(relay->port, {{&zone, json::array({write_op({{"a", "1"}})})}}).status, 200u);
    const auto refused = board_body(board_challenge(relay->port), {{&zone, json::array({write_op({{"b", "2"}})})}});
    EXPECT_EQ(http_request(relay->port, "POST", "/v1/board", {}, refused).status, 507u);
    const auto again = http_request(relay->port, "POST", "/v1/board", {}, refused);
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.body, "The challenge is unknown, used or expired.\n");

    // Every answer brings the next request's challenge, good once, a refusal's too.
    HttpSession session({relay->port});
    auto answer = ask(session, {{&zone, json::array({write_op({{"c", "3"}})})}});
    EXPECT_EQ(answer.status, 507u);
    ASSERT_EQ(answer.challenge.size(), 43u);
    const auto next = board_body(answer.challenge, {{&zone, json::array({all_op()})}});
    answer = session.request("POST", "/v1/board", next);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.challenge.size(), 43u);
    EXPECT_EQ(session.request("POST", "/v1/board", next).status, 401u);

    const auto kept = board_challenge(relay->port);
    ASSERT_EQ(relay->process.stop(), 0);
    relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("again.log"), {"--state-dir", dir.file("state")});
    ASSERT_NE(relay->port, 0);
    EXPECT_EQ(http_request(relay->port, "POST", "/v1/board", {}, board_body(kept, {{&zone, json::array({all_op()})}}))
                  .status,
              401u);
}

// What made the board slow costs nothing durable now: challenges are tokens and reads take no
// write transaction, so a client's challenges and reads leave the database's files as they were,
// and all of them go on one kept connection (every answer closed it, and each challenge and
// each read was a commit of its own). The operations per second are bench/relay/board's.
TEST(BoardThroughput, ChallengesAndReadsCommitNothingOnAKeptConnection) {
    TempDir dir;
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
                                     {"--state-dir", dir.file("state"), "--board-requests-per-second", "100000"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    const auto zone = TestZone::of(7);
    HttpSession session({relay->port});
    ASSERT_EQ(ask(session, {{&zone, json::array({write_op({{"presence", note_of(480, 1)}})})}}).status, 200u);
    const auto database = dir.file("state/notes.sqlite");
    const auto sizes = [&] {
        std::error_code ec;
        const auto wal = std::filesystem::file_size(database + "-wal", ec);
        return std::pair{std::filesystem::file_size(database), ec ? 0 : wal};
    };
    const auto before = sizes();
    // Challenges asked for, then reads under the challenge each answer brought.
    for (int i = 0; i < 150; ++i) ASSERT_EQ(session.request("POST", "/v1/board/challenge").status, 200u);
    std::string challenge = session.request("POST", "/v1/board/challenge").body;
    for (int i = 0; i < 150; ++i) {
        const auto answer =
            session.request("POST", "/v1/board", board_body(challenge, {{&zone, json::array({read_op({"presence"})})}}));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_FALSE(answer.challenge.empty());
        challenge = answer.challenge.empty() ? session.request("POST", "/v1/board/challenge").body : answer.challenge;
    }
    EXPECT_EQ(sizes(), before);
    EXPECT_EQ(session.connections(), 1);
}

// Refusals that pass say when to ask again: an address asking too fast, a relay without a board,
// a board past its memory.
TEST(BoardRetryAfter, RefusalsThatPassSayWhenToAskAgain) {
    TempDir dir;
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
                                     {"--state-dir", dir.file("state"), "--board-requests-per-second", "2"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    HttpSession session({relay->port});
    SessionAnswer answer;
    for (int i = 0; i < 5 && answer.status != 429; ++i) answer = session.request("POST", "/v1/board/challenge");
    EXPECT_EQ(answer.status, 429u);
    EXPECT_EQ(answer.retry_after, "1");
    auto bare = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("bare.log"), {});
    ASSERT_NE(bare->port, 0);
    HttpSession plain({bare->port});
    answer = plain.request("POST", "/v1/board/challenge");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.retry_after, "1");
    // The board is off: the balancer's readiness check says so, the health check does not.
    EXPECT_EQ(plain.request("GET", "/readyz").status, 503u);
    EXPECT_EQ(plain.request("GET", "/healthz").status, 200u);
    EXPECT_EQ(session.request("GET", "/readyz").status, 200u);
}

// Behind a trusted proxy that shares one connection between its clients (as the shipped balancer
// does), each request counts against the client its own X-Forwarded-For names: one client's
// requests past its rate are refused 429, another's on the same connection pass; a peer that is
// not a trusted proxy counts as itself, whatever the header says.
TEST(BoardProxy, EachRequestOnASharedConnectionCountsForItsOwnClient) {
    TempDir dir;
    auto relay = start_relay_program(
        buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
        {"--state-dir", dir.file("state"), "--board-requests-per-second", "2", "--trusted-proxy", "127.0.0.1"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    HttpSession shared({relay->port});
    const auto from = [&](HttpSession& session, const std::string& client) {
        return session.request("POST", "/v1/board/challenge", {}, "application/json", {{"X-Forwarded-For", client}})
            .status;
    };
    unsigned status = 0;
    for (int i = 0; i < 6 && status != 429; ++i) status = from(shared, "198.51.100.1");
    EXPECT_EQ(status, 429u);
    EXPECT_EQ(from(shared, "198.51.100.2"), 200u);
    EXPECT_EQ(from(shared, "198.51.100.1"), 429u);
    EXPECT_EQ(shared.connections(), 1);
    // From 127.0.0.2, not the trusted proxy: its own address, rate and all.
    HttpSession untrusted({relay->port, "127.0.0.1", nullptr, "127.0.0.2"});
    status = 0;
    for (int i = 0; i < 6 && status != 429; ++i) status = from(untrusted, "198.51.100.3");
    EXPECT_EQ(status, 429u);
    EXPECT_EQ(from(untrusted, "198.51.100.4"), 429u);
}

// Reading whole zones at their quota, alone and by many clients at once, stays within the
// relay's memory: a zone is read whole at most once per request, an answer has its limit, and
// answers count in the memory budget (16 reads of one full zone in a request answered 87 MB, at
// a peak of 422 MB; clients reading full zones at once held far more).
TEST(BoardMemory, FullZonesReadByManyAtOnceStayWithinTheRelaysMemory) {
    TempDir dir;
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
                                     {"--state-dir", dir.file("state"), "--memory-budget", "8388608",
                                      "--board-requests-per-second", "100000"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    std::vector<TestZone> zones;
    for (int i = 0; i < 4; ++i) zones.push_back(TestZone::of(static_cast<std::uint8_t>(40 + i)));
    {
        HttpSession session({relay->port});
        for (int i = 0; i < 4; ++i) ASSERT_EQ(fill(session, zones[i], 4u << 20, 64 * 1024, 11, i), 200u);
        const auto sixteen = json::array({all_op(), all_op(), all_op(), all_op(), all_op(), all_op(), all_op(), all_op(),
                                          all_op(), all_op(), all_op(), all_op(), all_op(), all_op(), all_op(), all_op()});
        EXPECT_EQ(ask(session, {{&zones[0], sixteen}}).status, 400u);
        std::vector<ZoneOps> four;
        for (auto& zone : zones) four.push_back({&zone, json::array({all_op()})});
        const auto four_whole = ask(session, four);
        EXPECT_EQ(four_whole.status, 413u);
        EXPECT_EQ(four_whole.body, "The answer would be too large.\n");
    }
    const auto before = peak_memory(relay->process.pid());
    // 24 clients, each reading a full zone whole as fast as it can for two seconds, and on until
    // some were told to wait: on a busy machine the readers may hand over answers one at a time for
    // a while, and none has to wait until two are held at once.
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0}, busy{0}, other{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 24; ++i)
        readers.emplace_back([&, i] {
            HttpSession session({relay->port, "127.0.0.1", nullptr, "127.0.2." + std::to_string(i + 1)});
            while (!stop) {
                const auto answer = ask(session, {{&zones[i % 4], json::array({all_op()})}});
                if (answer.status == 200) ++whole;
                else if (answer.status == 503 && answer.retry_after == "1") ++busy;
                else ++other;
            }
        });
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 180 && (busy == 0 || whole <= 8); ++i) std::this_thread::sleep_for(100ms);
    stop = true;
    for (auto& reader : readers) reader.join();
    const auto peak = peak_memory(relay->process.pid());
    // Answers of about 5.6 MB each, and a budget of 8 MiB: some are told to wait.
    EXPECT_GT(whole, 8);
    EXPECT_GT(busy, 0);
    EXPECT_EQ(other, 0);
    EXPECT_LT(peak, 160u << 20);
    std::printf("peak %zu MiB, before the readers %zu MiB; %d answered whole, %d told to wait\n", peak >> 20,
                before >> 20, whole.load(), busy.load());
    EXPECT_EQ(relay->process.stop(), 0) << relay->process.log();
}

// What one address writes is bounded, in zones and in bytes, and so is what its IPv6 /48 writes;
// another address is not held back.
TEST(BoardDisk, WhatOneAddressWritesIsBounded) {
    TempDir dir;
    auto relay = start_relay_program(
        buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
        {"--state-dir", dir.file("state"), "--board-zones-per-address", "8", "--board-bytes-per-address", "300000",
         "--board-requests-per-second", "100000", "--trusted-proxy", "127.0.0.1"});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    HttpSession one({relay->port, "127.0.0.1", nullptr, "127.0.0.2"}), two({relay->port, "127.0.0.1", nullptr, "127.0.0.3"});
    std::vector<TestZone> zones;
    for (int i = 0; i < 12; ++i) zones.push_back(TestZone::of(static_cast<std::uint8_t>(50 + i)));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(ask(one, {{&zones[i], json::array({write_op({{"n", "x"}})})}}).status, 200u);
    auto refused = ask(one, {{&zones[8], json::array({write_op({{"n", "x"}})})}});
    EXPECT_EQ(refused.status, 507u);
    EXPECT_EQ(refused.body, "This address holds too many notes.\n");
    EXPECT_EQ(fill(one, zones[0], 290'000, 60'000, 5, 1), 200u);
    EXPECT_EQ(fill(one, zones[1], 20'000, 20'000, 1, 2), 507u);
    // Another address writes on; the first still reads and shrinks its notes.
    EXPECT_EQ(ask(two, {{&zones[8], json::array({write_op({{"n", note_of(60'000, 3)}})})}}).status, 200u);
    EXPECT_EQ(ask(one, {{&zones[0], json::array({all_op()})}}).status, 200u);
    EXPECT_EQ(ask(one, {{&zones[0], json::array({delete_op({"n"})})}}).status, 200u);
    // Behind a proxy, IPv6 clients count by /64, and their /48 holds four shares of zones.
    auto from = [&](const std::string& v6, int zone) {
        const auto fresh = TestZone::of(static_cast<std::uint8_t>(100 + zone));
        const auto body = board_body(board_challenge(relay->port), {{&fresh, json::array({write_op({{"n", "x"}})})}});
        return http_request(relay->port, "POST", "/v1/board", {{"X-Forwarded-For", v6}}, body).status;
    };
    std::map<unsigned, int> statuses;
    for (int subnet = 0; subnet < 5; ++subnet)
        for (int i = 0; i < 8; ++i) ++statuses[from("2001:db8:7:" + std::to_string(subnet) + "::1", subnet * 8 + i)];
    EXPECT_EQ(statuses[200], 32);
    EXPECT_EQ(statuses[507], 8);
}

// The whole board keeps to its share of the disk: on a 40 MB disk one address writing as fast as
// it can fills it to a quarter, and the board then refuses the newest writers 507 while
// challenges, reads and writes that take nothing go on (the disk filled, and the board answered
// 503 to everyone, challenges included).
TEST(BoardDisk, TheBoardKeepsToItsShareOfTheDiskAndAnswersOn) {
    if (!running_as_root()) GTEST_SKIP() << "needs root, for a small disk of the test's own (tmpfs in a mount namespace)";
    if (!find_program("unshare")) GTEST_SKIP() << "needs unshare (util-linux)";
    TempDir dir;
    const auto state = dir.file("state");
    std::filesystem::create_directory(state);
    auto relay = start_relay_program(
        buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"),
        {"--state-dir", state, "--board-requests-per-second", "100000", "--board-zones-per-address", "100000",
         "--board-bytes-per-address", "1000000000"},
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=40m qm-board \"$0\" && exec \"$@\"", state});
    ASSERT_NE(relay->port, 0) << relay->process.log();
    EXPECT_NE(relay->process.log().find("at most 10485760 bytes of notes"), std::string::npos) << relay->process.log();
    HttpSession writer({relay->port, "127.0.0.1", nullptr, "127.0.0.2"});
    // Zones of 64 KiB notes, one note a request, until the board says it is full.
    SessionAnswer answer;
    std::size_t written = 0;
    for (int zone = 0; written < (40u << 20); ++zone) {
        const auto target = TestZone::of(static_cast<std::uint8_t>(zone / 60));
        answer = ask(writer, {{&target, json::array({write_op({{"n" + std::to_string(zone), note_of(64 * 1024, zone)}})})}});
        if (answer.status != 200) break;
        written += 64 * 1024;
    }
    EXPECT_EQ(answer.status, 507u);
    EXPECT_EQ(answer.body, "The note board is full.\n");
    EXPECT_GE(written, 9u << 20);
    EXPECT_LE(written, 10u << 20);
    HttpSession other({relay->port, "127.0.0.1", nullptr, "127.0.0.3"});
    EXPECT_EQ(other.request("POST", "/v1/board/challenge").status, 200u);
    const auto first = TestZone::of(0);
    EXPECT_EQ(ask(other, {{&first, json::array({all_op()})}}).status, 200u);
    EXPECT_EQ(ask(other, {{&first, json::array({write_op({{"n0", "smaller"}})})}}).status, 200u);
    const auto fresh = TestZone::of(251);
    EXPECT_EQ(ask(other, {{&fresh, json::array({write_op({{"n", note_of(64 * 1024, 1)}})})}}).status, 507u);
    EXPECT_EQ(other.request("GET", "/readyz").status, 200u);
    EXPECT_EQ(relay->process.stop(), 0) << relay->process.log();
}

// Many writers at once on a full board, writing and removing for longer than the board takes
// to count itself again (every 5 s), leave it holding no more than its limit: the writers side
// by side (PostgreSQL's four) each took the same room, and a write settled while the board was
// counted was dropped from what it had grown, so a note more than the limit went in.
class BoardFull : public ::testing::TestWithParam<std::string> {};

TEST_P(BoardFull, ManyWritersAtOnceKeepTheBoardWithinItsBytesThroughItsCounts) {
    if (GetParam() == "postgres") QM_REQUIRE_POSTGRES();
    TempDir dir;
    auto args = board_store_args(GetParam(), dir);
    ASSERT_FALSE(args.empty()) << PostgresServer::shared().unavailable();
    constexpr std::size_t note = 64 * 1024, limit = 4u << 20;
    args.insert(args.end(), {"--board-bytes", std::to_string(limit), "--board-requests-per-second", "100000",
                             "--board-zones-per-address", "100000", "--board-bytes-per-address", "1000000000"});
    auto relay = start_relay_program(buildPath(QM_RELAY_PROGRAM), dir.file("relay.log"), args);
    ASSERT_NE(relay->port, 0) << relay->process.log();
    // 24 clients with four places for a note each: twice what the board holds.
    constexpr int clients = 24, places = 4;
    std::atomic<int> held{0}, refused{0}, failures{0};
    const auto until = std::chrono::steady_clock::now() + 11s;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            HttpSession session({relay->port, "127.0.0.1", nullptr, "127.0.0." + std::to_string(10 + c)});
            const auto zone = TestZone::of(static_cast<std::uint8_t>(c));
            bool mine[places] = {};
            for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
                const int place = round % places;
                const auto name = "n" + std::to_string(place);
                if (mine[place] && round % 3 == 0) {
                    if (ask(session, {{&zone, json::array({delete_op({name})})}}).status != 200) ++failures;
                    else mine[place] = false, --held;
                } else if (!mine[place]) {
                    const auto answer = ask(session, {{&zone, json::array({write_op({{name, note_of(note, round)}})})}});
                    if (answer.status == 200) mine[place] = true, ++held;
                    else if (answer.status == 507 && answer.body == "The note board is full.\n") ++refused;
                    else ++failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(refused.load(), 0);
    EXPECT_LE(static_cast<std::size_t>(held.load()) * note, limit);
    EXPECT_EQ(relay->process.stop(), 0) << relay->process.log();
}

INSTANTIATE_TEST_SUITE_P(Databases, BoardFull, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::test
