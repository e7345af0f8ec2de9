// The note store on both databases it runs on: SQLite in a file, and PostgreSQL from Debian's
// package (one server for this program, a database per test; skipped with the reason where it
// cannot start).
#include "relay/board/note_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "tests/support/postgres_server.h"
#include "tests/support/test_env.h"

namespace qm::relay::board {
namespace {

using test::TempDir;

ZoneId zone(std::uint8_t fill) {
    ZoneId id{};
    id.fill(fill);
    return id;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Operation write(std::map<std::string, Bytes> notes) { return {Operation::Kind::write, {}, std::move(notes)}; }
Operation create(const std::string& name, std::string_view text) {
    return {Operation::Kind::create, {name}, {{name, bytes(text)}}};
}
Operation read(std::vector<std::string> names) { return {Operation::Kind::read, std::move(names), {}}; }
Operation remove(std::vector<std::string> names) { return {Operation::Kind::remove, std::move(names), {}}; }
Operation all() { return {Operation::Kind::all, {}, {}}; }

// An IPv4 client (its own block) and two IPv6 /64s of one /48.
Asker v4(std::uint8_t last) {
    Owner key{};
    key[10] = key[11] = 0xff;
    key[15] = last;
    return {key, key};
}
Asker v6(std::uint8_t subnet) {
    Owner key{}, block{};
    key[0] = block[0] = 0x20;
    key[1] = block[1] = 0x01;
    key[7] = subnet;
    return {key, block};
}

using Zones = std::vector<std::pair<ZoneId, std::vector<Operation>>>;

// A PostgreSQL store whose batches all run step by step: the statement that writes a batch in
// one go refuses every batch, as when a limit is passed. The reference that batches written in
// one go are compared with.
void step_by_step(const std::string& database) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb(database.c_str()), PQfinish);
    PGresult* made = PQexec(admin.get(), R"sql(
        DROP FUNCTION board_write;
        CREATE FUNCTION board_write(bigint[], text[], bigint[], bytea[], bytea[], bytea[], bigint[], bytea[],
                                    text[], bytea[], bigint, bigint, bigint[], bigint)
        RETURNS TABLE (o_place bigint, o_owner bytea, o_block bytea, o_notes_before bigint, o_bytes_before bigint,
                       o_notes bigint, o_bytes bigint)
        LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'step by step' USING ERRCODE = 'QMB01'; END $$)sql");
    ASSERT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQerrorMessage(admin.get());
    PQclear(made);
}

BoardRequest request_of(Zones zones) {
    BoardRequest request{"challenge", {}};
    for (auto& [id, ops] : zones) request.zones.push_back({id, {}, std::move(ops)});
    return request;
}

class NoteStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "postgres") {
            QM_REQUIRE_POSTGRES();
            database_ = test::PostgresServer::shared().create_database();
            ASSERT_FALSE(database_.empty()) << test::PostgresServer::shared().unavailable();
        } else {
            database_ = dir_.file("notes.sqlite");
        }
        store_ = open_store(database_, "test");
    }

    // The requests in one transaction, each from its asker.
    std::vector<ApplyOutcome> batch(std::vector<std::pair<Zones, Asker>> requests, std::int64_t now = 1000,
                                    std::int64_t oldest = 0, Quotas quotas = {},
                                    std::int64_t room = std::int64_t{1} << 40, NoteStore* store = nullptr) {
        std::vector<BoardRequest> bodies;
        for (auto& [zones, asker] : requests) bodies.push_back(request_of(std::move(zones)));
        std::vector<WriteJob> jobs;
        for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], requests[i].second});
        return (store ? store : store_.get())->write(jobs, now, oldest, quotas, room);
    }
    ApplyOutcome run(Zones zones, std::int64_t now = 1000, std::int64_t oldest = 0, Quotas quotas = {},
                     Asker asker = v4(1)) {
        std::vector<std::pair<Zones, Asker>> one;
        one.emplace_back(std::move(zones), asker);
        return batch(std::move(one), now, oldest, quotas).front();
    }
    ApplyOutcome look(Zones zones, std::int64_t oldest = 0, Quotas quotas = {}) {
        return store_->read(request_of(std::move(zones)), oldest, quotas);
    }

    TempDir dir_;
    std::string database_;
    std::unique_ptr<NoteStore> store_;
};

TEST_P(NoteStoreTest, RunsOpsInOrderAndCreatesANameOnce) {
    auto outcome = run({{zone(1), {write({{"a", bytes("one")}, {"b", bytes("two")}}), create("c", "three"),
                                   create("a", "not this"), read({"a", "missing"}), all()}},
                        {zone(2), {all()}}});
    ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(outcome.changed, (std::set<ZoneId>{zone(1)}));
    EXPECT_EQ(outcome.grew, 11);
    ASSERT_EQ(outcome.results.size(), 2u);
    const auto& results = outcome.results[0];
    EXPECT_EQ(results[1].created, true);
    EXPECT_EQ(results[2].created, false);
    EXPECT_EQ(*results[3].notes, (std::map<std::string, Bytes>{{"a", bytes("one")}}));
    EXPECT_EQ(*results[4].notes,
              (std::map<std::string, Bytes>{{"a", bytes("one")}, {"b", bytes("two")}, {"c", bytes("three")}}));
    // Zones are apart: the other sees nothing.
    EXPECT_TRUE(outcome.results[1][0].notes->empty());

    // Replacing and removing; removing what is not there changes nothing.
    outcome = run({{zone(1), {write({{"a", bytes("uno")}}), remove({"b", "zz"})}}});
    EXPECT_EQ(outcome.changed.size(), 1u);
    EXPECT_EQ(outcome.grew, -3);
    outcome = run({{zone(1), {remove({"zz"}), all()}}});
    EXPECT_TRUE(outcome.changed.empty());
    EXPECT_EQ(*outcome.results[0][1].notes, (std::map<std::string, Bytes>{{"a", bytes("uno")}, {"c", bytes("three")}}));
    // A read without a write transaction sees the same.
    outcome = look({{zone(1), {read({"a"}), all()}}, {zone(2), {all()}}});
    ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(*outcome.results[0][0].notes, (std::map<std::string, Bytes>{{"a", bytes("uno")}}));
    EXPECT_EQ(outcome.results[0][1].notes->size(), 2u);
    EXPECT_EQ(store_->total_bytes(), 8u);
}

