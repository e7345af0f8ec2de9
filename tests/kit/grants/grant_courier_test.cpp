// The courier over the real grant book: conversations between linked Macs, granting and
// withdrawing, and the views the host server reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>

#include "kit/grants/grant_courier.h"
#include "tests/kit/grants/grants_fixtures.h"

namespace qm::grants {
namespace {

using test::at;
using test::Device;
using Json = nlohmann::json;

// A Mac: its device key, its network key and its courier.
struct Mac {
    Device device;
    GrantCourier courier;
    explicit Mac(std::uint8_t fill, std::string name, GrantBook::CoreCall core = GrantBook::realCore())
        : device(fill), courier(std::nullopt, device.key, std::move(name), at(), core) {}
    const Bytes& net() const { return device.networkKey; }
    Bytes seed() const { return device.seedBytes(); }
};

// One conversation as the grant exchange runs it: sealed letters both ways while the caller has
// something to say. Returns the number of letters the caller sent.
int converse(Mac& caller, Mac& callee, coding::Date now, int most = 20) {
    int sent = 0;
    do {
        Letter out = caller.courier.letter(callee.net(), now);
        auto sealed = sealLetter(out, callee.net(), caller.seed());
        EXPECT_TRUE(sealed);
        EXPECT_LE(sealed->size(), LetterLimits::maxSealedBytes);
        auto opened = openLetter(*sealed, callee.net(), now);
        EXPECT_TRUE(opened);
        EXPECT_LE(out.encoded()->size(), LetterLimits::letterBudget);
        ++sent;
        auto answer = callee.courier.receive(*opened, caller.net(), now);
        if (!answer) break;
        auto back = openLetter(*sealLetter(*answer, caller.net(), callee.seed()), caller.net(), now);
        EXPECT_TRUE(back);
        caller.courier.settle(*back, callee.net(), now);
    } while (caller.courier.hasNews(callee.net()) && sent < most);
    return sent;
}

void link(std::vector<Mac*> macs, coding::Date now) {
    std::set<Bytes> all;
    for (Mac* m : macs) all.insert(m->net());
    for (Mac* m : macs) {
        std::set<Bytes> others = all;
        others.erase(m->net());
        m->courier.setPeers(others, others, now);
        m->courier.refresh(now);
    }
}

Invitation phoneInvitation(const Device& phone, Targets targets = Targets::all(),
                           std::optional<coding::Date> expires = std::nullopt) {
    Invitation inv;
    inv.subject = Subject{"Phone", phone.key, phone.networkKey};
    inv.targets = std::move(targets);
    inv.permissions = wire::DevicePermissions(true, true, true, true, false, true, true);
    inv.expires = expires;
    return inv;
}

std::set<std::string> held(const GrantCourier& c) {
    auto texts = c.book().grants();
    return {texts.begin(), texts.end()};
}

TEST(GrantCourierRounds, LinkedMacsConvergeOnTheGreaterNetworkAndHoldEachOthersGrants) {
    Mac a(1, "Alpha"), b(2, "Bravo"), c(3, "Charlie");
    const Device phone(9);
    // Two Macs each found a network of their own before they were linked.
    ASSERT_TRUE(a.courier.invite(phoneInvitation(phone), a.seed(), at()));
    ASSERT_TRUE(b.courier.invite(phoneInvitation(phone), b.seed(), at()));
    const Bytes greater = std::max(*a.courier.book().network(), *b.courier.book().network());
    Mac& smaller = *a.courier.book().network() == greater ? b : a;
    Mac& larger = &smaller == &a ? b : a;

    link({&a, &b}, at(1));
    converse(a, b, at(2));
    EXPECT_EQ(a.courier.book().network(), greater);
    EXPECT_EQ(b.courier.book().network(), greater);
    EXPECT_TRUE(smaller.courier.switchedNetwork());
    EXPECT_FALSE(larger.courier.switchedNetwork());
    EXPECT_TRUE(smaller.courier.ownerGrants().empty() && smaller.courier.declined().empty());

    for (int round = 0; round < 3; ++round) {
        link({&a, &b}, at(10 + round));
        converse(a, b, at(10 + round));
        for (Mac* m : {&a, &b}) ASSERT_TRUE(m->courier.keepLinkedMacsOwners(m->seed(), at(10 + round)));
    }
    converse(a, b, at(20));
    EXPECT_EQ(held(a.courier), held(b.courier));
    EXPECT_TRUE(a.courier.inTouch() && b.courier.inTouch());
    EXPECT_EQ(a.courier.ownerComputers().size(), 2u);  // each Mac's owner grant for the other
    EXPECT_FALSE(a.courier.hasNews(b.net()));

    // A third Mac joins the link; within a few rounds all three hold the same book.
    ASSERT_TRUE(c.courier.invite(phoneInvitation(phone), c.seed(), at(30)));
    for (int round = 0; round < 4; ++round) {
        const coding::Date now = at(40 + round);
        link({&a, &b, &c}, now);
        converse(a, b, now);
        converse(b, c, now);
        converse(c, a, now);
        for (Mac* m : {&a, &b, &c}) ASSERT_TRUE(m->courier.keepLinkedMacsOwners(m->seed(), now));
    }
    for (Mac* m : {&a, &b, &c}) {
        link({&a, &b, &c}, at(50));
        EXPECT_EQ(m->courier.book().network(), a.courier.book().network());
        EXPECT_EQ(held(m->courier), held(a.courier));
        EXPECT_EQ(m->courier.ownerComputers().size(), 3u) << m->courier.name;  // one per Mac
        EXPECT_TRUE(m->courier.suspended().empty());
    }
}

TEST(GrantCourierRounds, LargeTokensTravelWithinTheBudgetOverSeveralLetters) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    link({&a, &b}, at());
    a.courier.foundIfNoneExists(at());
    ASSERT_TRUE(a.courier.invite(phoneInvitation(Device(9)), a.seed(), at()));
    converse(a, b, at(1));  // b joins a's network
    std::vector<Bytes> targets;
    for (int i = 0; i < 64; ++i) targets.push_back(Device(static_cast<std::uint8_t>(100 + i)).key);
    Invitation big = phoneInvitation(Device(10), Targets::only(targets));
    big.subject.name = std::string(256, 'n');
    for (int i = 0; i < 32; ++i) big.ports.push_back("tcp:" + std::to_string(10000 + i) + "-" + std::to_string(20000 + i));
    std::size_t total = 0;
    for (int i = 0; i < 64; ++i) {
        big.subject.deviceKey = Device(static_cast<std::uint8_t>(200 + i % 50)).key;
        auto issued = a.courier.invite(big, a.seed(), at(2));
        ASSERT_TRUE(issued) << issued.error().message;
        total += issued->text.size();
    }
    ASSERT_GT(total, LetterLimits::maxLetterBytes);  // more than one letter can carry
    int letters = 0;
    for (int round = 0; round < 4 && held(a.courier) != held(b.courier); ++round) letters += converse(a, b, at(3 + round));
    EXPECT_EQ(held(a.courier), held(b.courier));
    EXPECT_LE(letters, 8);
}

TEST(GrantCourierRounds, FirstLettersRefusalsAndCards) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    link({&a, &b}, at());
    ASSERT_TRUE(a.courier.invite(phoneInvitation(Device(9)), a.seed(), at()));
    // Nothing is offered before the peer said what it holds.
    EXPECT_TRUE(a.courier.letter(b.net(), at()).texts.empty());
    EXPECT_TRUE(a.courier.hasNews(b.net()));

