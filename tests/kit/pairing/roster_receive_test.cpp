#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kit/pairing/device_roster.h"
#include "tests/kit/pairing/roster_fixtures.h"

namespace qm::pairing {
namespace {

using namespace qm::pairing::testing;
using Kind = Roster::Kind;
using Result = Roster::Change::Result;
using Policy = Roster::JoinPolicy;

// A roster founded by `founder` with the other devices added, and its key.
struct Held {
    Roster roster;
    std::optional<Roster::Authority> key;
};

Held rosterOf(const TestDevice& founder, const std::vector<std::pair<TestDevice, bool>>& others) {
    auto created = Roster::create(founder.key, founder.name, Kind::phone);
    Held held{std::move(created->roster), std::move(created->authority)};
    for (const auto& [device, manager] : others)
        EXPECT_EQ(held.roster.add(device.key, device.name, Kind::computer, manager, founder.key, held.key), std::nullopt);
    return held;
}

Roster::Change receive(const Roster::Offer& offer, std::optional<Roster>& into, const TestDevice& me,
                       const TestDevice& from, Policy join = Policy::never, std::set<RBytes> refusing = {},
                       std::set<RBytes> refusingLists = {}, std::optional<Roster::Rejoin> rejoin = std::nullopt) {
    return Roster::receive(offer, into, me.key, from.key, join, refusing, refusingLists, rejoin, day(1));
}

const TestDevice phone = testDevice(1, "Phone");
const TestDevice mac = testDevice(2, "Mac");
const TestDevice other = testDevice(3, "Other");
const TestDevice third = testDevice(4, "Third");

TEST(RosterReceive, SameRootMergesWithoutRemovingByOmission) {
    auto h = rosterOf(phone, {{mac, true}, {other, false}});
    std::optional<Roster> held = h.roster;
    auto change = receive(h.roster.offer(), held, mac, phone);
    EXPECT_EQ(change, Roster::Change::of(Result::unchanged));
    EXPECT_EQ(*held, h.roster);

    auto partial = h.roster.offer();
    partial.members.pop_back();
    change = receive(partial, held, mac, phone);
    EXPECT_EQ(change.result, Result::unchanged);
    EXPECT_TRUE(change.reply);
    EXPECT_EQ(*held, h.roster);

    // Newer statements under the same root are taken; the sender learns nothing new.
    std::optional<Roster> older = h.roster;
    ASSERT_EQ(h.roster.add(third.key, third.name, Kind::phone, false, phone.key, h.key), std::nullopt);
    change = receive(h.roster.offer(), older, mac, phone);
    EXPECT_EQ(change.result, Result::updated);
    EXPECT_EQ(memberNames(change.gained), std::vector<std::string>{"Third"});
    EXPECT_FALSE(change.reply);
}

TEST(RosterReceive, FollowsKeyChangesAndReportsOlderStatesAsBehind) {
    auto h = rosterOf(phone, {{mac, true}, {other, true}});
    std::optional<Roster> held = h.roster;
    const RBytes firstRoot = h.roster.root;
    ASSERT_EQ(h.roster.setManager(other.key, false, phone.key, h.key), std::nullopt);
    const RBytes middle = h.roster.root;
    ASSERT_EQ(h.roster.setManager(other.key, true, phone.key, h.key), std::nullopt);
    ASSERT_EQ(h.roster.remove(other.key, phone.key, h.key, day(1)), std::nullopt);  // a manager: a second key change
    ASSERT_EQ(h.roster.rotations.size(), 2u);

    // The base lists a device whose statement is missing: the whole offer is refused.
    auto broken = h.roster.offer();
    broken.members.erase(std::find_if(broken.members.begin(), broken.members.end(), [&](const auto& s) {
        return Roster::verifiedMember(s, broken.root)->key == phone.key;
    }));
    auto change = receive(broken, held, mac, phone);
    EXPECT_EQ(change.result, Result::unchanged);
    EXPECT_TRUE(change.reply);
    EXPECT_EQ(held->root, firstRoot);

    change = receive(h.roster.offer(), held, mac, phone);
    EXPECT_EQ(change.result, Result::updated);
    EXPECT_EQ(held->root, h.roster.root);
    EXPECT_EQ(held->rotations, h.roster.rotations);
    EXPECT_TRUE(held->retired.contains(firstRoot) && held->retired.contains(middle));
    EXPECT_EQ(memberNames(change.lost), std::vector<std::string>{"Other"});
    EXPECT_TRUE(change.notCarried.empty());  // its removal is recorded
    EXPECT_EQ(held->offer(), h.roster.offer());

    // An older state of the same roster: behind, answered with the newer one.
    std::optional<Roster> newer = held;
    change = receive(rosterOf(phone, {}).roster.offer(), newer, mac, phone);
    EXPECT_EQ(change.result, Result::foreign);
    const Roster current = *newer;
    change = receive(Roster::Offer{firstRoot, broken.base, {}, {}, {}}, newer, mac, phone);
    EXPECT_EQ(change.result, Result::behind);
    EXPECT_TRUE(change.reply);
    EXPECT_EQ(*newer, current);
}

TEST(RosterReceive, NoticesWhenItIsTakenOff) {
    auto h = rosterOf(phone, {{mac, true}, {other, false}});
    std::optional<Roster> held = h.roster;
    ASSERT_EQ(h.roster.remove(mac.key, phone.key, h.key, day(1)), std::nullopt);
    const auto change = receive(h.roster.offer(), held, mac, phone);
    EXPECT_EQ(change.result, Result::removed);
    EXPECT_FALSE(held.has_value());
    EXPECT_EQ(memberNames(change.lost), (std::vector<std::string>{"Other", "Phone"}));
    EXPECT_EQ(memberNames(change.notCarried), (std::vector<std::string>{"Other", "Phone"}));
    EXPECT_TRUE(change.removedOnPurpose);
    ASSERT_TRUE(change.leftAt.has_value());
    EXPECT_EQ(change.leftAt->root, h.roster.root);
    EXPECT_EQ(change.leftAt->removals, 1u);
}

TEST(RosterReceive, JoinsOnlyAsThePolicyAllows) {
    const auto theirs = rosterOf(phone, {{mac, false}});
    const auto offer = theirs.roster.offer();
    std::optional<Roster> none;
    EXPECT_EQ(receive(offer, none, mac, phone, Policy::never), Roster::Change::of(Result::foreign));
    EXPECT_FALSE(none);

    auto change = receive(offer, none, mac, phone, Policy::whenAlone);
    EXPECT_EQ(change.result, Result::joined);
    EXPECT_EQ(memberNames(change.gained), std::vector<std::string>{"Phone"});
    EXPECT_TRUE(change.lost.empty() && change.notCarried.empty());
    ASSERT_TRUE(none);

    // Refused devices and senders that are not members are never joined.
    for (auto policy : {Policy::whenAlone, Policy::always}) {
        std::optional<Roster> fresh;
        EXPECT_EQ(receive(offer, fresh, mac, phone, policy, {phone.key}).result, Result::foreign);
        EXPECT_EQ(receive(offer, fresh, mac, other, policy).result, Result::foreign);
    }

    // A refused lineage: only with rejoin data whose count the offered roster has reached.
    const std::set<RBytes> refused{theirs.roster.root};
    std::optional<Roster> fresh;
    EXPECT_EQ(receive(offer, fresh, mac, phone, Policy::whenAlone, {}, refused).result, Result::foreign);
    EXPECT_EQ(receive(offer, fresh, mac, phone, Policy::whenAlone, {}, refused, Roster::Rejoin{theirs.roster.root, 1}).result,
              Result::foreign);
    EXPECT_EQ(receive(offer, fresh, mac, phone, Policy::whenAlone, {}, refused, Roster::Rejoin{theirs.roster.root, 0}).result,
              Result::joined);

    // Holding a roster with a third device: alone no longer, but `always` joins and loses it.
    const auto mine = rosterOf(mac, {{third, false}, {phone, false}});
    std::optional<Roster> held = mine.roster;
    EXPECT_EQ(receive(offer, held, mac, phone, Policy::whenAlone).result, Result::foreign);
    change = receive(offer, held, mac, phone, Policy::always);
    EXPECT_EQ(change.result, Result::joined);
    EXPECT_EQ(memberNames(change.lost), std::vector<std::string>{"Third"});
    EXPECT_EQ(memberNames(change.notCarried), std::vector<std::string>{"Third"});
    // The old roster's offers now read as an older state of this one.
    EXPECT_EQ(receive(mine.roster.offer(), held, mac, phone, Policy::never).result, Result::behind);

    // A lineage shared with the held roster is no roster to join under whenAlone.
    auto fork = rosterOf(phone, {{mac, true}});
    std::optional<Roster> before = fork.roster;
    std::optional<Roster::Authority> forkKey = fork.key;
    ASSERT_EQ(fork.roster.setManager(mac.key, false, phone.key, fork.key), std::nullopt);
    Roster sibling = *before;
    ASSERT_EQ(sibling.add(third.key, third.name, Kind::phone, true, phone.key, forkKey), std::nullopt);
    ASSERT_EQ(sibling.setManager(third.key, false, phone.key, forkKey), std::nullopt);
    std::optional<Roster> macCopy = fork.roster;
    EXPECT_EQ(receive(sibling.offer(), macCopy, mac, phone, Policy::whenAlone).result, Result::foreign);
}

TEST(RosterReceive, CardsSettleOnTheSameWinnerEverywhere) {
    auto h = rosterOf(phone, {{mac, false}});
    auto a = Roster::Card::make(mac.key, "Mac", 100);
    auto b = a;
    b.wakeMAC = "00:11:22:33:44:55";
    Roster withA = h.roster, withB = h.roster;
    ASSERT_EQ(withA.setCard(a, mac.seed), std::nullopt);
    ASSERT_EQ(withB.setCard(b, mac.seed), std::nullopt);
    std::optional<Roster> x = withA, y = withB;
    receive(withB.offer(), x, phone, mac);
    receive(withA.offer(), y, phone, mac);
    EXPECT_EQ(x->cards, y->cards);
    // A card signed by the roster key instead of the device's own is refused.
    auto forged = withA.offer();
    forged.cards[0] = *Roster::signCard(b, h.key->raw());
    std::optional<Roster> z = h.roster;
    EXPECT_EQ(receive(forged, z, phone, mac).result, Result::unchanged);
    EXPECT_TRUE(z->cards.empty());
}

TEST(RosterReceive, EachSignatureIsCheckedOnce) {
    auto h = rosterOf(phone, {{mac, true}, {other, true}});
    for (std::uint32_t n = 20; n < 40; ++n)
        ASSERT_EQ(h.roster.add(testDevice(n, "").key, "D" + std::to_string(n), Kind::phone, false, phone.key, h.key),
                  std::nullopt);
    std::optional<Roster> outsider;  // a device on no roster: adopting reads every statement
    ASSERT_EQ(h.roster.setManager(other.key, false, phone.key, h.key), std::nullopt);
    const auto offer = h.roster.offer();
    const std::uint64_t signatures = 1 + offer.members.size() + offer.cards.size() + offer.rotations.size();
    const std::uint64_t before = Roster::signatureChecks();
    EXPECT_EQ(receive(offer, outsider, mac, phone, Policy::always).result, Result::joined);
    EXPECT_LE(Roster::signatureChecks() - before, signatures);
}

// Three replicas apply random operations between random exchanges; once they have talked enough
// they hold the same roster, and every operation that failed changed nothing.
TEST(RosterReceive, ThreeReplicasConverge) {
    const std::vector<TestDevice> replicas{testDevice(1, "Phone"), testDevice(2, "Mac"), testDevice(3, "Laptop")};
    std::vector<TestDevice> pool;
    for (std::uint32_t n = 50; n < 62; ++n) pool.push_back(testDevice(n, "Device " + std::to_string(n)));

    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        auto founded = rosterOf(replicas[0], {{replicas[1], true}, {replicas[2], true}});
        std::vector<std::optional<Roster>> rosters(3, founded.roster);
        std::vector<std::optional<Roster::Authority>> keys(3, founded.key);

        auto exchange = [&](std::size_t from, std::size_t to) {
            if (!rosters[from] || !rosters[to]) return;
            Roster::receive(rosters[from]->offer(), rosters[to], replicas[to].key, replicas[from].key, Policy::never, {},
                            {}, std::nullopt, day(1));
            // The key travels to managers as deviceListKey does.
            if (rosters[to] && keys[from] && rosters[to]->acceptsKey(rawOf(*keys[from]), replicas[to].key))
                keys[to] = keys[from];
        };

        for (int step = 0; step < 40; ++step) {
            const std::size_t r = pick(3);
            if (!rosters[r]) continue;
            if (pick(3) == 0) {
                exchange(pick(3), r);
                continue;
            }
            Roster& roster = *rosters[r];
            const Roster before = roster;
            const auto keyBefore = keys[r] ? rawOf(*keys[r]) : RBytes{};
            const TestDevice& device = pool[pick(pool.size())];
            const RBytes& by = replicas[r].key;
            // Only the phone changes keys, so that no two replicas fork the roster: the others
            // leave out what would move it to a new key.
            const auto entry = roster.entries.find(device.key);
            const bool tombstone = entry != roster.entries.end() && entry->second.member.removed;
            const bool mayChangeKey = r == 0;
            std::optional<Roster::Failure> failure;
            switch (pick(5)) {
                case 0:
                case 1:
                    if (mayChangeKey || !tombstone)
                        failure = roster.add(device.key, device.name + (pick(2) ? "!" : ""), Kind::phone, false, by, keys[r]);
                    break;
                case 2: failure = roster.setManager(device.key, true, by, keys[r]); break;
                case 3:
                    if (mayChangeKey || !roster.isManager(device.key)) failure = roster.remove(device.key, by, keys[r], day(1));
                    break;
                default:
                    if (mayChangeKey) failure = roster.setManager(replicas[2].key, pick(2) == 0, by, keys[r]);
                    else if (roster.isMember(by))
                        failure = roster.setCard(Roster::Card::make(by, replicas[r].name, 100.0 + step), replicas[r].seed);
            }
            if (failure) {
                EXPECT_EQ(roster, before) << "seed " << seed << " step " << step;
                EXPECT_EQ(keys[r] ? rawOf(*keys[r]) : RBytes{}, keyBefore);
            }
        }
        // Gossip in random order until a whole round changes nothing.
        for (int round = 0; round < 20; ++round) {
            const auto snapshot = rosters;
            std::vector<std::pair<std::size_t, std::size_t>> pairs;
            for (std::size_t a = 0; a < 3; ++a)
                for (std::size_t b = 0; b < 3; ++b)
                    if (a != b) pairs.emplace_back(a, b);
            std::shuffle(pairs.begin(), pairs.end(), random);
            for (const auto& [a, b] : pairs) exchange(a, b);
            if (rosters == snapshot) break;
        }
        for (std::size_t r = 1; r < 3; ++r) {
            ASSERT_EQ(rosters[r].has_value(), rosters[0].has_value()) << "seed " << seed;
            if (!rosters[0]) continue;
            EXPECT_EQ(rosters[r]->offer(), rosters[0]->offer()) << "seed " << seed;
            EXPECT_EQ(rosters[r]->members(), rosters[0]->members()) << "seed " << seed;
        }
    }
}

}  // namespace
}  // namespace qm::pairing