TEST_P(NoteStoreTest, ARefusedRequestLeavesNothingAndTheOthersOfItsBatchGoOn) {
    const Quotas quotas{3, 100};
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes("1")}, {"b", bytes("2")}, {"c", bytes("3")}})}}}, 1000, 0, quotas).kind,
              ApplyOutcome::Kind::done);
    // A fourth note refuses its whole request, with another zone's write before it; the request
    // after it in the same transaction is kept; a note over the zone's bytes is refused too.
    std::vector<std::pair<Zones, Asker>> requests;
    requests.emplace_back(Zones{{zone(2), {write({{"x", bytes("y")}})}}, {zone(1), {create("d", "4")}}}, v4(1));
    requests.emplace_back(Zones{{zone(3), {write({{"kept", bytes("k")}})}}}, v4(2));
    requests.emplace_back(Zones{{zone(1), {write({{"a", bytes(std::string(99, 'x'))}})}}}, v4(1));
    const auto outcomes = batch(std::move(requests), 1000, 0, quotas);
    EXPECT_EQ(outcomes[0].kind, ApplyOutcome::Kind::zone_full);
    EXPECT_EQ(outcomes[1].kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(outcomes[2].kind, ApplyOutcome::Kind::zone_full);
    auto outcome = look({{zone(1), {all()}}, {zone(2), {all()}}, {zone(3), {all()}}});
    EXPECT_EQ(outcome.results[0][0].notes->size(), 3u);
    EXPECT_EQ(outcome.results[0][0].notes->at("a"), bytes("1"));
    EXPECT_TRUE(outcome.results[1][0].notes->empty());
    EXPECT_EQ(outcome.results[2][0].notes->size(), 1u);
    // Replacing within the quota and deleting still work.
    EXPECT_EQ(run({{zone(1), {write({{"a", bytes("one")}})}}}, 1000, 0, quotas).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(1), {remove({"a"}), create("d", "4")}}}, 1000, 0, quotas).kind, ApplyOutcome::Kind::done);
}

TEST_P(NoteStoreTest, WhatOneAddressAndOneBlockHoldIsBounded) {
    Quotas quotas;
    quotas.zones_per_address = 3;
    quotas.bytes_per_address = 1000;
    quotas.block_share = 2;
    const std::string note(300, 'n');
    // One IPv4 address: three zones, then no fourth; its bytes are bounded across its zones.
    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_EQ(run({{zone(i), {write({{"n", bytes(note)}})}}}, 1000, 0, quotas, v4(1)).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(4), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v4(1)).kind, ApplyOutcome::Kind::address_full);
    EXPECT_EQ(run({{zone(1), {write({{"m", bytes(note)}})}}}, 1000, 0, quotas, v4(1)).kind,
              ApplyOutcome::Kind::address_full);
    // Another address is not held back, and a zone's growth counts against its owner, whoever
    // writes it (the zone's secret may travel; its bytes stay with who made it).
    EXPECT_EQ(run({{zone(4), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v4(2)).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(1), {write({{"m", bytes(note)}})}}}, 1000, 0, quotas, v4(2)).kind,
              ApplyOutcome::Kind::address_full);
    // Removing frees what it held: an emptied zone no longer counts.
    ASSERT_EQ(run({{zone(3), {remove({"n"})}}}, 1000, 0, quotas, v4(1)).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(5), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v4(1)).kind, ApplyOutcome::Kind::done);

    // IPv6: each /64 has its own share, and the /48 holds twice one share.
    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(run({{zone(10 + i), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v6(1)).kind,
                  ApplyOutcome::Kind::done);
    for (std::uint8_t i = 0; i < 3; ++i)
        ASSERT_EQ(run({{zone(20 + i), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v6(2)).kind,
                  ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(30), {write({{"n", bytes("x")}})}}}, 1000, 0, quotas, v6(3)).kind,
              ApplyOutcome::Kind::address_full);
}

TEST_P(NoteStoreTest, PastTheBoardsRoomOnlyWritesThatAddAreRefused) {
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes("12345")}})}}}).kind, ApplyOutcome::Kind::done);
    std::vector<std::pair<Zones, Asker>> requests;
    requests.emplace_back(Zones{{zone(2), {write({{"b", bytes("123")}})}}}, v4(2));
    requests.emplace_back(Zones{{zone(3), {write({{"c", bytes("123")}})}}}, v4(3));
    requests.emplace_back(Zones{{zone(1), {write({{"a", bytes("1")}})}}}, v4(1));
    // Four bytes of room: the first request takes three, the second does not fit, the shrinking
    // write passes.
    const auto outcomes = batch(std::move(requests), 1000, 0, {}, 4);
    EXPECT_EQ(outcomes[0].kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(outcomes[1].kind, ApplyOutcome::Kind::board_full);
    EXPECT_EQ(outcomes[2].kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(store_->total_bytes(), 4u);
}

// What a batch says it added is what the board then holds more, when its requests (or one
// request) write a zone twice: the board keeps its running total from it. Each batch runs with
// room to spare, and with exactly the room it adds.
TEST_P(NoteStoreTest, AZoneWrittenTwiceInABatchCountsWhatItReallyGrew) {
    struct Case {
        const char* what;
        std::vector<std::pair<Zones, Asker>> requests;
        std::int64_t added;
        std::int64_t peak;  // the most the board holds more after one of the requests
    };
    // Zone `at(n)` holds "a" (5 bytes) before its batch; `at(n, 1)` is new.
    const auto at = [](int n, int offset = 0) { return zone(static_cast<std::uint8_t>(40 + 10 * n + offset)); };
    const auto table = [&](int first) {
        std::vector<Case> cases;
        cases.push_back({"two requests write one zone",
                         {{{{at(first), {write({{"b", bytes("123")}})}}}, v4(1)},
                          {{{at(first), {write({{"c", bytes("456")}})}}}, v4(2)}},
                         6, 6});
        cases.push_back(
            {"one request names a zone twice",
             {{{{at(first + 1), {write({{"b", bytes("123")}})}}, {at(first + 1), {write({{"c", bytes("4567")}})}}},
               v4(1)}},
             7, 7});
        cases.push_back({"one request that reads names a zone twice",
                         {{{{at(first + 2), {write({{"b", bytes("123")}})}},
                            {at(first + 2), {read({"a"}), write({{"c", bytes("4567")}})}}},
                           v4(1)}},
                         7, 7});
        cases.push_back({"a zone emptied, then written again",
                         {{{{at(first + 3), {remove({"a"})}}}, v4(1)},
                          {{{at(first + 3), {write({{"d", bytes("12")}})}}}, v4(2)}},
                         -3, 0});
        cases.push_back({"a new zone written by two addresses",
                         {{{{at(first + 4, 1), {write({{"x", bytes("1234")}})}}}, v4(1)},
                          {{{at(first + 4, 1), {write({{"y", bytes("5678")}})}}}, v4(2)}},
                         8, 8});
        cases.push_back({"grown, shrunk and grown again",
                         {{{{at(first + 5), {write({{"b", bytes("1234567890")}})}}}, v4(1)},
                          {{{at(first + 5), {write({{"a", bytes("1")}})}}, {at(first + 5), {remove({"b"})}}}, v4(2)},
                          {{{at(first + 5), {write({{"c", bytes("123")}})}}}, v4(3)}},
                         -1, 10});
        return cases;
    };
    for (const bool exact : {false, true}) {
        const int first = exact ? 6 : 0;
        auto cases = table(first);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].what) + (exact ? ", with exactly its room" : ""));
            ASSERT_EQ(run({{at(first + static_cast<int>(i)), {write({{"a", bytes("12345")}})}}}).kind,
                      ApplyOutcome::Kind::done);
            const auto before = static_cast<std::int64_t>(store_->total_bytes());
            const auto room = exact ? cases[i].peak : std::int64_t{1} << 40;
            const auto outcomes = batch(std::move(cases[i].requests), 1000, 0, {}, room);
            std::int64_t grew = 0;
            for (const auto& outcome : outcomes) {
                EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
                grew += outcome.grew;
            }
            EXPECT_EQ(grew, cases[i].added);
            EXPECT_EQ(static_cast<std::int64_t>(store_->total_bytes()) - before, cases[i].added);
        }
    }
}