    // An unlinked Mac's network never makes this one join.
    Mac stranger(3, "Stranger");
    stranger.courier.foundIfNoneExists(at());
    ASSERT_TRUE(stranger.courier.invite(phoneInvitation(Device(8)), stranger.seed(), at()));
    b.courier.setPeers({a.net(), stranger.net()}, {a.net()}, at());
    ASSERT_TRUE(b.courier.receive(stranger.courier.letter(b.net(), at()), stranger.net(), at()));
    EXPECT_FALSE(b.courier.book().network());
    ASSERT_TRUE(b.courier.card(stranger.device.key));

    // A card's `seen` keeps its day, moves after one, and its own key or a wrong key size is no letter.
    b.courier.receive(stranger.courier.letter(b.net(), at(100)), stranger.net(), at(100));
    EXPECT_EQ(b.courier.card(stranger.device.key)->seen, at());
    b.courier.receive(stranger.courier.letter(b.net(), at(86400)), stranger.net(), at(86400));
    EXPECT_EQ(b.courier.card(stranger.device.key)->seen, at(86400));
    EXPECT_FALSE(b.courier.receive(b.courier.letter(a.net(), at()), a.net(), at()));
    EXPECT_FALSE(b.courier.receive(stranger.courier.letter(b.net(), at()), Bytes(31, 1), at()));

