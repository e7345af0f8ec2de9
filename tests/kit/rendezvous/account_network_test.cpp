/*
 * Exercises how computers of one account find each other on a shared note board: a marker note
 * names the key in use, and each computer's record is sealed under that key. sync claims an empty
 * board or compares the marker with the stored key, writes the caller's own record when it is due,
 * and returns the peers or a reason to wait. The tests look at storedRecords() to see what was
 * really written, beside the returned outcome. Update times are passed in as values, so day and
 * age limits are reached without waiting.
 */
#include "kit/rendezvous/account_network.h"

#include <gtest/gtest.h>

#include "kit/rendezvous/in_memory_rendezvous.h"
#include "kit/runtime/manual_executor.h"
#include "tests/kit/rendezvous/board_test_support.h"

namespace qm::rendezvous {
namespace {

using board_test::await;

using Outcome = AccountNetwork::Outcome;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Key storage in memory. A non-zero saveStatus makes save fail and leave key unset or unchanged,
// as a refusing store would.
struct Keys final : AccountKeyStore {
    std::optional<PresenceSecret> key;
    std::int32_t saveStatus = 0;
    int saves = 0;
    std::optional<PresenceSecret> load() override { return key; }
    std::int32_t save(const PresenceSecret& k) override {
        // Counts attempts, failed ones included, so zero proves that sync never tried to save.
        ++saves;
        if (saveStatus == 0) key = k;
        return saveStatus;
    }
};

// A board whose create reports that another computer won.
struct LosingBoard final : NoteBoard {
    InMemoryRendezvous inner;
    runtime::Task<Result<std::map<std::string, Bytes>>> allNotes() override { return inner.allNotes(); }
    runtime::Task<Result<Done>> write(std::map<std::string, Bytes> n) override { return inner.write(std::move(n)); }
    // Answers false without touching inner. The other operations go through to inner, so its
    // records show whether the loser wrote anything.
    runtime::Task<Result<bool>> create(std::string, Bytes) override { co_return false; }
    runtime::Task<Result<Done>> remove(std::vector<std::string> n) override { return inner.remove(std::move(n)); }
};

// The public key is 32 copies of fill, so fill is the computer's identity here: two calls with the
// same fill describe one computer, whatever the name.
AccountMember mac(std::string name, std::uint8_t fill, double updated, std::optional<std::string> endpoint = {}) {
    return {std::move(name), Bytes(32, fill), std::move(endpoint), coding::Date{updated}, std::nullopt};
}

// Stores a member as its own computer would, sealed and under the name that seal returns. A failed
// ASSERT leaves this helper but not the test that called it.
void put(InMemoryRendezvous& board, const AccountMember& member, const PresenceSecret& key) {
    auto sealed = AccountNetwork::seal(member, key);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(await(board.write({{sealed->first, sealed->second}})));
}

TEST(AccountNetwork, ClaimsAnEmptyBoardThenPublishesAndReadsOthers) {
    InMemoryRendezvous board;
    Keys keys;
    const auto me = mac("Studio", 1, 1000, "203.0.113.5:47200");
    auto first = await(AccountNetwork::sync(board, keys, me, coding::Date{1000}));
    ASSERT_TRUE(first);
    // The list of peers leaves out the caller, so the first computer on a board gets an empty
    // Members.
    EXPECT_EQ(*first, Outcome(AccountNetwork::Members{}));
    ASSERT_TRUE(keys.key);
    // The marker holds an ID derived from the key, 16 characters long, so a computer can tell
    // whether its key matches without the key being on the board.
    EXPECT_EQ(board.storedRecords().at(std::string(AccountNetwork::markerName)), text(AccountNetwork::keyID(*keys.key)));
    EXPECT_EQ(AccountNetwork::keyID(*keys.key).size(), 16u);
    const auto ownName = AccountNetwork::recordName(me.publicKey, *keys.key);
    ASSERT_EQ(board.storedRecords().count(ownName), 1u);

    // A second computer holding the same key sees the first, and the first sees it.
    Keys other;
    // Copies the key by hand, in place of whatever brings it to a second computer.
    other.key = keys.key;
    auto second = await(AccountNetwork::sync(board, other, mac("Laptop", 2, 1010), coding::Date{1010}));
    ASSERT_TRUE(second);
    const auto& peers = std::get<AccountNetwork::Members>(*second).peers;
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].name, "Studio");
    EXPECT_EQ(peers[0].endpoint, "203.0.113.5:47200");
    // The first computer sees the second on its next sync, because a computer's record appears
    // only once that computer has synced.
    auto again = await(AccountNetwork::sync(board, keys, mac("Studio", 1, 1020, "203.0.113.5:47200"), coding::Date{1020}));
    EXPECT_EQ(std::get<AccountNetwork::Members>(*again).peers.at(0).name, "Laptop");
}