// A batch whose requests write zones apart (each zone in one request) is staged together, its
// zones' rows, notes and usages each in one statement on PostgreSQL: every request is answered,
// and leaves the board, as when the same requests run one by one. Cases: plain writes beside
// a request that also creates and removes, a name written by two ops of one zone, a zone past
// its quota (the batch runs one request at a time, the others kept), an address past its share,
// the board's room passed by one request, a zone emptied beside new zones, every limit reached
// but none passed, a block past its share.
TEST_P(NoteStoreTest, RequestsOfZonesApartWrittenTogetherAnswerAsOneByOne) {
    Quotas quotas{4, 400};
    quotas.zones_per_address = 5;
    quotas.bytes_per_address = 1000;
    const auto note = [](std::size_t size, char fill) { return bytes(std::string(size, fill)); };
    struct Case {
        const char* what;
        std::vector<std::pair<Zones, Asker>> requests;
        std::int64_t room = std::int64_t{1} << 40;
    };
    // Zones 1 to 3 hold three notes each before every case (zone 3's owner is address 9).
    std::vector<Case> cases;
    cases.push_back({"writes beside creates and removes",
                     {{{{zone(1), {write({{"a", note(10, 'a')}, {"n", note(20, 'n')}})}}}, v4(1)},
                      {{{zone(2), {create("c", "made"), remove({"b", "zz"})}}, {zone(10), {write({{"x", note(5, 'x')}})}}},
                       v4(2)},
                      {{{zone(11), {write({{"y", note(7, 'y')}})}}}, v4(3)}}});
    cases.push_back({"a name written by two ops",
                     {{{{zone(1), {write({{"a", note(3, '1')}}), write({{"a", note(4, '2')}, {"b", note(1, '3')}})}}}, v4(1)},
                      {{{zone(12), {write({{"a", note(9, '4')}}), write({{"a", note(2, '5')}})}}}, v4(2)}}});
    cases.push_back({"a zone past its quota",
                     {{{{zone(13), {write({{"k", note(5, 'k')}})}}}, v4(1)},
                      {{{zone(1), {write({{"d", note(1, 'd')}, {"e", note(1, 'e')}})}}}, v4(1)},
                      {{{zone(2), {write({{"a", note(300, 'b')}})}}}, v4(2)},
                      {{{zone(14), {write({{"k", note(5, 'k')}})}}}, v4(2)}}});
    cases.push_back({"an address past its share",
                     {{{{zone(15), {write({{"s", note(200, 's')}})}}}, v4(9)},
                      {{{zone(16), {write({{"s", note(200, 's')}})}}}, v4(8)},
                      {{{zone(3), {write({{"big", note(390, 'g')}})}}}, v4(7)},
                      {{{zone(17), {write({{"s", note(9, 's')}})}}}, v4(8)}}});
    cases.push_back({"the board's room passed",
                     {{{{zone(18), {write({{"r", note(30, 'r')}})}}}, v4(1)},
                      {{{zone(19), {write({{"r", note(50, 'r')}})}}}, v4(2)},
                      {{{zone(1), {write({{"a", note(1, 'r')}})}}}, v4(3)}},
                     40});
    cases.push_back({"a zone emptied beside new zones",
                     {{{{zone(2), {remove({"a", "b", "c"})}}}, v4(2)},
                      {{{zone(20), {write({{"e", note(4, 'e')}})}}, {zone(21), {write({{"f", note(6, 'f')}})}}}, v4(2)}}});
    // Only writes, each zone in one request, every limit reached but none passed: a zone's
    // notes and bytes, an address's bytes, the board's room to the byte.
    cases.push_back({"every limit reached, none passed",
                     {{{{zone(2), {write({{"a", note(10, 'a')}})}}}, v4(5)},
                      {{{zone(1), {write({{"d", note(250, 'd')}})}}}, v4(1)},
                      {{{zone(3), {write({{"d", note(250, 'd')}})}}}, v4(9)},
                      {{{zone(22), {write({{"x", note(400, 'x')}})}}, {zone(23), {write({{"y", note(200, 'y')}})}}}, v4(9)}},
                     1060});
    // A /48 holds four times an address's 1000 bytes: the fifth address's zone passes it.
    Case block{"a block past its share", {}};
    for (std::uint8_t subnet = 1; subnet <= 5; ++subnet)
        block.requests.push_back({{{zone(static_cast<std::uint8_t>(28 + 2 * subnet)), {write({{"s", note(400, 's')}})}},
                                   {zone(static_cast<std::uint8_t>(29 + 2 * subnet)), {write({{"s", note(400, 't')}})}}},
                                  v6(subnet)});
    block.requests.push_back({{{zone(40), {write({{"s", note(100, 'u')}})}}}, v6(6)});
    block.requests.push_back({{{zone(41), {write({{"s", note(100, 'u')}})}}}, v4(1)});
    cases.push_back(block);
    std::vector<ZoneId> zones{zone(1),  zone(2),  zone(3),  zone(10), zone(11), zone(12), zone(13), zone(14),
                              zone(15), zone(16), zone(17), zone(18), zone(19), zone(20), zone(21), zone(22),
                              zone(23)};
    for (std::uint8_t z = 30; z <= 41; ++z) zones.push_back(zone(z));
    int round = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same requests on two fresh stores: together on one, one by one and step by step
        // on the other.
        const auto fresh = [&](const char* name) {
            const auto where = GetParam() == "postgres"
                                   ? test::PostgresServer::shared().create_database()
                                   : dir_.file(std::string(name) + std::to_string(round) + ".sqlite");
            auto store = open_store(where, "test");
            if (GetParam() == "postgres" && std::string_view(name) == "alone") step_by_step(where);
            for (std::uint8_t z = 1; z <= 3; ++z) {
                BoardRequest before = request_of({{zone(z), {write({{"a", note(50, 'a')}, {"b", note(50, 'b')}, {"c", note(50, 'c')}})}}});
                const WriteJob job{&before, z == 3 ? v4(9) : v4(z)};
                EXPECT_EQ(store->write({&job, 1}, 1000, 0, quotas, std::int64_t{1} << 40).front().kind,
                          ApplyOutcome::Kind::done);
            }
            return store;
        };
        ++round;
        auto together = fresh("together"), alone = fresh("alone");
        std::vector<BoardRequest> bodies;
        std::vector<WriteJob> jobs;
        for (auto& [request, asker] : c.requests) bodies.push_back(request_of(request));
        for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], c.requests[i].second});
        const auto outcomes = together->write(jobs, 1000, 0, quotas, c.room);
        auto room = c.room;
        ASSERT_EQ(outcomes.size(), jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const auto one = alone->write({&jobs[i], 1}, 1000, 0, quotas, room).front();
            if (one.kind == ApplyOutcome::Kind::done) room -= one.grew;
            EXPECT_EQ(outcomes[i].kind, one.kind);
            EXPECT_EQ(outcomes[i].grew, one.grew);
            EXPECT_EQ(outcomes[i].changed, one.changed);
            ASSERT_EQ(outcomes[i].results.size(), one.results.size());
            for (std::size_t z = 0; z < one.results.size(); ++z) {
                ASSERT_EQ(outcomes[i].results[z].size(), one.results[z].size());
                for (std::size_t op = 0; op < one.results[z].size(); ++op) {
                    EXPECT_EQ(outcomes[i].results[z][op].created, one.results[z][op].created);
                    EXPECT_EQ(outcomes[i].results[z][op].notes, one.results[z][op].notes);
                }
            }
        }
        Zones everything;
        for (const auto& id : zones) everything.push_back({id, {all()}});
        const auto left = together->read(request_of(everything), 0, quotas), expected = alone->read(request_of(everything), 0, quotas);
        ASSERT_EQ(left.kind, ApplyOutcome::Kind::done);
        for (std::size_t z = 0; z < zones.size(); ++z) EXPECT_EQ(left.results[z][0].notes, expected.results[z][0].notes) << z;
        EXPECT_EQ(together->total_bytes(), alone->total_bytes());
        // What each address holds afterwards decides the next writes alike.
        for (const std::uint8_t address : {1, 2, 7, 8, 9}) {
            BoardRequest probe = request_of({{zone(static_cast<std::uint8_t>(100 + address)), {write({{"p", note(300, 'p')}})}}});
            const WriteJob job{&probe, v4(address)};
            EXPECT_EQ(together->write({&job, 1}, 1000, 0, quotas, std::int64_t{1} << 40).front().kind,
                      alone->write({&job, 1}, 1000, 0, quotas, std::int64_t{1} << 40).front().kind)
                << int(address);
        }
    }
}