    // Refusals a peer reports: lasting codes are recorded, others ignored.
    Letter fromA = a.courier.letter(b.net(), at());
    const auto parcels = a.courier.book().parcels();
    ASSERT_FALSE(parcels.empty());
    Letter reply = b.courier.letter(a.net(), at());
    reply.refused[receipt(parcels[0].text)] = "expired";
    for (int i = 0; i < 69; ++i) reply.refused["r" + std::to_string(i)] = i < 2 ? "removed" : "otherNetwork";
    a.courier.settle(reply, b.net(), at());
    EXPECT_EQ(a.courier.refusal(parcels[0].text, b.device.key), "expired");
    EXPECT_FALSE(a.courier.refusal(parcels[0].text, a.device.key));
    // Refused for good: never offered to that peer again.
    EXPECT_TRUE(std::none_of(a.courier.letter(b.net(), at()).texts.begin(), a.courier.letter(b.net(), at()).texts.end(),
                             [&](const std::string& t) { return t == parcels[0].text; }));
    (void)fromA;
}

TEST(GrantCourierRounds, OwedRefusalsTravelInTheNextLetter) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    link({&a, &b}, at());
    converse(a, b, at());
    ASSERT_FALSE(a.courier.hasNews(b.net()));
    for (int i = 0; i < 20; ++i) a.courier.meshCandidates.push_back("10.77.0." + std::to_string(i + 1) + ":47020");
    EXPECT_EQ(a.courier.letter(b.net(), at()).meshCandidates.size(), 8u);

    // An answer carrying a text this Mac cannot take: the refusal is owed to the peer and goes in
    // the next letter, after which nothing is owed.
    Letter reply = b.courier.letter(a.net(), at(1));
    reply.texts = {"qmg1.bogus"};
    a.courier.settle(reply, b.net(), at(1));
    EXPECT_TRUE(a.courier.hasNews(b.net()));
    Letter next = a.courier.letter(b.net(), at(2));
    ASSERT_EQ(next.refused.count(receipt("qmg1.bogus")), 1u);
    auto answer = b.courier.receive(next, a.net(), at(2));
    ASSERT_TRUE(answer);
    a.courier.settle(*answer, b.net(), at(2));
    EXPECT_FALSE(a.courier.hasNews(b.net()));
    EXPECT_TRUE(a.courier.letter(b.net(), at(3)).refused.empty());

    // A text refused under a code that does not last is offered again.
    ASSERT_TRUE(a.courier.invite(phoneInvitation(Device(9)), a.seed(), at(4)));
    const std::string text = a.courier.book().grants().back();
    Letter notNow = b.courier.letter(a.net(), at(4));
    notNow.refused[receipt(text)] = "notAnOwner";
    a.courier.settle(notNow, b.net(), at(4));
    const auto texts = a.courier.letter(b.net(), at(4)).texts;
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end());
}

