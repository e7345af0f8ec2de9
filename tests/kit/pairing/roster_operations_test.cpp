/*
 * Runs the roster's local changes, merges and offers with repeatable device keys and checks the
 * state they leave. The roster tests found a roster, pass its signing key by reference into the
 * changes, and then compare root, entries, revisions, removal notes and base counts. A plain
 * change signs a statement under the current root, while demoting a manager or passing a bound
 * replaces the root and the caller's key together. Steps within a test build on each other, so
 * their order matters, but tests share no state. The last test covers name cleaning, whose result
 * must be a name that a member may carry.
 */
#include <gtest/gtest.h>

#include "kit/pairing/device_roster.h"
#include "kit/pairing/roster_names.h"
#include "tests/kit/pairing/roster_fixtures.h"

namespace qm::pairing {
namespace {

using namespace qm::pairing::testing;
using Failure = Roster::Failure;
using Kind = Roster::Kind;

// A roster together with the private signing key for its root. The key is optional because the
// roster's operations take it by reference, cope with an empty one, and overwrite it when they
// move to a new root.
struct Founded {
    Roster roster;
    std::optional<Roster::Authority> authority;
};

Founded found(const TestDevice& founder, Kind kind = Kind::phone) {
    auto created = Roster::create(founder.key, founder.name, kind);
    EXPECT_TRUE(created.has_value());
    return {std::move(created->roster), std::move(created->authority)};
}

// Runs a change that must fail and checks that it left roster and authority as they were.
template <class Op>
void expectRefused(Founded& f, Failure expected, Op op) {
    // The copies must be taken before op runs, because op works on the same f by reference.
    // f.authority must hold a key here, so a test for a missing or foreign key passes a separate
    // variable to the operation instead of changing f.
    const Roster before = f.roster;
    const RBytes keyBefore = rawOf(*f.authority);
    EXPECT_EQ(op(), std::optional<Failure>(expected));
    EXPECT_EQ(f.roster, before);
    EXPECT_EQ(rawOf(*f.authority), keyBefore);
}

TEST(RosterOperations, CreateFoundsARosterWithItsFounderAsOnlyManager) {
    // The device key is good in both calls, so the refusal is due to the name: one is 129 bytes
    // long, the other contains an emoji.
    EXPECT_EQ(Roster::create(testDevice(1, "").key, std::string(129, 'a'), Kind::phone).error(), Failure::invalid);
    EXPECT_EQ(Roster::create(testDevice(1, "").key, "Phone \xF0\x9F\x93\xB1", Kind::phone).error(), Failure::invalid);

    const auto phone = testDevice(1, "Phone");
    auto f = found(phone);
    ASSERT_EQ(f.roster.members().size(), 1u);
    const auto founder = f.roster.members()[0];
    EXPECT_EQ(founder.key, phone.key);
    EXPECT_TRUE(founder.manager);
    EXPECT_EQ(founder.revision, 1u);
    EXPECT_EQ(f.roster.baseInfo.keys, std::vector<RBytes>{phone.key});
    EXPECT_TRUE(f.roster.rotations.empty() && f.roster.retired.empty() && f.roster.cards.empty() &&
                f.roster.removals.empty());
    // The root is the public half of the signing key, which is why a key change elsewhere in these
    // tests shows up as a new root.
    EXPECT_EQ(f.roster.root, RBytes(f.authority->publicKey().begin(), f.authority->publicKey().end()));
    // What it stated verifies as any receiver checks it.
    const auto offer = f.roster.offer();
    ASSERT_TRUE(Roster::verifiedContent(offer).has_value());
}

TEST(RosterOperations, AddStatesDevicesUpToTheMemberLimit) {
    const auto phone = testDevice(1, "Phone");
    auto f = found(phone);
    const auto other = found(testDevice(2, "Elsewhere"));
    // This is a genuine roster key, but its public half is not the root of f. Naming the phone, a
    // real manager, as the acting device does not make up for that.
    std::optional<Roster::Authority> foreignKey = other.authority;
    expectRefused(f, Failure::notManager, [&] { return f.roster.add(testDevice(3, "").key, "Mac", Kind::computer, false, phone.key, foreignKey); });
    std::optional<Roster::Authority> none;
    expectRefused(f, Failure::notManager, [&] { return f.roster.add(testDevice(3, "").key, "Mac", Kind::computer, false, phone.key, none); });
    // A leading space is refused, not trimmed, and a key of 31 bytes is one short of an Ed25519
    // public key.
    expectRefused(f, Failure::invalid, [&] { return f.roster.add(testDevice(3, "").key, " Mac", Kind::computer, false, phone.key, f.authority); });
    expectRefused(f, Failure::invalid, [&] { return f.roster.add(RBytes(31, 7), "Mac", Kind::computer, false, phone.key, f.authority); });

    // Devices 2 to 64 are 63 additions beside the founder, which makes exactly 64 members.
    for (std::uint32_t n = 2; n <= 64; ++n)
        ASSERT_EQ(f.roster.add(testDevice(n, "").key, "Device " + std::to_string(n), Kind::computer, false, phone.key,
                               f.authority),
                  std::nullopt);
    EXPECT_EQ(f.roster.members().size(), 64u);
    expectRefused(f, Failure::full, [&] { return f.roster.add(testDevice(65, "").key, "One too many", Kind::phone, false, phone.key, f.authority); });
    // Re-stating one of the 64 is not growth.
    const RBytes root = f.roster.root;
    EXPECT_EQ(f.roster.add(testDevice(9, "").key, "Renamed", Kind::computer, false, phone.key, f.authority), std::nullopt);
    EXPECT_EQ(f.roster.member(testDevice(9, "").key)->revision, 2u);
    EXPECT_EQ(f.roster.root, root);
}

TEST(RosterOperations, UnchangedMemberSignsNothingAndChangesRaiseTheRevision) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, "Caf\u00e9", Kind::computer, false, phone.key, f.authority), std::nullopt);
    // Taken after the add, so the comparisons below also cover the Mac's entry and its revision,
    // which a new statement would raise.
    const Roster before = f.roster;
    // The same name written decomposed is the same name.
    EXPECT_EQ(f.roster.add(mac.key, "Cafe\u0301", Kind::computer, false, phone.key, f.authority), std::nullopt);
    EXPECT_EQ(f.roster, before);
    // The Mac was added as a non-manager, so this asks for the standing it already has. That
    // counts as success, not as an error.
    EXPECT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);
    EXPECT_EQ(f.roster, before);

    // Promotion raises the revision from 1 to 2 under the same root, unlike demotion, which
    // replaces the key that the former manager may still hold.
    EXPECT_EQ(f.roster.setManager(mac.key, true, phone.key, f.authority), std::nullopt);
    EXPECT_EQ(f.roster.member(mac.key)->revision, 2u);
    EXPECT_TRUE(f.roster.isManager(mac.key));
    EXPECT_EQ(f.roster.root, before.root);
}