// A zone two addresses make in one batch is the first one's, and counts against its share only.
TEST_P(NoteStoreTest, AZoneMadeTwiceInABatchBelongsToItsFirstWriter) {
    Quotas quotas;
    quotas.zones_per_address = 1;
    std::vector<std::pair<Zones, Asker>> requests;
    requests.emplace_back(Zones{{zone(60), {write({{"x", bytes("1")}})}}}, v4(1));
    requests.emplace_back(Zones{{zone(60), {write({{"y", bytes("2")}})}}}, v4(2));
    for (const auto& outcome : batch(std::move(requests), 1000, 0, quotas))
        EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(61), {write({{"n", bytes("1")}})}}}, 1000, 0, quotas, v4(1)).kind,
              ApplyOutcome::Kind::address_full);
    EXPECT_EQ(run({{zone(62), {write({{"n", bytes("1")}})}}}, 1000, 0, quotas, v4(2)).kind, ApplyOutcome::Kind::done);
}

// A write that frees bytes gives its room to the writes after it in the batch, and with no limit
// on the board (the most room there is) it takes none away.
TEST_P(NoteStoreTest, AShrinkingWriteLeavesItsRoomToTheNextOfTheBatch) {
    constexpr auto no_limit = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* what;
        std::int64_t room;
        std::size_t grows_by;  // after a write that frees 4 bytes
        bool reads;            // the growing request reads too (its batch goes one request at a time)
        ApplyOutcome::Kind second;
    };
    const Case cases[] = {
        {"no limit", no_limit, 100, false, ApplyOutcome::Kind::done},
        {"no limit, one request at a time", no_limit, 100, true, ApplyOutcome::Kind::done},
        {"at a limit", 10, 14, false, ApplyOutcome::Kind::done},
        {"at a limit, one request at a time", 10, 14, true, ApplyOutcome::Kind::done},
        {"past a limit", 10, 15, false, ApplyOutcome::Kind::board_full},
        {"past a limit, one request at a time", 10, 15, true, ApplyOutcome::Kind::board_full},
    };
    std::uint8_t next = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto shrunk = zone(next++), grown = zone(next++);
        ASSERT_EQ(run({{shrunk, {write({{"a", bytes("12345")}})}}}).kind, ApplyOutcome::Kind::done);
        const auto before = store_->total_bytes();
        std::vector<Operation> ops{write({{"b", bytes(std::string(c.grows_by, 'b'))}})};
        if (c.reads) ops.push_back(all());
        std::vector<std::pair<Zones, Asker>> requests;
        requests.emplace_back(Zones{{shrunk, {write({{"a", bytes("1")}})}}}, v4(1));
        requests.emplace_back(Zones{{grown, std::move(ops)}}, v4(2));
        requests.emplace_back(Zones{{shrunk, {remove({"zz"})}}}, v4(3));
        const auto outcomes = batch(std::move(requests), 1000, 0, {}, c.room);
        ASSERT_EQ(outcomes.size(), 3u);
        EXPECT_EQ(outcomes[0].kind, ApplyOutcome::Kind::done);
        EXPECT_EQ(outcomes[0].grew, -4);
        EXPECT_EQ(outcomes[1].kind, c.second);
        EXPECT_EQ(outcomes[2].kind, ApplyOutcome::Kind::done);
        const auto added = c.second == ApplyOutcome::Kind::done ? static_cast<std::int64_t>(c.grows_by) : 0;
        EXPECT_EQ(static_cast<std::int64_t>(store_->total_bytes() - before), added - 4);
    }
}