TEST(GrantCourierRounds, TheCardTableIsBounded) {
    Mac me(1, "Alpha");
    std::set<Bytes> peers;
    std::vector<Mac> senders;
    senders.reserve(129);
    for (int i = 0; i < 129; ++i) {
        senders.emplace_back(static_cast<std::uint8_t>(i + 2), "Mac " + std::to_string(i));
        senders.back().device.networkKey = Bytes(32, 0);
        senders.back().device.networkKey[0] = static_cast<std::uint8_t>(i);
        senders.back().device.networkKey[1] = 0xEE;
        peers.insert(senders.back().net());
    }
    me.courier.setPeers(peers, {}, at());
    for (int i = 0; i < 128; ++i)
        ASSERT_TRUE(me.courier.receive(senders[i].courier.letter(me.net(), at()), senders[i].net(), at()));
    EXPECT_FALSE(me.courier.receive(senders[128].courier.letter(me.net(), at()), senders[128].net(), at()));
    EXPECT_TRUE(me.courier.receive(senders[5].courier.letter(me.net(), at(1)), senders[5].net(), at(1)));
    EXPECT_EQ(me.courier.cards().size(), 128u);
}

// Between the courier and the real core, can take the grant identifiers out of every answer.
struct IdStripper {
    static inline bool strip = false;
    static inline Json lastRequest;
    static std::int64_t call(const char* request, const std::uint8_t* key, char* buffer, std::size_t size) {
        lastRequest = Json::parse(request);
        std::vector<char> real(1 << 22);
        auto n = GrantBook::realCore()(request, key, real.data(), real.size());
        if (n <= 0) return n;
        Json answer = Json::parse(std::string(real.data(), static_cast<std::size_t>(n)));
        if (strip && answer.contains("parcels"))
            for (auto& p : answer["parcels"]) p.erase("id");
        const std::string text = answer.dump();
        if (text.size() + 1 > size) return ~static_cast<std::int64_t>(text.size());
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<std::int64_t>(text.size());
    }
};