TEST(RosterOperations, DemotingAManagerMovesTheRosterToANewKey) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    const auto ipad = testDevice(3, "Tablet");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(ipad.key, ipad.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    // Leaves a tombstone and a note, so that the demotion below has something to fold into the
    // base.
    ASSERT_EQ(f.roster.remove(ipad.key, phone.key, f.authority, day(1)), std::nullopt);
    ASSERT_EQ(f.roster.removals.size(), 1u);

    // The phone and the Mac are both managers here, so the self check answers. The same call gets
    // another failure once the Mac is demoted.
    expectRefused(f, Failure::isSelf, [&] { return f.roster.setManager(phone.key, false, phone.key, f.authority); });
    const RBytes oldRoot = f.roster.root;
    const RBytes oldKey = rawOf(*f.authority);
    // The demotion overwrites f.authority with the new key. The raw bytes saved above are what
    // lets the test rebuild the old one later.
    ASSERT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);
    EXPECT_NE(f.roster.root, oldRoot);
    EXPECT_NE(rawOf(*f.authority), oldKey);
    EXPECT_TRUE(f.roster.accepts(f.authority));
    ASSERT_EQ(f.roster.rotations.size(), 1u);
    EXPECT_EQ(f.roster.rotations[0].from, oldRoot);
    EXPECT_TRUE(f.roster.retired.contains(oldRoot));
    // The remaining members are stated afresh under the new root, so their revisions start at 1
    // again. A revision says something only together with its root.
    for (const auto& m : f.roster.members()) EXPECT_EQ(m.revision, 1u);
    EXPECT_TRUE(f.roster.removals.empty());
    EXPECT_FALSE(f.roster.entries.contains(ipad.key));  // the tombstone folded into the base
    EXPECT_EQ(f.roster.removalCount(ipad.key), 1u);
    ASSERT_TRUE(Roster::verifiedContent(f.roster.offer()).has_value());

    // The only manager: lastManager comes before isSelf.
    expectRefused(f, Failure::lastManager, [&] { return f.roster.setManager(phone.key, false, phone.key, f.authority); });
    // Not a member, or a tombstone: unknownDevice with the key, notManager without it.
    expectRefused(f, Failure::unknownDevice, [&] { return f.roster.setManager(ipad.key, true, phone.key, f.authority); });
    // The bytes still form a usable key, but its public half is now a retired root and not the
    // current one.
    std::optional<Roster::Authority> stale = Roster::Authority::fromRaw(oldKey);
    expectRefused(f, Failure::notManager, [&] { return f.roster.setManager(ipad.key, true, phone.key, stale); });
}