TEST_P(NoteStoreTest, AnAnswerPastItsLimitIsRefusedWhole) {
    Quotas quotas;
    quotas.answer_bytes = 2000;  // one of the two notes fits in Base64, both do not
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes(std::string(1000, 'a'))}})}},
                   {zone(2), {write({{"b", bytes(std::string(1000, 'b'))}})}}})
                  .kind,
              ApplyOutcome::Kind::done);
    EXPECT_EQ(look({{zone(1), {all()}}}, 0, quotas).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(look({{zone(1), {all()}}, {zone(2), {read({"b"})}}}, 0, quotas).kind, ApplyOutcome::Kind::too_large);
    EXPECT_EQ(run({{zone(1), {all(), write({{"c", bytes("c")}})}}, {zone(2), {all()}}}, 1000, 0, quotas).kind,
              ApplyOutcome::Kind::too_large);
    EXPECT_EQ(look({{zone(1), {read({"c"})}}}).results[0][0].notes->size(), 0u);
}

TEST_P(NoteStoreTest, NotesPastTheirLifetimeAreGoneAndTheirZonesWithThem) {
    Quotas quotas;
    quotas.zones_per_address = 1;
    ASSERT_EQ(run({{zone(1), {write({{"old", bytes("o")}})}}}, 1000, 0, quotas).kind, ApplyOutcome::Kind::done);
    ASSERT_EQ(run({{zone(1), {write({{"new", bytes("n")}})}}}, 2000, 0, quotas).kind, ApplyOutcome::Kind::done);
    // Notes last written before `oldest` read as absent and may be created again.
    auto outcome = run({{zone(1), {all(), read({"old"}), create("old", "again")}}}, 2000, 1500, quotas);
    EXPECT_EQ(*outcome.results[0][0].notes, (std::map<std::string, Bytes>{{"new", bytes("n")}}));
    EXPECT_TRUE(outcome.results[0][1].notes->empty());
    EXPECT_EQ(outcome.results[0][2].created, true);
    // Expiry takes the notes and the zones they leave empty: the address may make a new one.
    EXPECT_EQ(run({{zone(2), {write({{"x", bytes("x")}})}}}, 2000, 0, quotas).kind, ApplyOutcome::Kind::address_full);
    store_->expire(3000, 2500);
    outcome = look({{zone(1), {all()}}});
    EXPECT_TRUE(outcome.results[0][0].notes->empty());
    EXPECT_EQ(store_->total_bytes(), 0u);
    EXPECT_EQ(run({{zone(2), {write({{"x", bytes("x")}})}}}, 3000, 0, quotas).kind, ApplyOutcome::Kind::done);
}

TEST_P(NoteStoreTest, OfConcurrentCreatorsOnConnectionsOfTheirOwnExactlyOneWins) {
    constexpr int creators = 8;
    std::vector<std::unique_ptr<NoteStore>> stores;
    for (int i = 0; i < creators; ++i) stores.push_back(open_store(database_, "test"));
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> created{0}, failed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < creators; ++i)
            threads.emplace_back([&, i] {
                try {
                    std::vector<std::pair<Zones, Asker>> one;
                    one.emplace_back(Zones{{zone(9), {create("marker-" + std::to_string(round), std::to_string(i))}},
                                           {zone(static_cast<std::uint8_t>(100 + i)), {write({{"x", bytes("x")}})}}},
                                     v4(static_cast<std::uint8_t>(i)));
                    const auto outcome = batch(std::move(one), 1000, 0, {}, std::int64_t{1} << 40, stores[i].get());
                    if (outcome.at(0).results.at(0).at(0).created == true) ++created;
                } catch (const StoreError&) {
                    ++failed;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(failed, 0) << "round " << round;
    }
}

// A poll naming many notes over many zones answers, op by op, what asking for each name alone
// answers: present, absent, past their lifetime, of another zone, named twice, or with the
// characters a list of names must quote; whether the zones are read together or one by one
// (an answer limit their rows could pass), and with the poll's challenge taken in the same go.
TEST_P(NoteStoreTest, APollOfManyNamesAnswersWhatEachNameAloneAnswers) {
    const std::string odd = "quote\"back\\slash,{comma}'";
    ASSERT_EQ(run({{zone(1), {write({{"old", bytes("expired")}})}}}, 500).kind, ApplyOutcome::Kind::done);
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes("one")}, {"b", bytes("two")}, {odd, bytes("odd")}})}},
                   {zone(2), {write({{"a", bytes("other zone")}, {"c", bytes("three")}})}}})
                  .kind,
              ApplyOutcome::Kind::done);
    const std::vector<std::string> names{"a", "b", "old", "missing", odd, "c", "a"};
    const std::int64_t oldest = 900;
    Zones poll{{zone(1), {read(names)}}, {zone(2), {read(names)}}, {zone(3), {read(names)}}};
    // The same names with a zone read whole among them.
    Zones mixed{{zone(2), {read({"c", "a"}), all(), read({"b", "c"})}}, {zone(1), {read(names)}}};
    Quotas one_by_one;
    one_by_one.answer_bytes = 600;

    const auto alone = [&](const ZoneId& id, const std::string& name) {
        const auto outcome = look({{id, {read({name})}}}, oldest);
        EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
        return *outcome.results.at(0).at(0).notes;
    };
    for (const auto* request : {&poll, &mixed})
        for (const auto& quotas : {Quotas{}, one_by_one}) {
            const auto outcome = look(*request, oldest, quotas);
            ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
            ASSERT_EQ(outcome.results.size(), request->size());
            for (std::size_t z = 0; z < request->size(); ++z) {
                const auto& [id, ops] = (*request)[z];
                ASSERT_EQ(outcome.results[z].size(), ops.size());
                for (std::size_t o = 0; o < ops.size(); ++o) {
                    if (ops[o].kind != Operation::Kind::read) continue;
                    std::map<std::string, Bytes> expected;
                    for (const auto& name : ops[o].names) expected.merge(alone(id, name));
                    EXPECT_EQ(*outcome.results[z][o].notes, expected) << "zone " << z << ", op " << o;
                }
            }
        }
    // What the fixture makes the poll find.
    const auto outcome = look(poll, oldest);
    EXPECT_EQ(*outcome.results[0][0].notes,
              (std::map<std::string, Bytes>{{"a", bytes("one")}, {"b", bytes("two")}, {odd, bytes("odd")}}));
    EXPECT_EQ(*outcome.results[1][0].notes,
              (std::map<std::string, Bytes>{{"a", bytes("other zone")}, {"c", bytes("three")}}));
    EXPECT_TRUE(outcome.results[2][0].notes->empty());

    if (!store_->shares_challenges()) return;
    const Take take{"poll-challenge", 2000};
    EXPECT_EQ(store_->read(request_of(poll), oldest, {}, &take).results.size(), 3u);
    const auto again = store_->read(request_of(poll), oldest, {}, &take);
    EXPECT_EQ(again.kind, ApplyOutcome::Kind::used_challenge);
    EXPECT_TRUE(again.results.empty());
}