TEST(AccountNetwork, KeyAndMarkerDecideWhoWaits) {
    const auto key = PresenceSecret::random();
    {  // claimed by another key, none here
        InMemoryRendezvous board;
        ASSERT_TRUE(await(board.create(std::string(AccountNetwork::markerName), text(AccountNetwork::keyID(key)))));
        Keys keys;
        EXPECT_EQ(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})).value(), Outcome(AccountNetwork::WaitingForKey{}));
        // The one record is the marker itself: a waiting computer writes nothing.
        EXPECT_EQ(board.storedRecords().size(), 1u);
        EXPECT_EQ(keys.saves, 0);
        // A different key, and a marker that is not even UTF-8, are mismatches.
        keys.key = PresenceSecret::random();
        EXPECT_EQ(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})).value(), Outcome(AccountNetwork::KeyMismatch{}));
        // write replaces the marker, which create would refuse to do. The byte 0xff occurs in no
        // UTF-8 text, so this marker can't equal any key ID and must not break the comparison.
        ASSERT_TRUE(await(board.write({{std::string(AccountNetwork::markerName), Bytes{0xff, 0xfe}}})));
        EXPECT_EQ(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})).value(), Outcome(AccountNetwork::KeyMismatch{}));
    }
    {  // a claim lost to another computer: the new key is dropped, nothing written
        LosingBoard board;
        Keys keys;
        EXPECT_EQ(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})).value(), Outcome(AccountNetwork::WaitingForKey{}));
        EXPECT_EQ(keys.saves, 0);
        EXPECT_TRUE(board.inner.storedRecords().empty());
        keys.key = key;  // holding a key, the lost claim writes nothing either
        EXPECT_EQ(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})).value(), Outcome(AccountNetwork::WaitingForKey{}));
        EXPECT_TRUE(board.inner.storedRecords().empty());
    }
    {  // the key cannot be saved: the marker goes again and the status is reported
        InMemoryRendezvous board;
        Keys keys;
        keys.saveStatus = -25308;
        auto result = await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {}));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().keychainStatus, -25308);
        // A marker left behind would name a key that was never stored, and by the first case above
        // every computer without a key would then wait for it.
        EXPECT_TRUE(board.storedRecords().empty());
    }
}