TEST(RosterOperations, RemovalLeavesATombstoneOrChangesTheKey) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    const auto guest = testDevice(3, "Guest");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(guest.key, guest.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    // Gives the removal a card to drop. It is signed with the guest's own seed, since a card is
    // refused from another signer.
    ASSERT_EQ(f.roster.setCard(Roster::Card::make(guest.key, guest.name, 1.7e9), guest.seed), std::nullopt);

    const RBytes root = f.roster.root;
    ASSERT_EQ(f.roster.remove(guest.key, phone.key, f.authority, day(3)), std::nullopt);
    EXPECT_EQ(f.roster.root, root);
    // Removing a non-manager is a statement like any other: the entry stays, marked as removed,
    // and its revision goes from 1 for the add to 2.
    EXPECT_TRUE(f.roster.entries.at(guest.key).member.removed);
    EXPECT_EQ(f.roster.entries.at(guest.key).member.revision, 2u);
    EXPECT_FALSE(f.roster.card(guest.key).has_value());
    ASSERT_EQ(f.roster.removals.size(), 1u);
    // The note carries the device's removal count, 1 for a first removal. A merge can hold this
    // number against the count in a received base to see whether that base already knows of the
    // removal.
    EXPECT_EQ(f.roster.removals[0].number, 1u);
    EXPECT_EQ(f.roster.removals[0].at, day(3));
    EXPECT_EQ(f.roster.removalCount(guest.key), 1u);
    EXPECT_TRUE(f.roster.wasTakenOff(guest.key));
    expectRefused(f, Failure::unknownDevice, [&] { return f.roster.remove(guest.key, phone.key, f.authority, day(3)); });
    // The Mac is still a manager at this point, so the refusal is for removing oneself and not for
    // removing the last manager.
    expectRefused(f, Failure::isSelf, [&] { return f.roster.remove(phone.key, phone.key, f.authority, day(3)); });

    // Adding a tombstone again goes through a key change; its count moves into the base.
    ASSERT_EQ(f.roster.add(guest.key, guest.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    EXPECT_NE(f.roster.root, root);
    EXPECT_EQ(f.roster.member(guest.key)->revision, 1u);
    // Coming back does not clear the history: a device can be a member and have past removals at
    // the same time.
    EXPECT_EQ(f.roster.removalCount(guest.key), 1u);

    // A manager's removal changes the key: counted in the base, no note.
    const RBytes before = f.roster.root;
    ASSERT_EQ(f.roster.remove(mac.key, phone.key, f.authority, day(4)), std::nullopt);
    EXPECT_NE(f.roster.root, before);
    EXPECT_EQ(f.roster.removalCount(mac.key), 1u);
    EXPECT_TRUE(f.roster.removals.empty());

    // The last manager while a non-manager remains; then the last member by itself.
    ASSERT_EQ(f.roster.remove(guest.key, phone.key, f.authority, day(5)), std::nullopt);
    // A second roster is needed for the refusal, because here a guest would be left without a
    // manager. In f the phone is by then the sole member, so it may leave and the roster ends up
    // empty.
    auto lone = found(testDevice(7, "Alone"));
    ASSERT_EQ(lone.roster.add(guest.key, guest.name, Kind::phone, false, testDevice(7, "").key, lone.authority), std::nullopt);
    expectRefused(lone, Failure::lastManager, [&] { return lone.roster.remove(testDevice(7, "").key, testDevice(7, "").key, lone.authority, day(1)); });
    EXPECT_EQ(f.roster.remove(phone.key, phone.key, f.authority, day(6)), std::nullopt);
    EXPECT_TRUE(f.roster.members().empty());
}

TEST(RosterOperations, ThirtyTwoTombstonesFoldIntoTheBaseAtTheNextRemoval) {
    const auto phone = testDevice(1, "Phone");
    auto f = found(phone);
    // Adds 33 devices, 10 to 42. The next loop removes 32 of them and keeps device 42 for the
    // removal that goes past the bound.
    for (std::uint32_t n = 10; n < 43; ++n)
        ASSERT_EQ(f.roster.add(testDevice(n, "").key, "D" + std::to_string(n), Kind::phone, false, phone.key, f.authority),
                  std::nullopt);
    for (std::uint32_t n = 10; n < 42; ++n)
        ASSERT_EQ(f.roster.remove(testDevice(n, "").key, phone.key, f.authority, day(1)), std::nullopt);
    const RBytes root = f.roster.root;
    // All 32 notes are still there, which shows that no fold has happened up to this point.
    EXPECT_EQ(f.roster.removals.size(), 32u);
    ASSERT_EQ(f.roster.remove(testDevice(42, "").key, phone.key, f.authority, day(1)), std::nullopt);
    EXPECT_NE(f.roster.root, root);
    // Only the founder's entry is left. The 33 removals, including the one that set off the fold,
    // are now counts in the base.
    EXPECT_EQ(f.roster.entries.size(), 1u);
    EXPECT_EQ(f.roster.baseInfo.removed.size(), 33u);
    for (std::uint32_t n = 10; n < 43; ++n) EXPECT_EQ(f.roster.removalCount(testDevice(n, "").key), 1u);
}

TEST(RosterOperations, NinetySixEntriesMakeTheNextNewDeviceChangeTheKey) {
    // Tombstones past 32 come only from merging two copies that each removed devices.
    const auto phone = testDevice(1, "Phone");
    auto f = found(phone);
    for (std::uint32_t n = 100; n < 140; ++n)
        ASSERT_EQ(f.roster.add(testDevice(n, "").key, "T", Kind::phone, false, phone.key, f.authority), std::nullopt);
    // Both copies keep the same root and key, so each can sign removals on its own and the results
    // can still be merged.
    Roster other = f.roster;
    std::optional<Roster::Authority> otherKey = f.authority;
    // f removes 100 to 119 and the copy removes 120 to 139. That is 20 tombstones on each side,
    // below the 32 that would lead to a key change and give the copies different roots.
    for (std::uint32_t n = 100; n < 120; ++n) {
        ASSERT_EQ(f.roster.remove(testDevice(n, "").key, phone.key, f.authority, day(1)), std::nullopt);
        ASSERT_EQ(other.remove(testDevice(n + 20, "").key, phone.key, otherKey, day(1)), std::nullopt);
    }
    std::optional<Roster> merged = f.roster;
    Roster::receive(other.offer(), merged, phone.key, phone.key, Roster::JoinPolicy::never, {}, {}, std::nullopt, day(1));
    f.roster = *merged;
    // The founder plus 40 tombstones, with no live device besides the founder.
    ASSERT_EQ(f.roster.entries.size(), 41u);
    // From 41 entries to 96 takes 55 live devices. That makes 56 members, still below 64, so the
    // next add meets the bound on entries and not Failure::full.
    for (std::uint32_t n = 200; f.roster.entries.size() < Roster::entriesLimit; ++n)
        ASSERT_EQ(f.roster.add(testDevice(n, "").key, "Live", Kind::phone, false, phone.key, f.authority), std::nullopt);
    const RBytes root = f.roster.root;
    ASSERT_EQ(f.roster.add(testDevice(999, "").key, "New", Kind::phone, false, phone.key, f.authority), std::nullopt);
    EXPECT_NE(f.roster.root, root);
    // Equal sizes mean that no tombstone survived the key change.
    EXPECT_EQ(f.roster.entries.size(), f.roster.members().size());
    // Device 139 was removed in the other copy only, so its count shows that merged removals are
    // folded in too.
    EXPECT_EQ(f.roster.removalCount(testDevice(139, "").key), 1u);
}

TEST(RosterOperations, OnePastEachBoundGoesThroughAKeyChangeOrIsCut) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, false, phone.key, f.authority), std::nullopt);

    // A member at the last revision: its next statement restarts every revision under a new key.
    Roster::Member last = *f.roster.member(mac.key);
    last.revision = Roster::revisionLimit;
    // The entry is replaced by hand to reach the bound without raising the revision step by step.
    // The signed statement includes the root, so it must be made with the current root and its
    // key.
    f.roster.entries.at(mac.key) = {last, *Roster::signStatement({f.roster.root, last}, *f.authority)};
    RBytes root = f.roster.root;
    ASSERT_EQ(f.roster.add(mac.key, "Renamed Mac", Kind::computer, false, phone.key, f.authority), std::nullopt);
    EXPECT_NE(f.roster.root, root);
    EXPECT_EQ(f.roster.member(mac.key)->revision, 1u);
    Roster::Member over = last;
    over.revision = Roster::revisionLimit + 1;
    EXPECT_FALSE(over.isValid());

    // 65 key changes keep the last 64, oldest dropped.
    std::vector<RBytes> roots{f.roster.root};
    // Only the demotion in each round moves the key. The rename above already made one rotation,
    // so the loop brings the total to 66, and keeping 64 drops the rename's rotation and the one
    // from roots[0] to roots[1]. The list therefore begins at roots[1] and ends at roots[65].
    for (int i = 0; i < 65; ++i) {
        ASSERT_EQ(f.roster.setManager(mac.key, true, phone.key, f.authority), std::nullopt);
        ASSERT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);
        roots.push_back(f.roster.root);
    }
    ASSERT_EQ(f.roster.rotations.size(), Roster::maxRotations);
    EXPECT_EQ(f.roster.rotations.front().from, roots[1]);
    EXPECT_EQ(f.roster.rotations.back().to, roots.back());

    // `retired` keeps the newest 4,096 keys.
    f.roster.retired.clear();
    // Fills the emptied set exactly to its limit in a known order. The demotion below then retires
    // one more root, and the key inserted first, device 5000, has to make room.
    for (std::uint32_t n = 0; n < Roster::retiredLimit; ++n) f.roster.retired.insert(testDevice(5000 + n, "").key);
    root = f.roster.root;
    ASSERT_EQ(f.roster.setManager(mac.key, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);
    EXPECT_EQ(f.roster.retired.size(), Roster::retiredLimit);
    EXPECT_TRUE(f.roster.retired.contains(root));
    EXPECT_FALSE(f.roster.retired.contains(testDevice(5000, "").key));

    // More than 256 removal counts: those of devices that are no members go first, oldest first.
    for (std::uint32_t n = 0; n < 256; ++n) f.roster.baseInfo.removed.push_back({testDevice(9000 + n, "").key, 1});
    // The Mac is a member, so its count must survive although the list is too long. The 256
    // strangers and the Mac make 257, and `gone` makes 258, two over the limit. Devices 9000 and
    // 9001 are dropped and 9002 is the oldest stranger kept.
    f.roster.baseInfo.removed.push_back({mac.key, 2});
    const auto gone = testDevice(77, "Gone");
    ASSERT_EQ(f.roster.add(gone.key, gone.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.remove(gone.key, phone.key, f.authority, day(1)), std::nullopt);
    // The promotion is there only so that the next line has a manager to demote, which is what
    // changes the key.
    ASSERT_EQ(f.roster.setManager(mac.key, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);  // folds `gone` in
    EXPECT_EQ(f.roster.baseInfo.removed.size(), Roster::removalCountsLimit);
    EXPECT_EQ(f.roster.removalCount(mac.key), 2u);
    EXPECT_EQ(f.roster.removalCount(gone.key), 1u);
    EXPECT_EQ(f.roster.removalCount(testDevice(9000, "").key), 0u);
    EXPECT_EQ(f.roster.removalCount(testDevice(9001, "").key), 0u);
    EXPECT_EQ(f.roster.removalCount(testDevice(9002, "").key), 1u);
}

TEST(RosterOperations, ReapplyingRemovalsTakesBackWhatAMergeBroughtBack) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    const auto tablet = testDevice(3, "Tablet");
    const auto extra = testDevice(4, "Extra");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(tablet.key, tablet.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(extra.key, extra.name, Kind::phone, true, phone.key, f.authority), std::nullopt);
    // The Mac's copy, with the key, before the phone removes the tablet.
    Roster macCopy = f.roster;
    // A separate copy of the key is needed because the two sides part: the Mac's demotion of
    // `extra` overwrites macKey, while f.authority stays on the old root.
    std::optional<Roster::Authority> macKey = f.authority;
    ASSERT_EQ(f.roster.remove(tablet.key, phone.key, f.authority, day(10)), std::nullopt);
    // Meanwhile the Mac demotes `extra`: a key change that still lists the tablet.
    ASSERT_EQ(macCopy.setManager(extra.key, false, mac.key, macKey), std::nullopt);

    std::optional<Roster> held = f.roster;
    const auto change = Roster::receive(macCopy.offer(), held, phone.key, mac.key, Roster::JoinPolicy::never, {}, {},
                                        std::nullopt, day(10.5));
    ASSERT_EQ(change.result, Roster::Change::Result::updated);
    // The Mac's new base was made without knowledge of the removal, so taking it over lists the
    // tablet as a member again.
    ASSERT_TRUE(held->isMember(tablet.key));
    ASSERT_EQ(held->removals.size(), 1u);  // kept: the new base records fewer removals than the note

    // The phone takes the Mac's key (as deviceListKey would bring it) and removes the tablet again.
    Roster expired = *held;
    std::optional<Roster::Authority> key = macKey;
    // The age runs from the note's own date: day 10 to day 40.1 is 30.1 days. The note is dropped
    // and the tablet stays a member.
    EXPECT_TRUE(expired.reapplyRemovals(phone.key, key, day(40.1)).empty());  // the note is past 30 days
    EXPECT_TRUE(expired.removals.empty());
    EXPECT_TRUE(expired.isMember(tablet.key));

    // The result lists the devices removed again. This needs the Mac's key, since the received
    // roster has the root that the Mac's demotion created.
    EXPECT_EQ(held->reapplyRemovals(phone.key, key, day(11)), std::vector<RBytes>{tablet.key});
    EXPECT_FALSE(held->isMember(tablet.key));
    ASSERT_EQ(held->removals.size(), 1u);
    // The note keeps day 10 and does not take day 11, so removing the device again does not extend
    // the 30 days.
    EXPECT_EQ(held->removals[0].at, day(10));

    // Never `by` itself, and nothing for a wrong key (the pruning stands).
    Roster self = *held;
    // This note is fresh and names a current member, so only the rule about the acting device
    // keeps the phone from being removed.
    self.removals.push_back({phone.key, day(11), 1});
    EXPECT_TRUE(self.reapplyRemovals(phone.key, key, day(11)).empty());
    std::optional<Roster::Authority> wrong = found(testDevice(9, "X")).authority;
    Roster pruned = *held;
    EXPECT_TRUE(pruned.reapplyRemovals(phone.key, wrong, day(45)).empty());
    EXPECT_TRUE(pruned.removals.empty());
}

TEST(RosterOperations, CardsAreTheOwnersAndOnlyMove) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, false, phone.key, f.authority), std::nullopt);
    auto card = Roster::Card::make(mac.key, "Mac", 1'700'000'000.5);
    // The time is given in seconds and kept in whole milliseconds: 1,700,000,000.5 becomes
    // 1,700,000,000,500.
    EXPECT_EQ(card.updated, 1'700'000'000'500u);
    EXPECT_EQ(f.roster.setCard(card, phone.seed), std::optional(Failure::invalid));  // not the signer's card
    EXPECT_EQ(f.roster.setCard(Roster::Card::make(testDevice(5, "").key, "X", 1), testDevice(5, "").seed),
              std::optional(Failure::invalid));  // not a member
    ASSERT_EQ(f.roster.setCard(card, mac.seed), std::nullopt);
    const Roster before = f.roster;
    auto later = card;
    later.updated += 5;
    EXPECT_EQ(f.roster.setCard(later, mac.seed), std::nullopt);
    EXPECT_EQ(f.roster, before);  // only `updated` differs: nothing to publish
    auto older = card;
    older.wakeMAC = "aa:bb:cc:dd:ee:ff";
    older.updated -= 1;
    ASSERT_EQ(f.roster.setCard(older, mac.seed), std::nullopt);
    // A clock that runs behind cannot move a card back. The request carries a time ending in 499
    // against a stored 500, and since its content is new, it is kept with 501.
    EXPECT_EQ(f.roster.card(mac.key)->updated, card.updated + 1);
    ASSERT_TRUE(Roster::verifiedCard(f.roster.cards.at(mac.key).signedStatement).has_value());
}