// Requests read together answer, each, what the same request read alone answers, while another
// connection keeps writing a zone they read: present, absent, past their lifetime and another
// zone's notes, a zone read whole, one past the answer's limit, a request read in rounds of its
// own among them, and challenges (one used before, one named by two requests of the batch).
TEST_P(NoteStoreTest, RequestsReadTogetherAnswerWhatEachAloneAnswers) {
    ASSERT_EQ(run({{zone(1), {write({{"old", bytes("expired")}})}}}, 500).kind, ApplyOutcome::Kind::done);
    std::map<std::string, Bytes> large;
    for (int i = 0; i < 7; ++i) large.emplace("n" + std::to_string(i), Bytes(60'000, 'x'));
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes("one")}, {"b", bytes("two")}})}},
                   {zone(2), {write({{"a", bytes("other zone")}})}},
                   {zone(4), {write(large)}}})
                  .kind,
              ApplyOutcome::Kind::done);
    const std::int64_t oldest = 900;
    Quotas quotas;
    quotas.answer_bytes = 400'000;  // four named notes at most, and less than zone 4 whole
    const std::vector<Zones> requests{
        {{zone(1), {read({"a", "old", "missing"})}}, {zone(2), {read({"a"})}}},
        {{zone(1), {all()}}},
        {{zone(9), {read({"tick"})}}, {zone(2), {read({"a", "b"})}}},
        {{zone(4), {all()}}},
        {{zone(3), {read({"a"})}}},
        // Read zone by zone, after the zones' rows.
        {{zone(1), {read({"a"})}}, {zone(2), {all()}}},
        // Under the challenge of the second, and one used before.
        {{zone(2), {read({"a"})}}},
        {{zone(1), {read({"b"})}}},
    };
    // Another connection keeps writing the zone read here; each batch sees at least what it had
    // committed before the batch began.
    auto other = open_store(database_, "other");
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    std::thread writer([&] {
        for (int tick = 1; !stop; ++tick) {
            BoardRequest request = request_of({{zone(9), {write({{"tick", bytes(std::to_string(tick))}})}}});
            const WriteJob job{&request, v4(9)};
            if (other->write({&job, 1}, 1000, 0, {}, std::int64_t{1} << 40).front().kind == ApplyOutcome::Kind::done)
                committed = tick;
        }
    });
    const std::shared_ptr<void> joined(nullptr, [&](void*) {
        stop = true;
        writer.join();
    });
    while (committed == 0) std::this_thread::yield();
    const auto tick_of = [](const ApplyOutcome& outcome) {
        const auto& notes = *outcome.results.at(0).at(0).notes;
        return notes.count("tick") ? std::stoi(std::string(notes.at("tick").begin(), notes.at("tick").end())) : 0;
    };
    const bool shared = store_->shares_challenges();
    for (int round = 0; round < 20; ++round) {
        std::vector<BoardRequest> bodies;
        for (const auto& zones : requests) bodies.push_back(request_of(zones));
        std::vector<Take> takes;
        for (std::size_t i = 0; shared && i < bodies.size(); ++i)
            takes.push_back({"c" + std::to_string(round) + "-" + std::to_string(i), 2000});
        if (shared) {
            takes[6] = takes[1];
            store_->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{takes[7].challenge, 2000}});
        }
        std::vector<ReadJob> jobs;
        for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], shared ? &takes[i] : nullptr});
        const int before = committed;
        const auto together = store_->read_together(jobs, oldest, quotas);
        ASSERT_EQ(together.size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            ASSERT_TRUE(together[i].outcome) << i << ": " << together[i].error->what();
            const auto& outcome = *together[i].outcome;
            if (shared && i >= 6) {
                EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::used_challenge) << i;
                EXPECT_TRUE(outcome.results.empty());
                continue;
            }
            if (i == 2) {
                ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
                EXPECT_GE(tick_of(outcome), before) << "round " << round;
                EXPECT_LE(tick_of(outcome), committed + 1);
                EXPECT_EQ(*outcome.results.at(1).at(0).notes,
                          (std::map<std::string, Bytes>{{"a", bytes("other zone")}}));
                continue;
            }
            const auto alone = store_->read(bodies[i], oldest, quotas);
            EXPECT_EQ(outcome.kind, alone.kind) << i;
            ASSERT_EQ(outcome.results.size(), alone.results.size()) << i;
            for (std::size_t z = 0; z < alone.results.size(); ++z) {
                ASSERT_EQ(outcome.results[z].size(), alone.results[z].size());
                for (std::size_t o = 0; o < alone.results[z].size(); ++o)
                    EXPECT_EQ(outcome.results[z][o].notes, alone.results[z][o].notes) << i << " " << z << " " << o;
            }
        }
        // What the fixture makes the batch find.
        EXPECT_EQ(*together[0].outcome->results[0][0].notes, (std::map<std::string, Bytes>{{"a", bytes("one")}}));
        EXPECT_EQ(together[1].outcome->results[0][0].notes->size(), 2u);
        EXPECT_EQ(together[3].outcome->kind, ApplyOutcome::Kind::too_large);
        EXPECT_TRUE(together[4].outcome->results[0][0].notes->empty());
        EXPECT_EQ(together[5].outcome->results.size(), 2u);
    }
}


// An empty note is a note: written, created, or written in a batch (zones apart and one zone
// twice), it is kept, read back empty, and counted in its zone.
TEST_P(NoteStoreTest, AnEmptyNoteIsKeptAndReadBackEmpty) {
    const Bytes empty;
    EXPECT_EQ(run({{zone(80), {write({{"e", empty}}), create("c", "")}}}).kind, ApplyOutcome::Kind::done);
    std::vector<std::pair<Zones, Asker>> requests;
    requests.emplace_back(Zones{{zone(81), {write({{"e", empty}, {"f", bytes("f")}})}}}, v4(1));
    requests.emplace_back(Zones{{zone(82), {write({{"e", empty}})}}}, v4(2));
    requests.emplace_back(Zones{{zone(83), {create("c", "")}}}, v4(3));
    for (const auto& outcome : batch(std::move(requests))) EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    requests.clear();
    requests.emplace_back(Zones{{zone(84), {write({{"e", empty}})}}}, v4(1));
    requests.emplace_back(Zones{{zone(84), {create("c", "")}}}, v4(2));
    for (const auto& outcome : batch(std::move(requests))) EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    const auto outcome = look({{zone(80), {all(), read({"e", "c"})}},
                               {zone(81), {all()}},
                               {zone(82), {read({"e"})}},
                               {zone(83), {all()}},
                               {zone(84), {all()}}});
    ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    using Notes = std::map<std::string, Bytes>;
    EXPECT_EQ(*outcome.results[0][0].notes, (Notes{{"c", empty}, {"e", empty}}));
    EXPECT_EQ(*outcome.results[0][1].notes, (Notes{{"c", empty}, {"e", empty}}));
    EXPECT_EQ(*outcome.results[1][0].notes, (Notes{{"e", empty}, {"f", bytes("f")}}));
    EXPECT_EQ(*outcome.results[2][0].notes, (Notes{{"e", empty}}));
    EXPECT_EQ(*outcome.results[3][0].notes, (Notes{{"c", empty}}));
    EXPECT_EQ(*outcome.results[4][0].notes, (Notes{{"c", empty}, {"e", empty}}));
    // Counted as notes: a zone of one note is full with an empty one.
    EXPECT_EQ(run({{zone(82), {write({{"g", bytes("g")}})}}}, 1000, 0, Quotas{1, 100}).kind,
              ApplyOutcome::Kind::zone_full);
    EXPECT_EQ(store_->total_bytes(), 1u);
}

