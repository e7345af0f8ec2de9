// Zone tickets on the board itself, with a clock the test moves: a zone proved once is opened by
// the ticket its answer brought, until the ticket expires; a ticket opens only its own zone on
// boards of its own key ring, and one altered in any way opens nothing. Requests that carry
// tickets still use their challenge once.
#include "relay/board/board.h"

#include <gtest/gtest.h>

#include "tests/relay/board/test_board.h"
#include "tests/relay/client/board_client.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::relay::board {
namespace {

using json = nlohmann::json;
using qm::test::TestZone;

constexpr std::int64_t start_time = 1'900'000'000;
// Five minutes, as 38 characters.
constexpr std::int64_t lifetime = 300;
constexpr std::size_t ticket_size = 38;

// A zone entry that carries `ticket` (any JSON value) in place of its proof.
json ticket_zone(const TestZone& zone, const json& ticket, const json& ops) {
    return {{"zone", zone.id_text()}, {"ticket", ticket}, {"ops", ops}};
}
std::string body_of(const std::string& challenge, const json& zones) {
    return json{{"challenge", challenge}, {"zones", zones.is_array() ? zones : json::array({zones})}}.dump();
}

// The ticket's bytes with one of them changed.
std::string altered(const std::string& ticket, std::size_t byte) {
    auto bytes = *crypto::base64url_decode(ticket);
    bytes[byte] ^= 0x01;
    return crypto::base64url_encode(bytes);
}

struct ZoneTickets : ::testing::Test {
    std::atomic<std::int64_t> clock{start_time};
    test::TempDir dir;
    TestBoard board{dir.file("a.sqlite"), clock};
    TestZone mine = TestZone::of(1), other = TestZone::of(2);

    void SetUp() override { ASSERT_EQ(board.error, ""); }