TEST(RosterOperations, MembersSortByFoldedNameThenKeyText) {
    // Three devices, two of whose names differ only in case.
    const auto bob = testDevice(11, "Bob"), a1 = testDevice(12, "alice"), a2 = testDevice(13, "Alice");
    auto f = found(bob);
    ASSERT_EQ(f.roster.add(a1.key, a1.name, Kind::phone, false, bob.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(a2.key, a2.name, Kind::phone, false, bob.key, f.authority), std::nullopt);
    const auto members = f.roster.members();
    ASSERT_EQ(members.size(), 3u);
    // Plain byte order would put "Bob" between "Alice" and "alice". Folding case first places both
    // of them ahead of him.
    EXPECT_EQ(members[2].name, "Bob");
    // The folded names are equal, so the key text decides, and the order does not depend on which
    // device was added first.
    EXPECT_LT(urlSafeBase64(members[0].key), urlSafeBase64(members[1].key));
}

TEST(RosterOperations, OffersVouchesAndKeys) {
    const auto phone = testDevice(1, "Phone");
    const auto mac = testDevice(2, "Mac");
    const auto gone = testDevice(3, "Gone");
    auto f = found(phone);
    ASSERT_EQ(f.roster.add(mac.key, mac.name, Kind::computer, true, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.add(gone.key, gone.name, Kind::phone, false, phone.key, f.authority), std::nullopt);
    ASSERT_EQ(f.roster.setCard(Roster::Card::make(mac.key, mac.name, 5), mac.seed), std::nullopt);
    // Taken while `gone` is still a member, to be held against the offer made after its removal.
    const auto oldOffer = f.roster.offer();
    ASSERT_EQ(f.roster.remove(gone.key, phone.key, f.authority, day(1)), std::nullopt);

    const auto offer = f.roster.offer();
    EXPECT_EQ(offer.members.size(), 3u);  // the tombstone travels
    EXPECT_TRUE(std::is_sorted(offer.members.begin(), offer.members.end(),
                               [](const auto& a, const auto& b) { return a.payload < b.payload; }));
    auto farewell = f.roster.farewell();
    EXPECT_TRUE(farewell.cards.empty());
    // Once the cards are put back the two are equal, so the cards are the only thing a farewell
    // leaves out.
    farewell.cards = offer.cards;
    EXPECT_EQ(farewell, offer);

    EXPECT_TRUE(f.roster.vouches(offer, mac.key));
    EXPECT_FALSE(f.roster.vouches(offer, gone.key));  // only stated as removed
    // Vouching goes by what the given offer states and not by present membership: the older offer
    // still vouches for `gone` after its removal.
    EXPECT_TRUE(f.roster.vouches(oldOffer, gone.key));
    ASSERT_EQ(f.roster.setManager(mac.key, false, phone.key, f.authority), std::nullopt);
    EXPECT_TRUE(f.roster.vouches(offer, mac.key));  // from a retired root
    EXPECT_FALSE(found(testDevice(8, "Other")).roster.vouches(offer, mac.key));
    auto statementOf = [&](const RBytes& key) {
        // The key sits inside the signed payload, so each statement is verified to read it. Both
        // results are dereferenced, so the statements must verify and the key must be in the
        // offer.
        return *std::find_if(offer.members.begin(), offer.members.end(),
                             [&](const auto& s) { return Roster::verifiedMember(s, offer.root)->key == key; });
    };
    auto late = offer;
    // Copies of one statement count towards the reading limit like any others. With 512 of them in
    // front, the Mac's is number 513, and erasing one moves it to 512, where it is read.
    late.members.assign(512, statementOf(phone.key));
    late.members.push_back(statementOf(mac.key));
    EXPECT_FALSE(f.roster.vouches(late, mac.key));  // the 513th statement is never read
    late.members.erase(late.members.begin());
    EXPECT_TRUE(f.roster.vouches(late, mac.key));

    // Two things must hold: the raw key belongs to the current root, and the named device is a
    // manager now.
    EXPECT_TRUE(f.roster.acceptsKey(rawOf(*f.authority), phone.key));
    EXPECT_FALSE(f.roster.acceptsKey(rawOf(*f.authority), mac.key));  // not a manager any more
    RBytes short31 = rawOf(*f.authority);
    short31.pop_back();
    EXPECT_FALSE(f.roster.acceptsKey(short31, phone.key));
}

TEST(RosterNames, CleaningKeepsWhatTheRosterTakes) {
    struct Row {
        std::string in, out;
        bool changed;
    };
    const std::vector<Row> rows{
        {"Studio Mac", "Studio Mac", false},
        {"Anna\xE2\x80\x99s Mac \xF0\x9F\x8D\x8E", "Anna\xE2\x80\x99s Mac", true},  // an emoji, then the space it leaves
        {"\xF0\x9F\x8D\x8E", "Computer", true},
        {"  Mac\tmini\n", "Macmini", true},
        {"Bad \xFF byte", "Bad  byte", true},
        {std::string(127, 'a') + "\xC3\xA9", std::string(127, 'a'), true},  // never splits a character
    };
    // Characters are dropped and not replaced, so the tab joins "Mac" and "mini", and a bad byte
    // leaves the spaces on both sides of it. In the last row 127 letters and a two-byte character
    // make 129 bytes, and the whole character goes, which leaves 127. When nothing remains, the
    // name becomes "Computer".
    for (const auto& row : rows) {
        const auto cleaned = cleanedRosterName(row.in);
        EXPECT_EQ(cleaned.name, row.out) << row.in;
        EXPECT_EQ(cleaned.changed, row.changed) << row.in;
        // A reason is given exactly when the name was changed.
        EXPECT_EQ(cleaned.why.empty(), !row.changed) << row.in;
        // Whatever the input was, the cleaned name must pass the roster's own check on members, or
        // adding the device would be refused.
        EXPECT_TRUE((Roster::Member{testDevice(1, "").key, cleaned.name, Kind::computer, true, 1, false}.isValid()));
    }
}

}  // namespace
}  // namespace qm::pairing
