// The note store on both databases it runs on: SQLite in a file, and PostgreSQL from Debian's
// package (one server for this program, a database per test; skipped with the reason where it
// cannot start).
#include "relay/board/note_store.h"

#include <gtest/gtest.h>

#include <atomic>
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

    // Runs the ops of each zone under a fresh challenge.
    ApplyOutcome run(std::vector<std::pair<ZoneId, std::vector<Operation>>> zones, std::int64_t now = 1000,
                     std::int64_t oldest = 0, Quotas quotas = {}, NoteStore* store = nullptr) {
        store = store ? store : store_.get();
        const std::string challenge = "challenge-" + std::to_string(++challenges_);
        store->add_challenge(challenge, now + 60);
        BoardRequest request{challenge, {}};
        for (auto& [id, ops] : zones) request.zones.push_back({id, {}, std::move(ops)});
        return store->apply(request, now, oldest, quotas);
    }

    TempDir dir_;
    std::string database_;
    std::unique_ptr<NoteStore> store_;
    std::atomic<int> challenges_{0};
};

TEST_P(NoteStoreTest, RunsOpsInOrderAndCreatesANameOnce) {
    auto outcome = run({{zone(1), {write({{"a", bytes("one")}, {"b", bytes("two")}}), create("c", "three"),
                                   create("a", "not this"), read({"a", "missing"}), all()}},
                        {zone(2), {all()}}});
    ASSERT_EQ(outcome.kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(outcome.changed, (std::set<ZoneId>{zone(1)}));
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
    outcome = run({{zone(1), {remove({"zz"}), all()}}});
    EXPECT_TRUE(outcome.changed.empty());
    EXPECT_EQ(*outcome.results[0][1].notes, (std::map<std::string, Bytes>{{"a", bytes("uno")}, {"c", bytes("three")}}));
}

TEST_P(NoteStoreTest, AChallengeOpensOneRequestWithinItsLifetime) {
    store_->add_challenge("once", 1060);
    const BoardRequest request{"once", {{zone(1), {}, {write({{"n", bytes("x")}})}}}};
    EXPECT_EQ(store_->apply(request, 1000, 0, {}).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(store_->apply(request, 1000, 0, {}).kind, ApplyOutcome::Kind::unknown_challenge);
    store_->add_challenge("late", 1060);
    EXPECT_EQ(store_->apply({"late", request.zones}, 1061, 0, {}).kind, ApplyOutcome::Kind::unknown_challenge);
    EXPECT_EQ(store_->apply({"never", request.zones}, 1000, 0, {}).kind, ApplyOutcome::Kind::unknown_challenge);
    store_->add_challenge("watch", 1060);
    EXPECT_TRUE(store_->take_challenge("watch", 1060));
    EXPECT_FALSE(store_->take_challenge("watch", 1060));
}

TEST_P(NoteStoreTest, AWriteOverTheZonesQuotaLeavesNothingOfTheRequest) {
    const Quotas quotas{3, 100};
    ASSERT_EQ(run({{zone(1), {write({{"a", bytes("1")}, {"b", bytes("2")}, {"c", bytes("3")}})}}}, 1000, 0, quotas).kind,
              ApplyOutcome::Kind::done);
    // A fourth note, even with another zone's write before it in the same request.
    EXPECT_EQ(run({{zone(2), {write({{"x", bytes("y")}})}}, {zone(1), {create("d", "4")}}}, 1000, 0, quotas).kind,
              ApplyOutcome::Kind::zone_full);
    EXPECT_EQ(run({{zone(1), {write({{"a", bytes(std::string(99, 'x'))}})}}}, 1000, 0, quotas).kind,
              ApplyOutcome::Kind::zone_full);
    auto outcome = run({{zone(1), {all()}}, {zone(2), {all()}}}, 1000, 0, quotas);
    EXPECT_EQ(outcome.results[0][0].notes->size(), 3u);
    EXPECT_EQ(outcome.results[0][0].notes->at("a"), bytes("1"));
    EXPECT_TRUE(outcome.results[1][0].notes->empty());
    // Replacing within the quota and deleting still work.
    EXPECT_EQ(run({{zone(1), {write({{"a", bytes("one")}})}}}, 1000, 0, quotas).kind, ApplyOutcome::Kind::done);
    EXPECT_EQ(run({{zone(1), {remove({"a"}), create("d", "4")}}}, 1000, 0, quotas).kind, ApplyOutcome::Kind::done);
}

TEST_P(NoteStoreTest, NotesPastTheirLifetimeAreGone) {
    ASSERT_EQ(run({{zone(1), {write({{"old", bytes("o")}})}}}, 1000).kind, ApplyOutcome::Kind::done);
    ASSERT_EQ(run({{zone(1), {write({{"new", bytes("n")}})}}}, 2000).kind, ApplyOutcome::Kind::done);
    // Notes last written before `oldest` read as absent and may be created again.
    auto outcome = run({{zone(1), {all(), read({"old"}), create("old", "again")}}}, 2000, 1500);
    EXPECT_EQ(*outcome.results[0][0].notes, (std::map<std::string, Bytes>{{"new", bytes("n")}}));
    EXPECT_TRUE(outcome.results[0][1].notes->empty());
    EXPECT_EQ(outcome.results[0][2].created, true);
    store_->expire(3000, 2500);
    outcome = run({{zone(1), {all()}}}, 3000, 0);
    EXPECT_TRUE(outcome.results[0][0].notes->empty());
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
                    const auto outcome =
                        run({{zone(9), {create("marker-" + std::to_string(round), std::to_string(i))}}}, 1000, 0, {},
                            stores[i].get());
                    if (outcome.results.at(0).at(0).created == true) ++created;
                } catch (const StoreError&) {
                    ++failed;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(created, 1) << "round " << round;
        EXPECT_EQ(failed, 0) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, NoteStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qm::relay::board