    // Proves `zone` with a write: the ticket its answer brought.
    std::string proved(const TestZone& zone) {
        const auto answer = board.ask(qm::test::board_body(
            board.challenge(), {{&zone, json::array({qm::test::write_op({{"note", "kept"}})})}}));
        EXPECT_EQ(answer.status, 200u) << answer.body;
        const auto parsed = json::parse(answer.body);
        EXPECT_EQ(parsed.value("ticket_seconds", 0), lifetime);
        return parsed["tickets"].value(zone.id_text(), std::string());
    }
};

TEST_F(ZoneTickets, AProvedZoneIsOpenedByItsTicketUntilItExpires) {
    const auto ticket = proved(mine);
    ASSERT_EQ(ticket.size(), ticket_size);

    // Read with the ticket at the last second of its lifetime, beside a zone proved in the same
    // request: the answer brings a ticket for the proved zone and none for the other (only a
    // proof earns one, so holding a ticket never stretches its time).
    clock += lifetime;
    const auto challenge = board.challenge();
    auto zones = json::array({ticket_zone(mine, ticket, json::array({qm::test::all_op()})),
                              json::parse(qm::test::board_body(
                                  challenge, {{&other, json::array({qm::test::all_op()})}}))["zones"][0]});
    const auto both = board.ask(body_of(challenge, zones));
    ASSERT_EQ(both.status, 200u) << both.body;
    const auto parsed = json::parse(both.body);
    EXPECT_EQ(qm::test::notes_of(parsed["zones"][0][0]), (std::map<std::string, std::string>{{"note", "kept"}}));
    EXPECT_FALSE(parsed["tickets"].contains(mine.id_text()));
    EXPECT_TRUE(parsed["tickets"].contains(other.id_text()));

    // The same request again: its challenge was used, ticket or not.
    const auto replayed = board.ask(body_of(challenge, zones));
    EXPECT_EQ(replayed.status, 401u);
    EXPECT_EQ(replayed.body, "The challenge is unknown, used or expired.");
}

TEST_F(ZoneTickets, ATicketOpensNothingElse) {
    const auto ticket = proved(mine);
    ASSERT_EQ(ticket.size(), ticket_size);
    std::atomic<std::int64_t> same_clock{start_time};
    TestBoard elsewhere(dir.file("b.sqlite"), same_clock);
    ASSERT_EQ(elsewhere.error, "");
    const std::string not_open = "The ticket does not open the zone.";
    struct Case {
        const char* what;
        json ticket;
        const TestZone* zone;
        std::int64_t later;  // seconds past the proof
        TestBoard* at;       // the board asked (this test's own when none)
        unsigned status;
        std::string sentence;  // for 401
    };
    const Case cases[] = {
        {"expired", ticket, &mine, lifetime + 1, nullptr, 401, "The zone's ticket has expired."},
        {"another zone's", ticket, &other, 0, nullptr, 401, not_open},
        {"another key ring's (a board on another database)", ticket, &mine, 0, &elsewhere, 401, not_open},
        {"short", ticket.substr(0, 37), &mine, 0, nullptr, 401, not_open},
        {"outside the alphabet", "+" + ticket.substr(1), &mine, 0, nullptr, 401, not_open},
        {"a challenge", board.challenge(), &mine, 0, nullptr, 401, not_open},
        {"its key ring's id altered", altered(ticket, 0), &mine, 0, nullptr, 401, not_open},
        {"its expiry altered", altered(ticket, 11), &mine, 0, nullptr, 401, not_open},
        {"its MAC altered", altered(ticket, 20), &mine, 0, nullptr, 401, not_open},
        {"empty", "", &mine, 0, nullptr, 400, ""},
        {"not a text", 7, &mine, 0, nullptr, 400, ""},
    };
    for (const auto& c : cases) {
        clock = start_time + c.later;
        auto& at = c.at ? *c.at : board;
        const auto answer =
            at.ask(body_of(at.challenge(), {ticket_zone(*c.zone, c.ticket, json::array({qm::test::all_op()}))}));
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        if (c.status == 401) {
            EXPECT_EQ(answer.body, c.sentence) << c.what;
        }
    }
    // A zone carries a proof or a ticket, not both.
    clock = start_time;
    const auto challenge = board.challenge();
    auto both = json::parse(qm::test::board_body(challenge, {{&mine, json::array({qm::test::all_op()})}}));
    both["zones"][0]["ticket"] = ticket;
    EXPECT_EQ(board.ask(both.dump()).status, 400u);
    // None of them changed what the ticket opens.
    const auto still = board.ask(body_of(board.challenge(), {ticket_zone(mine, ticket, json::array({qm::test::all_op()}))}));
    EXPECT_EQ(still.status, 200u) << still.body;
}

// Relays on one PostgreSQL database take each other's tickets, as they take each other's
// challenges; a relay on another database takes none of them.
TEST(ZoneTicketsShared, EveryBoardOnOneDatabaseTakesTheTicketsOfEach) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    const auto another = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty() || another.empty()) << test::PostgresServer::shared().unavailable();
    std::atomic<std::int64_t> clock{start_time};
    TestBoard first(database, clock), second(database, clock), apart(another, clock);
    ASSERT_EQ(first.error + second.error + apart.error, "");
    const auto zone = TestZone::of(5);
    const auto proved = first.ask(
        qm::test::board_body(first.challenge(), {{&zone, json::array({qm::test::write_op({{"note", "kept"}})})}}));
    ASSERT_EQ(proved.status, 200u) << proved.body;
    const auto ticket = json::parse(proved.body)["tickets"].value(zone.id_text(), std::string());
    const auto read = second.ask(body_of(second.challenge(), ticket_zone(zone, ticket, json::array({qm::test::all_op()}))));
    ASSERT_EQ(read.status, 200u) << read.body;
    EXPECT_EQ(qm::test::notes_of(json::parse(read.body)["zones"][0][0]), (std::map<std::string, std::string>{{"note", "kept"}}));
    const auto refused = apart.ask(body_of(apart.challenge(), ticket_zone(zone, ticket, json::array({qm::test::all_op()}))));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "The ticket does not open the zone.");
}

}  // namespace
}  // namespace qm::relay::board