// Random batches of one to four requests (writes, empty notes among them, creates and removes in
// six zones, a zone often in two requests, notes expiring as the clock moves on) against a
// zone's quota and the board's room: each request is answered, and the board left, as when the
// requests run one by one. (The addresses' shares are checked once for a whole batch, so a
// batch may keep a request that a later one of it brings back within its address's share: the
// shares are left wide here.)
TEST_P(NoteStoreTest, RandomBatchesAnswerAsTheirRequestsOneByOne) {
    Quotas quotas{4, 60};
    const auto where = [&](const char* name) {
        return GetParam() == "postgres" ? test::PostgresServer::shared().create_database() : dir_.file(name);
    };
    auto together = open_store(where("together.sqlite"), "test"), alone = open_store(where("alone.sqlite"), "test");
    unsigned seed = 12345;
    const auto random = [&](unsigned n) {
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % n;
    };
    const std::vector<std::string> names{"a", "b", "c", "d"};
    for (int round = 0; round < 100; ++round) {
        std::vector<std::pair<Zones, Asker>> requests;
        const auto count = 1 + random(4);
        for (unsigned r = 0; r < count; ++r) {
            Zones zones;
            for (unsigned z = 1 + random(2); z > 0; --z) {
                std::vector<Operation> ops;
                for (unsigned o = 1 + random(2); o > 0; --o) {
                    const auto kind = random(10);
                    const auto& name = names[random(static_cast<unsigned>(names.size()))];
                    if (kind < 5) ops.push_back(write({{name, bytes(std::string(random(30), 'n'))}}));
                    else if (kind < 7) ops.push_back(create(name, std::string(random(20), 'c')));
                    else ops.push_back(remove({name}));
                }
                zones.push_back({zone(static_cast<std::uint8_t>(1 + random(6))), std::move(ops)});
            }
            requests.emplace_back(std::move(zones), v4(static_cast<std::uint8_t>(1 + random(3))));
        }
        std::string what = "round " + std::to_string(round) + ":";
        for (const auto& [zones, asker] : requests) {
            what += " [";
            for (const auto& [id, ops] : zones) {
                what += " zone " + std::to_string(id[0]) + ":";
                for (const auto& op : ops) {
                    what += " " + std::to_string(static_cast<int>(op.kind));
                    for (const auto& name : op.names) what += name;
                    for (const auto& [name, note] : op.notes) what += name + "=" + std::to_string(note.size());
                }
            }
            what += " ]";
        }
        SCOPED_TRACE(what);
        std::vector<BoardRequest> bodies;
        std::vector<WriteJob> jobs;
        for (auto& [zones, asker] : requests) bodies.push_back(request_of(zones));
        for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], requests[i].second});
        const std::int64_t now = 1000 + round, oldest = now - 4;
        const auto outcomes = together->write(jobs, now, oldest, quotas, 200 - std::int64_t(together->total_bytes()));
        ASSERT_EQ(outcomes.size(), jobs.size());
        auto room = 200 - std::int64_t(alone->total_bytes());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const auto one = alone->write({&jobs[i], 1}, now, oldest, quotas, room).front();
            if (one.kind == ApplyOutcome::Kind::done) room -= one.grew;
            ASSERT_EQ(outcomes[i].kind, one.kind) << "request " << i;
            ASSERT_EQ(outcomes[i].grew, one.grew) << "request " << i;
            ASSERT_EQ(outcomes[i].changed, one.changed) << "request " << i;
            ASSERT_EQ(outcomes[i].results.size(), one.results.size());
            for (std::size_t z = 0; z < one.results.size(); ++z)
                for (std::size_t op = 0; op < one.results[z].size(); ++op)
                    ASSERT_EQ(outcomes[i].results[z][op].created, one.results[z][op].created) << "request " << i;
        }
        Zones everything;
        for (std::uint8_t z = 1; z <= 6; ++z) everything.push_back({zone(z), {all()}});
        const auto left = together->read(request_of(everything), oldest, {}),
                   expected = alone->read(request_of(everything), oldest, {});
        for (std::size_t z = 0; z < 6; ++z) ASSERT_EQ(left.results[z][0].notes, expected.results[z][0].notes) << z;
        ASSERT_EQ(together->total_bytes(), alone->total_bytes());
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, NoteStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// A board written before zones had owners: its zones are counted at once, owned by nobody, and
// become their next writer's.
TEST(NoteStoreUpgrade, ZonesOfAnOlderBoardAreCountedAndAdoptedByTheirWriter) {
    TempDir dir;
    const auto path = dir.file("notes.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE board_notes (zone BLOB NOT NULL, name TEXT NOT NULL, body BLOB NOT NULL, "
                           "written INTEGER NOT NULL, PRIMARY KEY (zone, name)) WITHOUT ROWID;"
                           "INSERT INTO board_notes VALUES (zeroblob(32), 'a', x'0102', 1000), (zeroblob(32), 'b', "
                           "x'03', 1000), (x'0101010101010101010101010101010101010101010101010101010101010101', 'c', "
                           "x'04', 1000);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto store = open_store(path, "test");
    EXPECT_EQ(store->total_bytes(), 4u);
    Quotas quotas;
    quotas.zones_per_address = 1;
    BoardRequest request{"c", {{zone(1), {}, {write({{"d", bytes("dd")}})}}}};
    const WriteJob job{&request, v4(7)};
    EXPECT_EQ(store->write({&job, 1}, 1000, 0, quotas, 1 << 20).front().kind, ApplyOutcome::Kind::done);
    // Zone 1 is now the address's one zone.
    BoardRequest another{"c", {{zone(3), {}, {write({{"e", bytes("e")}})}}}};
    const WriteJob second{&another, v4(7)};
    EXPECT_EQ(store->write({&second, 1}, 1000, 0, quotas, 1 << 20).front().kind, ApplyOutcome::Kind::address_full);
}

// Relays on one PostgreSQL database take one challenge key and one ledger of used challenges.
TEST(NoteStoreChallenges, RelaysOnOneDatabaseShareTheKeyAndTheLedger) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty());
    auto first = open_store(database, "one"), second = open_store(database, "two");
    ASSERT_TRUE(first->shares_challenges());
    EXPECT_EQ(first->challenge_key(), second->challenge_key());
    const std::vector<std::pair<std::string, std::int64_t>> challenges{{"aaa", 1060}, {"bbb", 1060}};
    EXPECT_EQ(first->take_challenges({challenges.data(), 1}), std::vector<bool>{true});
    EXPECT_EQ(second->take_challenges(challenges), (std::vector<bool>{false, true}));
    // A challenge named twice in one go is taken once.
    EXPECT_EQ(first->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{"ccc", 1060}, {"ccc", 1060}}),
              (std::vector<bool>{true, false}));
    // A batch of writes on the other relay: the request under a challenge used there, and the
    // second of two under one challenge, are refused and write nothing; the others are kept and
    // their challenges marked.
    std::vector<BoardRequest> bodies;
    for (std::uint8_t z = 70; z < 74; ++z) bodies.push_back(request_of({{zone(z), {write({{"n", bytes("1")}})}}}));
    const std::vector<Take> takes{{"bbb", 1060}, {"ddd", 1060}, {"eee", 1060}, {"ddd", 1060}};
    std::vector<WriteJob> jobs;
    for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], v4(1), &takes[i]});
    const auto outcomes = first->write(jobs, 1000, 0, Quotas{}, std::int64_t{1} << 40);
    ASSERT_EQ(outcomes.size(), 4u);
    const std::vector<ApplyOutcome::Kind> kinds{ApplyOutcome::Kind::used_challenge, ApplyOutcome::Kind::done,
                                                ApplyOutcome::Kind::done, ApplyOutcome::Kind::used_challenge};
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(outcomes[i].kind, kinds[i]) << i;
    EXPECT_EQ(second->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{"ddd", 1060}, {"eee", 1060}}),
              (std::vector<bool>{false, false}));
    Zones written;
    for (std::uint8_t z = 70; z < 74; ++z) written.push_back({zone(z), {all()}});
    const auto left = second->read(request_of(written), 0, Quotas{});
    ASSERT_EQ(left.results.size(), 4u);
    for (std::size_t i = 0; i < kinds.size(); ++i)
        EXPECT_EQ(left.results[i][0].notes->size(), kinds[i] == ApplyOutcome::Kind::done ? 1u : 0u) << i;
    // A batch whose every request is new is written in one step, its challenges marked there.
    std::vector<BoardRequest> fresh;
    for (std::uint8_t z = 74; z < 77; ++z) fresh.push_back(request_of({{zone(z), {write({{"n", bytes("1")}})}}}));
    const std::vector<Take> fresh_takes{{"fff", 1060}, {"ggg", 1060}, {"hhh", 1060}};
    std::vector<WriteJob> fresh_jobs;
    for (std::size_t i = 0; i < fresh.size(); ++i) fresh_jobs.push_back({&fresh[i], v4(1), &fresh_takes[i]});
    for (const auto& outcome : second->write(fresh_jobs, 1000, 0, Quotas{}, std::int64_t{1} << 40))
        EXPECT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(first->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{"fff", 1060}, {"hhh", 1060}}),
              (std::vector<bool>{false, false}));
    first->expire(1061, 0);
    EXPECT_EQ(second->take_challenges({challenges.data(), 1}), std::vector<bool>{true});
    TempDir dir;
    EXPECT_FALSE(open_store(dir.file("notes.sqlite"), "x")->shares_challenges());
}