TEST(GrantCourierGranting, InvitePresentCancelDecline) {
    IdStripper::strip = false;
    Mac mac(1, "Alpha", &IdStripper::call);
    const Device phone(9), tablet(10);
    auto invited = mac.courier.invite(phoneInvitation(phone, Targets::all(), at(7200)), mac.seed(), at());
    ASSERT_TRUE(invited);
    EXPECT_TRUE(mac.courier.book().network());  // founded on the way
    EXPECT_EQ(invited->id.size(), 32u);
    EXPECT_EQ(invited->text.rfind("qmg1.", 0), 0u);

    // A grant is taken only from its own subject; a removal is no grant.
    Mac other(2, "Bravo");
    other.courier.setPeers({mac.net()}, {mac.net()}, at());
    mac.courier.setPeers({other.net()}, {other.net()}, at());
    converse(mac, other, at(1));
    ASSERT_EQ(other.courier.book().network(), mac.courier.book().network());
    auto second = mac.courier.invite(phoneInvitation(phone, Targets::all(), at(3600)), mac.seed(), at(2));
    ASSERT_TRUE(second);
    const std::string before = other.courier.book().state();
    EXPECT_FALSE(other.courier.present(second->text, tablet.key, at(2)));
    EXPECT_EQ(other.courier.book().state(), before);
    EXPECT_TRUE(other.courier.present(second->text, phone.key, at(2)));

    // Withdrawing: unknown ids are skipped; a device with grants until two dates goes until the later.
    auto removed = mac.courier.cancelGrants({std::string(32, 'f'), second->id}, mac.seed(), at(3));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->size(), 1u);
    EXPECT_EQ(IdStripper::lastRequest["until"], 1767225600 + 3600);
    EXPECT_FALSE(other.courier.present(removed->front(), phone.key, at(3)));  // a removal is no grant
    EXPECT_FALSE(other.courier.present("qmg1.garbage", phone.key, at(3)));
    ASSERT_TRUE(mac.courier.invite(phoneInvitation(phone, Targets::all(), at(9000)), mac.seed(), at(4)));
    auto device = mac.courier.cancelDevice(phone.key, mac.seed(), at(5));
    ASSERT_TRUE(device && *device);
    EXPECT_EQ(IdStripper::lastRequest["until"], 1767225600 + 9000);
    ASSERT_TRUE(mac.courier.invite(phoneInvitation(tablet), mac.seed(), at(6)));
    ASSERT_TRUE(mac.courier.invite(phoneInvitation(tablet, Targets::all(), at(100)), mac.seed(), at(6)));
    ASSERT_TRUE(mac.courier.cancelDevice(tablet.key, mac.seed(), at(7)));
    EXPECT_FALSE(IdStripper::lastRequest.contains("until"));
    const std::size_t requests = mac.courier.book().removals().size();
    auto none = mac.courier.cancelDevice(Device(11).key, mac.seed(), at(8));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(mac.courier.book().removals().size(), requests);

    // Declining every grant of an access takes it out of the views.
    const Device guest(12);
    auto g = mac.courier.invite(phoneInvitation(guest), mac.seed(), at(9));
    ASSERT_TRUE(g);
    auto listed = [&] {
        auto acc = mac.courier.access();
        return std::any_of(acc.begin(), acc.end(), [&](const Access& x) { return x.subject.deviceKey == guest.key; });
    };
    EXPECT_TRUE(listed());
    mac.courier.decline({g->id});
    EXPECT_FALSE(listed());
    const auto devices = mac.courier.deviceAccess();
    EXPECT_TRUE(std::none_of(devices.begin(), devices.end(), [&](const Access& x) { return x.subject.deviceKey == guest.key; }));
    mac.courier.pruneDeclined();
    EXPECT_EQ(mac.courier.declined().size(), 1u);  // still behind an access entry of the book
    ASSERT_TRUE(mac.courier.cancelGrants({g->id}, mac.seed(), at(9)));
    mac.courier.pruneDeclined();
    EXPECT_TRUE(mac.courier.declined().empty());

    // A grant that comes back without an identifier is refused rather than kept as "".
    IdStripper::strip = true;
    auto blank = mac.courier.invite(phoneInvitation(Device(13)), mac.seed(), at(10));
    IdStripper::strip = false;
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().code, "malformed");
}

TEST(GrantCourierGranting, FoundingAndOwnerGrants) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    link({&a, &b}, at());
    EXPECT_FALSE(a.courier.foundIfNoneExists(at()));  // b has not written yet
    converse(b, a, at(1));
    converse(a, b, at(1));
    EXPECT_TRUE(a.courier.foundIfNoneExists(at(2)));
    EXPECT_FALSE(a.courier.foundIfNoneExists(at(2)));
    converse(a, b, at(3));
    ASSERT_EQ(b.courier.book().network(), a.courier.book().network());

    auto count = a.courier.keepLinkedMacsOwners(a.seed(), at(4));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    EXPECT_EQ(*a.courier.keepLinkedMacsOwners(a.seed(), at(4)), 0);

    // b comes back under a new network key: the old owner grant goes and a new one is issued.
    Bytes oldNet = b.net();
    b.device.networkKey = Bytes(32, 0x55);
    a.courier.setPeers({b.net()}, {b.net()}, at(5));
    b.courier.setPeers({a.net()}, {a.net()}, at(5));
    converse(b, a, at(5));
    EXPECT_EQ(*a.courier.keepLinkedMacsOwners(a.seed(), at(6)), 2);

    // Unlinked: its owner grant is withdrawn.
    a.courier.setPeers({b.net()}, {}, at(7));
    converse(b, a, at(7));
    EXPECT_EQ(*a.courier.keepLinkedMacsOwners(a.seed(), at(8)), 1);
    EXPECT_TRUE(a.courier.ownerGrants().empty());
    (void)oldNet;
}