TEST(AccountNetwork, OwnRecordIsWrittenOnChangeOrOnceADay) {
    InMemoryRendezvous board;
    Keys keys;
    keys.key = PresenceSecret::random();
    const auto name = AccountNetwork::recordName(Bytes(32, 1), *keys.key);
    ASSERT_TRUE(await(AccountNetwork::sync(board, keys, mac("A", 1, 0), {})));
    // The bytes written at time 0. Each case below compares against them to see whether sync
    // replaced the record.
    const auto written = board.storedRecords().at(name);
    struct Case {
        AccountMember me;
        bool rewritten;
    } cases[] = {
        {mac("A", 1, 86'399), false},
        {mac("A", 1, 86'400), true},
        {mac("A", 1, 10, "203.0.113.9:47200"), true},
        {mac("B", 1, 10), true},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so a rewrite in one can't reset the clock for the
        // next. The daily limit includes its end: 86,399 s leaves the record alone and 86,400 s
        // rewrites it.
        InMemoryRendezvous copy;
        ASSERT_TRUE(await(copy.write(board.storedRecords())));
        ASSERT_TRUE(await(AccountNetwork::sync(copy, keys, c.me, c.me.updated)));
        EXPECT_EQ(copy.storedRecords().at(name) != written, c.rewritten) << c.me.name << " " << c.me.updated.secondsSinceReference;
    }
    // A record sealed under an older key does not open: written again.
    InMemoryRendezvous old;
    put(old, mac("A", 1, 0), PresenceSecret::random());
    auto stale = old.storedRecords();
    // The old record's name was derived from the old key. Its bytes are moved under the current
    // name, where sync looks for its own record and finds one it can't open.
    for (auto& [n, b] : stale) ASSERT_TRUE(await(board.write({{name, b}})));
    ASSERT_TRUE(await(AccountNetwork::sync(board, keys, mac("A", 1, 5), {})));
    EXPECT_TRUE(keys.key->open<AccountMember>(board.storedRecords().at(name), AccountNetwork::memberKind));
}

TEST(AccountNetwork, MembersAreCheckedCappedAndOrdered) {
    const auto key = PresenceSecret::random();
    const double now = 10'000'000;
    std::map<std::string, Bytes> notes;
    auto add = [&](const AccountMember& m) {
        auto sealed = *AccountNetwork::seal(m, key);
        notes[sealed.first] = sealed.second;
    };
    add(mac("zeta", 3, now - 5));
    // The limit is 2,592,000 s, or 30 days of 86,400 s. The next member is one second younger and
    // is kept.
    add(mac("alpha", 4, now - 2'592'000));  // exactly the age limit: ignored
    add(mac("beta", 5, now - 2'591'999));
    // A control character in the name is enough to drop the member, as is the 31-byte public key
    // below.
    add(mac("ctl\x01", 6, now));
    auto shortKey = mac("short", 7, now);
    shortKey.publicKey.resize(31);
    add(shortKey);
    auto gone = mac("gone", 8, now);
    gone.left = true;
    add(gone);
    auto stayed = mac("stayed", 9, now);
    // An explicit false counts the same as an unset flag. Only true takes a member off the list.
    stayed.left = false;
    add(stayed);
    // Has the fill 1 that is passed to members as the reader's own key, so it is left out.
    add(mac("self", 1, now));
    {  // a record copied under another name
        auto sealed = *AccountNetwork::seal(mac("copied", 10, now), key);
        // The seal opens, but the name doesn't match the one derived from the public key inside,
        // so a copied record can't add a second entry.
        notes[std::string(40, 'c')] = sealed.second;
    }
    notes[std::string(AccountNetwork::markerName)] = text(AccountNetwork::keyID(key));
    notes["junk"] = text("not sealed");

    const auto peers = AccountNetwork::members(notes, key, Bytes(32, 1), coding::Date{now});
    std::vector<std::string> names;
    for (const auto& p : peers) names.push_back(p.name);
    // The result is sorted by member name. Notes that are no member records, such as the marker
    // and the junk, are skipped without failing the rest.
    EXPECT_EQ(names, (std::vector<std::string>{"beta", "stayed", "zeta"}));

    std::map<std::string, Bytes> many;
    // Gives 130 distinct keys (fills 20 to 149), with ages falling from 130 s to 1 s. Counting
    // from 1000 keeps every name at four digits, so order by name equals order by age.
    for (int i = 0; i < 130; ++i) {
        auto sealed = *AccountNetwork::seal(mac("m" + std::to_string(1000 + i), static_cast<std::uint8_t>(i + 20), now - 130 + i), key);
        many[sealed.first] = sealed.second;
    }
    const auto capped = AccountNetwork::members(many, key, Bytes(32, 1), coding::Date{now});
    ASSERT_EQ(capped.size(), 128u);
    EXPECT_EQ(capped.front().name, "m1002");  // the two oldest dropped
    EXPECT_EQ(capped.back().name, "m1129");
}

TEST(AccountNetwork, LeavingMarksTheRecordOnlyWithAKey) {
    InMemoryRendezvous board;
    Keys keys;
    // Without a key there is no record to mark, so leaving succeeds and writes nothing.
    ASSERT_TRUE(await(AccountNetwork::leave(board, keys, mac("A", 1, 0))));
    EXPECT_TRUE(board.storedRecords().empty());
    keys.key = PresenceSecret::random();
    ASSERT_TRUE(await(AccountNetwork::leave(board, keys, mac("A", 1, 0))));
    const auto note = board.storedRecords().at(AccountNetwork::recordName(Bytes(32, 1), *keys.key));
    EXPECT_EQ(keys.key->open<AccountMember>(note, AccountNetwork::memberKind)->left, true);
    // The record stays on the board with its flag set. Another computer (fill 9) reads it and
    // drops the member for that reason.
    EXPECT_TRUE(AccountNetwork::members(board.storedRecords(), *keys.key, Bytes(32, 9), {}).empty());
}

}  // namespace
}  // namespace qm::rendezvous