// Of requests read together, one whose statement fails (here a trigger refuses its challenge)
// is refused alone: the others are answered as they would be alone, their challenges marked
// once, and the refused one's not at all.
TEST(NoteStoreReadsTogether, AStatementThatFailsRefusesOnlyItsRequest) {
    QM_REQUIRE_POSTGRES();
    const auto database = test::PostgresServer::shared().create_database();
    ASSERT_FALSE(database.empty());
    auto store = open_store(database, "test");
    BoardRequest written = request_of({{zone(1), {write({{"a", bytes("one")}})}}});
    const WriteJob job{&written, v4(1)};
    ASSERT_EQ(store->write({&job, 1}, 1000, 0, {}, 1 << 20).front().kind, ApplyOutcome::Kind::done);
    std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb(database.c_str()), PQfinish);
    PGresult* made = PQexec(admin.get(), R"sql(
        CREATE FUNCTION refuse_doomed() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN IF NEW.challenge = 'doomed' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$;
        CREATE TRIGGER refuse_doomed BEFORE INSERT ON board_used_challenges
            FOR EACH ROW EXECUTE FUNCTION refuse_doomed())sql");
    ASSERT_EQ(PQresultStatus(made), PGRES_COMMAND_OK) << PQresultErrorMessage(made);
    PQclear(made);

    const std::vector<BoardRequest> bodies{request_of({{zone(1), {read({"a"})}}}), request_of({{zone(1), {all()}}}),
                                           request_of({{zone(2), {read({"a"})}}, {zone(1), {read({"a", "b"})}}})};
    const std::vector<Take> takes{{"first", 2000}, {"doomed", 2000}, {"third", 2000}};
    std::vector<ReadJob> jobs;
    for (std::size_t i = 0; i < bodies.size(); ++i) jobs.push_back({&bodies[i], &takes[i]});
    const auto results = store->read_together(jobs, 0, {});
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[1].error);
    EXPECT_FALSE(results[1].error->lost());
    EXPECT_FALSE(results[1].outcome);
    const std::map<std::string, Bytes> found{{"a", bytes("one")}};
    for (const std::size_t i : {0u, 2u}) {
        ASSERT_TRUE(results[i].outcome) << results[i].error->what();
        EXPECT_EQ(results[i].outcome->kind, ApplyOutcome::Kind::done);
        EXPECT_EQ(*results[i].outcome->results.back()[0].notes, found);
    }
    EXPECT_TRUE(results[2].outcome->results[0][0].notes->empty());
    EXPECT_EQ(store->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{"first", 2000}, {"third", 2000}}),
              (std::vector<bool>{false, false}));
    PQclear(PQexec(admin.get(), "DROP TRIGGER refuse_doomed ON board_used_challenges"));
    EXPECT_EQ(store->take_challenges(std::vector<std::pair<std::string, std::int64_t>>{{"doomed", 2000}}),
              std::vector<bool>{true});
}

}  // namespace
}  // namespace qm::relay::board