TEST(GrantCourierViews, GuestsCannotPassForOwnedMacs) {
    Mac a(1, "Alpha"), b(2, "Studio"), guest(3, "Studio");
    const Device phone(9);
    link({&a, &b}, at());
    converse(b, a, at());
    a.courier.foundIfNoneExists(at());
    converse(a, b, at(1));
    ASSERT_TRUE(a.courier.keepLinkedMacsOwners(a.seed(), at(2)));
    ASSERT_TRUE(a.courier.invite(phoneInvitation(phone), a.seed(), at(2)));
    converse(a, b, at(3));

    // A member of the network that is neither linked nor an owner writes a letter claiming to
    // accept this Mac, under a name like an owned Mac's.
    a.courier.setPeers({b.net(), guest.net()}, {b.net()}, at(4));
    Letter claim = guest.courier.letter(a.net(), at(4));
    claim.accepts = true;
    ASSERT_TRUE(a.courier.receive(claim, guest.net(), at(4)));
    ASSERT_TRUE(a.courier.card(guest.device.key));

    auto targets = a.courier.inviteTargets();
    EXPECT_TRUE(std::none_of(targets.begin(), targets.end(), [&](const Card& c) { return c.deviceKey == guest.device.key; }));
    auto macs = a.courier.grantedMacs(phone.key, channel::InviteReach::all());
    ASSERT_EQ(macs.size(), 1u);
    EXPECT_EQ(macs[0].hostKey, b.device.key);
    EXPECT_EQ(macs[0].ready, std::optional<bool>(true));
    EXPECT_EQ(macs[0].grants->size(), 1u);
    // Listed by key, a Mac without a card is left out.
    auto byKey = a.courier.grantedMacs(phone.key, channel::InviteReach::only({Device(40).key, b.device.key}));
    ASSERT_EQ(byKey.size(), 1u);
}

TEST(GrantCourierViews, SuspendedHoldsAndGuests) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    const Device phone(9);
    link({&a, &b}, at());
    converse(b, a, at());
    a.courier.foundIfNoneExists(at());
    converse(a, b, at(1));
    ASSERT_TRUE(b.courier.invite(phoneInvitation(phone, Targets::only({a.device.key, b.device.key}), at(500)), b.seed(), at(2)));
    converse(b, a, at(3));
    // Restarted, a has not heard from b: what b granted is held back until a letter confirms the network.
    GrantCourier restarted(a.courier.saved(), a.device.key, "Alpha", at(4));
    restarted.setPeers({b.net()}, {b.net()}, at(4));
    EXPECT_EQ(restarted.suspended(), std::set<Bytes>{phone.key});
    EXPECT_FALSE(restarted.holds(restarted.book().grants().front(), b.device.key));
    restarted.receive(b.courier.letter(a.net(), at(5)), b.net(), at(5));
    EXPECT_TRUE(restarted.suspended().empty());
    EXPECT_TRUE(restarted.holds(restarted.book().grants().front(), b.device.key));
    EXPECT_FALSE(restarted.holds(restarted.book().grants().front(), Device(77).key));  // no card: holds nothing

    ASSERT_TRUE(b.courier.invite(phoneInvitation(phone, Targets::all(), at(900)), b.seed(), at(6)));
    converse(b, a, at(7));
    auto guests = a.courier.guests(a.net());
    ASSERT_EQ(guests.size(), 1u);
    EXPECT_EQ(guests[0].deviceKey, phone.key);
    EXPECT_FALSE(guests[0].reach);  // one grant reaches every Mac
    EXPECT_EQ(guests[0].expires, at(900));
    EXPECT_FALSE(guests[0].helperOnly);
}

TEST(GrantCourierViews, GuestsMergeTheirGrants) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    const Device phone(9), helper(10);
    link({&a, &b}, at());
    converse(b, a, at());
    a.courier.foundIfNoneExists(at());
    converse(a, b, at(1));
    converse(b, a, at(1));
    auto issue = [&](const Device& d, Targets t, std::optional<coding::Date> expires) {
        ASSERT_TRUE(a.courier.invite(phoneInvitation(d, std::move(t), expires), a.seed(), at(2)));
    };
    issue(phone, Targets::only({a.device.key, b.device.key}), at(500));
    issue(helper, Targets::only({b.device.key}), at(700));
    auto guests = a.courier.guests(a.net());
    ASSERT_EQ(guests.size(), 2u);
    const auto& p = guests[0].deviceKey == phone.key ? guests[0] : guests[1];
    const auto& h = guests[0].deviceKey == phone.key ? guests[1] : guests[0];
    EXPECT_EQ(p.reach, (std::vector<Bytes>{a.net(), b.net()}));
    EXPECT_FALSE(p.helperOnly);
    EXPECT_TRUE(h.helperOnly);  // reaches only the other Mac
    EXPECT_EQ(h.reach, std::vector<Bytes>{b.net()});

    issue(phone, Targets::all(), at(900));
    auto merged = a.courier.guests(a.net());
    const auto& m = merged[0].deviceKey == phone.key ? merged[0] : merged[1];
    EXPECT_FALSE(m.reach);
    EXPECT_EQ(m.expires, at(900));
    issue(phone, Targets::all(), std::nullopt);
    merged = a.courier.guests(a.net());
    EXPECT_FALSE((merged[0].deviceKey == phone.key ? merged[0] : merged[1]).expires);
    EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(),
                               [](const auto& x, const auto& y) { return x.deviceKey < y.deviceKey; }));
}

TEST(GrantCourierState, SavedFormAndPeers) {
    Mac a(1, "Alpha"), b(2, "Bravo");
    link({&a, &b}, at());
    converse(b, a, at());
    a.courier.foundIfNoneExists(at());
    converse(a, b, at(1));
    ASSERT_TRUE(a.courier.keepLinkedMacsOwners(a.seed(), at(2)));
    const GrantCourier::Saved saved = a.courier.saved();
    ASSERT_TRUE(saved.ownerGrants);
    ASSERT_TRUE(saved.linked);
    auto json = coding::encode(saved);
    ASSERT_TRUE(json);
    auto back = coding::decode<GrantCourier::Saved>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, saved);
    GrantCourier reopened(*back, a.device.key, "Alpha", at(3));
    EXPECT_EQ(reopened.saved(), saved);

    // Creation drops a card with a 33-byte network key and owner-grant keys that are not hex.
    GrantCourier::Saved odd = saved;
    Card bad = odd.cards.front();
    bad.networkKey.push_back(0);
    odd.cards.push_back(bad);
    (*odd.ownerGrants)["xyz"] = "g";
    (*odd.ownerGrants)[GrantBook::hexPairs(Bytes(32, 0xAB)).replace(0, 2, "AB")] = "upper";
    GrantCourier fromOdd(odd, a.device.key, "Alpha", at(3));
    EXPECT_EQ(fromOdd.cards().size(), saved.cards.size());
    EXPECT_EQ(fromOdd.ownerGrants().count(Bytes(32, 0xAB)), 1u);
    EXPECT_EQ(fromOdd.ownerGrants().size(), saved.ownerGrants->size() + 1);

    // Without owner grants the key is left out; `linked` is always written.
    GrantCourier empty(std::nullopt, a.device.key, "Alpha", at());
    auto emptyJson = Json::parse(test::asText(*coding::encode(empty.saved())));
    EXPECT_FALSE(emptyJson.contains("ownerGrants"));
    EXPECT_TRUE(emptyJson.contains("linked"));

    // Linking a Mac that has a card starts it afresh; a linked key that is no member stays unlinked.
    a.courier.setPeers({b.net()}, {}, at(4));
    EXPECT_TRUE(a.courier.cards().empty());
    a.courier.setPeers({b.net()}, {Bytes(32, 0x99)}, at(4));
    EXPECT_TRUE(a.courier.linked().empty());
}

}  // namespace
}  // namespace qm::grants
