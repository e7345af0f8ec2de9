// The host's device list against the phone's, each the other's independent peer: messages go
// from one to the other exactly as the session would carry them.
#include <gtest/gtest.h>

#include "constants/pairing_labels.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/pairing/phone_device_list.h"
#include "kit/wire/wire_message.h"
#include "tests/kit/pairing/roster_fixtures.h"

namespace qm::pairing {
namespace host_device_list_test {

using namespace qm::pairing::testing;
using channel::TrustedPeer;
using Result = Roster::Change::Result;

const TestDevice mac = testDevice(1, "Studio Mac");
const TestDevice phone = testDevice(2, "Phone");
const TestDevice phone2 = testDevice(3, "Second Phone");
const TestDevice laptop = testDevice(4, "Laptop");
const coding::Date now = day(100);

TrustedPeer ownPeer(const TestDevice& d) {
    TrustedPeer peer(d.key, d.name, now);
    peer.ownDevice = true;
    return peer;
}

std::string documentOf(const HostPairingState& state) {
    const auto bytes = coding::encode(state);
    return std::string(bytes->begin(), bytes->end());
}

// A Mac and a phone that talk through their messages.
struct Pair {
    HostPairingState host;
    PhoneDeviceList phoneList;
    std::set<RBytes> revoked;

    Pair() {
        host.peers = {ownPeer(phone)};
        phoneList.declare(mac.key, true);
    }

    std::vector<Roster::Change> toPhone(const TestDevice& device = phone) {
        std::vector<Roster::Change> changes;
        for (const auto& message : host.deviceListMessages(device.key, now)) {
            if (const auto* list = message.as<wire::msg::DeviceList>())
                changes.push_back(phoneList.receive(list->offer, mac.key, mac.name, device.key, device.name, now));
            else if (const auto* key = message.as<wire::msg::DeviceListKey>())
                phoneList.receiveKey(key->key, mac.key, device.key, now);
        }
        return changes;
    }

    std::vector<HostPairingState::DeviceListUpdate> toHost() {
        std::vector<HostPairingState::DeviceListUpdate> updates;
        for (const auto& message : phoneList.messages(mac.key)) {
            if (const auto* list = message.as<wire::msg::DeviceList>()) {
                if (auto u = host.receiveDeviceList(list->offer, phone.key, mac.key, true, revoked, now)) updates.push_back(*u);
            } else if (const auto* key = message.as<wire::msg::DeviceListKey>()) {
                if (auto u = host.receiveDeviceListKey(key->key, phone.key, mac.key, revoked, now)) updates.push_back(*u);
            }
        }
        return updates;
    }

    void expectSameRoster() {
        ASSERT_EQ(host.deviceList.has_value(), phoneList.roster.has_value());
        if (!host.deviceList) return;
        EXPECT_EQ(host.deviceList->offer(), phoneList.roster->offer());
        EXPECT_EQ(host.deviceList->members(), phoneList.roster->members());
    }
};

TEST(HostDeviceList, EnlistFoundsTheRosterAndThePhoneJoinsIt) {
    Pair p;
    // Refusals found nothing.
    EXPECT_FALSE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, false, now));
    EXPECT_FALSE(p.host.enlistOwnDevice(mac.key, mac.key, mac.name, true, now));
    HostPairingState expiring = p.host;
    expiring.peers[0].accessExpires = day(101);
    EXPECT_FALSE(expiring.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    EXPECT_FALSE(p.host.deviceList);

    ASSERT_TRUE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    EXPECT_FALSE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    EXPECT_TRUE(p.host.managesDeviceList());
    const auto messages = p.host.deviceListMessages(phone.key, now);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].is<wire::msg::DeviceList>());
    ASSERT_TRUE(messages[1].is<wire::msg::DeviceListKey>());
    const auto key = Roster::Authority::fromRaw(messages[1].as<wire::msg::DeviceListKey>()->key);
    EXPECT_EQ(RBytes(key->publicKey().begin(), key->publicKey().end()), p.host.deviceList->root);

    const auto changes = p.toPhone();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].result, Result::joined);
    EXPECT_TRUE(p.phoneList.manages());
    EXPECT_EQ(p.phoneList.computers().size(), 1u);
    p.expectSameRoster();
    // Nothing new for the Mac: its answer changes nothing and asks for no reply.
    const auto updates = p.toHost();
    ASSERT_FALSE(updates.empty());
    EXPECT_FALSE(updates[0].listChanged);
    EXPECT_FALSE(updates[0].change.reply);
}

TEST(HostDeviceList, RoundTripsKeepBothSidesOnTheSameRoster) {
    Pair p;
    ASSERT_TRUE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    p.toPhone();

    // The phone adds a laptop; the Mac takes it and admits no computer as a peer.
    ASSERT_EQ(p.phoneList.addMac(laptop.key, laptop.name, true, phone.key, phone.name), std::nullopt);
    auto updates = p.toHost();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates[0].change.result, Result::updated);
    EXPECT_TRUE(updates[0].admitted.empty());
    p.expectSameRoster();

    // The Mac enlists a second own phone; the first phone learns of it.
    p.host.peers.push_back(ownPeer(phone2));
    ASSERT_TRUE(p.host.enlistOwnDevice(phone2.key, mac.key, mac.name, true, now));
    auto changes = p.toPhone();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(memberNames(changes[0].gained), std::vector<std::string>{"Second Phone"});
    p.expectSameRoster();

    // Removing it by hand on the Mac removes it everywhere.
    const auto removal = p.host.removeByHand(phone2.key, mac.key, now);
    EXPECT_TRUE(removal.everywhere);
    changes = p.toPhone();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(memberNames(changes[0].lost), std::vector<std::string>{"Second Phone"});
    EXPECT_TRUE(changes[0].notCarried.empty());
    p.expectSameRoster();

    // A key change on the phone (demoting the laptop) reaches the Mac with the new key.
    const RBytes oldRoot = p.phoneList.roster->root;
    ASSERT_EQ(p.phoneList.setManager(laptop.key, false, phone.key), std::nullopt);
    updates = p.toHost();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].change.result, Result::updated);
    EXPECT_TRUE(p.host.managesDeviceList());
    EXPECT_TRUE(p.host.deviceList->retired.contains(oldRoot));
    p.expectSameRoster();

    // A phone that was never on the roster rebuilds its lineage walking back from the new root.
    PhoneDeviceList fresh;
    fresh.declare(mac.key, true);
    p.host.peers.push_back(ownPeer(phone2));
    ASSERT_TRUE(p.host.enlistOwnDevice(phone2.key, mac.key, mac.name, true, now));
    for (const auto& message : p.host.deviceListMessages(phone2.key, now)) {
        if (const auto* list = message.as<wire::msg::DeviceList>()) {
            EXPECT_EQ(fresh.receive(list->offer, mac.key, mac.name, phone2.key, phone2.name, now).result, Result::joined);
        }
    }
    ASSERT_TRUE(fresh.roster);
    EXPECT_TRUE(fresh.roster->retired.contains(oldRoot));
    EXPECT_EQ(fresh.roster->rotations, p.host.deviceList->rotations);
    p.toPhone();

    // The Mac withdraws the first phone's right: the phone follows and drops its stale key.
    ASSERT_TRUE(p.host.setDeviceListManager(phone.key, false, mac.key));
    EXPECT_FALSE(p.host.setDeviceListManager(phone.key, false, mac.key));
    EXPECT_FALSE(p.host.setDeviceListManager(mac.key, false, mac.key));
    p.toPhone();
    EXPECT_FALSE(p.phoneList.manages());
    EXPECT_FALSE(p.phoneList.key.has_value());
    p.expectSameRoster();

    // The phone leaves: the Mac's offers no longer reach it.
    const RBytes lastRoot = p.phoneList.roster->root;
    p.phoneList.leave();
    EXPECT_TRUE(p.phoneList.left.contains(lastRoot));
    EXPECT_TRUE(p.phoneList.messages(mac.key).empty());
    changes = p.toPhone();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0].result, Result::foreign);
    EXPECT_FALSE(p.phoneList.invitation);
    EXPECT_FALSE(p.phoneList.roster);
}

TEST(HostDeviceList, BadOffersLeaveTheStateByteForByte) {
    Pair p;
    p.host.peers.push_back(ownPeer(phone2));  // not alone with the phone: no foreign roster is joined
    ASSERT_TRUE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    ASSERT_TRUE(p.host.enlistOwnDevice(phone2.key, mac.key, mac.name, true, now));
    p.toPhone();
    const std::string before = documentOf(p.host);
    auto statementIndex = [](const Roster::Offer& offer, const RBytes& key) {
        for (std::size_t i = 0; i < offer.members.size(); ++i)
            if (Roster::verifiedMember(offer.members[i], offer.root)->key == key) return i;
        return offer.members.size();
    };

    std::vector<Roster::Offer> bad;
    // Under the same key, the laptop's statement is the offer's only news.
    ASSERT_EQ(p.phoneList.addMac(laptop.key, laptop.name, false, phone.key, phone.name), std::nullopt);
    const auto good = p.phoneList.roster->offer();
    const std::size_t laptopAt = statementIndex(good, laptop.key);
    bad.push_back(good);
    bad.back().members[laptopAt].signature[17] ^= 0x01;
    // The same statement signed with the phone's own key: the phone holds a key, but not this one.
    bad.push_back(good);
    {
        auto& statement = bad.back().members[laptopAt];
        RBytes message(constants::roster_entry_context.begin(), constants::roster_entry_context.end());
        message.insert(message.end(), statement.payload.begin(), statement.payload.end());
        const auto sig = crypto::ed25519_sign(phone.seed.bytes(), message);
        statement.signature.assign(sig.begin(), sig.end());
    }
    // After a key change every signature counts: base, key change and each listed member.
    PhoneDeviceList moved = p.phoneList;
    ASSERT_EQ(moved.setManager(laptop.key, true, phone.key), std::nullopt);
    ASSERT_EQ(moved.setManager(laptop.key, false, phone.key), std::nullopt);
    const auto next = moved.roster->offer();
    bad.push_back(next);
    bad.back().base.signature[63] ^= 0x80;
    bad.push_back(next);
    bad.back().rotations.back().signature[0] ^= 0x01;
    for (std::size_t i = 0; i < next.members.size(); ++i) {
        bad.push_back(next);
        bad.back().members[i].signature[40] ^= 0x04;
    }
    for (const auto& offer : bad) {
        HostPairingState state = p.host;
        const auto update = state.receiveDeviceList(offer, phone.key, mac.key, true, {}, now);
        ASSERT_TRUE(update);
        EXPECT_FALSE(update->listChanged);
        EXPECT_EQ(documentOf(state), before);
    }

    // The real offer goes through; an older state then reads as behind and asks for a reply.
    const auto stale = p.host.deviceList->offer();
    ASSERT_TRUE(p.host.receiveDeviceList(next, phone.key, mac.key, true, {}, now)->listChanged);
    const std::string after = documentOf(p.host);
    auto staleFromPhone = p.host.receiveDeviceList(stale, phone.key, mac.key, true, {}, now);
    ASSERT_TRUE(staleFromPhone);
    EXPECT_EQ(staleFromPhone->change.result, Result::behind);
    EXPECT_TRUE(staleFromPhone->change.reply);
    EXPECT_EQ(documentOf(p.host), after);
    EXPECT_EQ(p.host.deviceListMessages(phone.key, now)[0].as<wire::msg::DeviceList>()->offer, p.host.deviceList->offer());

    // Offers from strangers and from this Mac itself are not read at all.
    EXPECT_FALSE(p.host.receiveDeviceList(good, laptop.key, mac.key, true, {}, now));
    EXPECT_FALSE(p.host.receiveDeviceList(good, mac.key, mac.key, true, {}, now));
}

TEST(HostDeviceList, ReceivedRostersAdmitAndDropPeers) {
    // The phone founds its own roster with this Mac and a second phone; the Mac joins it.
    Pair p;
    ASSERT_EQ(p.phoneList.addMac(mac.key, mac.name, false, phone.key, phone.name), std::nullopt);
    std::optional<Roster::Authority> key = Roster::Authority::fromRaw(p.phoneList.key->view());
    ASSERT_EQ(p.phoneList.roster->add(phone2.key, phone2.name, Roster::Kind::phone, false, phone.key, key), std::nullopt);
    p.host.peers[0].permissions = wire::DevicePermissions{true, true, true, false, false, true, true};
    p.host.deviceListLeft = std::set<RBytes>{RBytes(32, 9)};

    // Not from a device with limited access.
    HostPairingState limited = p.host;
    auto update = limited.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, false, {}, now);
    EXPECT_EQ(update->change.result, Result::foreign);

    update = p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->change.result, Result::joined);
    ASSERT_EQ(update->admitted.size(), 1u);
    EXPECT_EQ(update->admitted[0].publicKey, phone2.key);
    EXPECT_TRUE(update->admitted[0].fromDeviceList.value_or(false));
    EXPECT_FALSE(p.host.deviceListLeft);
    EXPECT_FALSE(p.host.managesDeviceList());
    // The same roster again changes nothing.
    const std::string joined = documentOf(p.host);
    update = p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now);
    EXPECT_FALSE(update->listChanged);
    EXPECT_EQ(documentOf(p.host), joined);

    // The phone takes the second phone off: the Mac drops the peer the roster brought.
    ASSERT_EQ(p.phoneList.remove(phone2.key, phone.key, now), std::nullopt);
    update = p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now);
    ASSERT_EQ(update->dropped.size(), 1u);
    EXPECT_EQ(update->dropped[0].publicKey, phone2.key);
    EXPECT_EQ(p.host.peers.size(), 1u);

    // Revoked and lapsed phones are never admitted.
    HostPairingState fresh;
    fresh.peers = {ownPeer(phone)};
    fresh.lapsed = std::set<RBytes>{phone2.key};
    PhoneDeviceList list;
    ASSERT_EQ(list.addMac(mac.key, mac.name, false, phone.key, phone.name), std::nullopt);
    std::optional<Roster::Authority> listKey = Roster::Authority::fromRaw(list.key->view());
    ASSERT_EQ(list.roster->add(phone2.key, phone2.name, Roster::Kind::phone, false, phone.key, listKey), std::nullopt);
    ASSERT_EQ(list.roster->add(laptop.key, "Third Phone", Roster::Kind::phone, false, phone.key, listKey), std::nullopt);
    update = fresh.receiveDeviceList(list.roster->offer(), phone.key, mac.key, true, {laptop.key}, now);
    EXPECT_EQ(update->change.result, Result::foreign);  // a refused device on it: not joined at all
    update = fresh.receiveDeviceList(list.roster->offer(), phone.key, mac.key, true, {}, now);
    EXPECT_EQ(update->change.result, Result::joined);
    ASSERT_EQ(update->admitted.size(), 1u);
    EXPECT_EQ(update->admitted[0].publicKey, laptop.key);
}

TEST(HostDeviceList, TakenOffRecordsTheLineageAndLeavingTakesTheListsDevices) {
    Pair p;
    ASSERT_EQ(p.phoneList.addMac(mac.key, mac.name, false, phone.key, phone.name), std::nullopt);
    std::optional<Roster::Authority> key = Roster::Authority::fromRaw(p.phoneList.key->view());
    ASSERT_EQ(p.phoneList.roster->add(phone2.key, phone2.name, Roster::Kind::phone, false, phone.key, key), std::nullopt);
    p.phoneList.key.emplace(key->raw().view());
    ASSERT_TRUE(p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now));
    ASSERT_EQ(p.host.peers.size(), 2u);

    // Leaving: the roster's devices go with it, its roots are refused afterwards.
    HostPairingState leaving = p.host;
    const RBytes root = leaving.deviceList->root;
    leaving.deviceListLeft = std::set<RBytes>{};
    for (std::uint32_t n = 0; n < 512; ++n) leaving.deviceListLeft->insert(testDevice(1000 + n, "").key);
    const auto taken = leaving.leaveDeviceList();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].publicKey, phone2.key);
    EXPECT_EQ(leaving.deviceListLeft->size(), 512u);
    EXPECT_TRUE(leaving.deviceListLeft->contains(root));
    EXPECT_FALSE(leaving.peers[0].ownDevice);
    EXPECT_EQ(leaving.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now)->change.result,
              Result::foreign);

    // Taken off on purpose by the phone.
    ASSERT_EQ(p.phoneList.remove(mac.key, phone.key, now), std::nullopt);
    const auto update = p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now);
    EXPECT_EQ(update->change.result, Result::removed);
    EXPECT_FALSE(p.host.deviceList);
    EXPECT_EQ(p.host.deviceListRejoin, update->change.leftAt);
    EXPECT_TRUE(p.host.deviceListLeft->contains(root));
    EXPECT_TRUE(p.host.deviceListLeft->contains(update->change.leftAt->root));
    EXPECT_FALSE(p.host.peers[0].ownDevice);  // removed on purpose: no own devices any more
}

TEST(HostDeviceList, RemoveByHandOfAManagerOnAMemberMacLeaves) {
    Pair p;
    ASSERT_EQ(p.phoneList.addMac(mac.key, mac.name, false, phone.key, phone.name), std::nullopt);
    std::optional<Roster::Authority> key = Roster::Authority::fromRaw(p.phoneList.key->view());
    ASSERT_EQ(p.phoneList.roster->add(phone2.key, phone2.name, Roster::Kind::phone, true, phone.key, key), std::nullopt);
    ASSERT_TRUE(p.host.receiveDeviceList(p.phoneList.roster->offer(), phone.key, mac.key, true, {}, now));
    p.host.peers[0].fromDeviceList = true;  // reached through the list as well
    const auto removal = p.host.removeByHand(phone.key, mac.key, now);
    EXPECT_FALSE(removal.everywhere);
    ASSERT_EQ(removal.leftWith.size(), 1u);
    EXPECT_EQ(removal.leftWith[0].publicKey, phone2.key);
    EXPECT_FALSE(p.host.deviceList);
    EXPECT_EQ(p.host.removeByHand(phone.key, mac.key, now).leftWith.size(), 0u);
}

TEST(HostDeviceList, DemotingALimitedDeviceKeepsTheOwnFlagChange) {
    Pair p;
    ASSERT_TRUE(p.host.enlistOwnDevice(phone.key, mac.key, mac.name, true, now));
    ASSERT_TRUE(p.host.demoteLimitedDevice(phone.key, mac.key));
    EXPECT_FALSE(p.host.deviceList->isManager(phone.key));
    EXPECT_FALSE(p.host.peers[0].ownDevice);
    EXPECT_FALSE(p.host.demoteLimitedDevice(phone.key, mac.key));
    EXPECT_TRUE(p.host.managesDeviceList());  // the Mac keeps the new key
}

TEST(PhoneDeviceList, InvitationsAndOwnMacs) {
    PhoneDeviceList list;
    EXPECT_TRUE(list.messages(mac.key).empty());
    EXPECT_FALSE(list.manages());

    // A Mac alone on its roster, sending to a phone that manages its own.
    auto theirs = Roster::create(mac.key, mac.name, Roster::Kind::computer);
    ASSERT_EQ(list.addMac(laptop.key, laptop.name, false, phone.key, phone.name), std::nullopt);
    const auto offer = theirs->roster.offer();
    // Alone, but the phone is not on it: no invitation can be made of it.
    auto change = list.receive(offer, mac.key, mac.name, phone.key, phone.name, now);
    EXPECT_EQ(change.result, Result::foreign);
    EXPECT_FALSE(list.invitation);

    std::optional<Roster::Authority> theirKey = theirs->authority;
    ASSERT_EQ(theirs->roster.add(phone.key, phone.name, Roster::Kind::phone, true, mac.key, theirKey), std::nullopt);
    // Not own: an invitation that may add the Mac instead.
    change = list.receive(theirs->roster.offer(), mac.key, mac.name, phone.key, phone.name, now);
    EXPECT_EQ(change.result, Result::foreign);
    ASSERT_TRUE(list.invitation);
    EXPECT_TRUE(list.invitation->canAddMac);
    EXPECT_EQ(list.invitation->leaving, std::vector<std::string>{"Laptop"});
    // Declined: a guest there, so later offers bring no invitation until declared own.
    list.declineInvitation();
    EXPECT_TRUE(list.guestOn.contains(mac.key));
    list.receive(theirs->roster.offer(), mac.key, mac.name, phone.key, phone.name, now);
    EXPECT_FALSE(list.invitation);
    // Own: the Mac is added to the phone's roster instead.
    list.declare(mac.key, true);
    change = list.receive(theirs->roster.offer(), mac.key, mac.name, phone.key, phone.name, now);
    EXPECT_EQ(change.result, Result::updated);
    EXPECT_TRUE(change.reply);
    EXPECT_EQ(memberNames(change.gained), std::vector<std::string>{"Studio Mac"});
    EXPECT_TRUE(list.roster->isManager(mac.key));
    const auto messages = list.messages(mac.key);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].is<wire::msg::DeviceListKey>());

    // Without a key the phone cannot add Macs, and nothing changes.
    PhoneDeviceList member = list;
    member.key.reset();
    const auto kept = member;
    EXPECT_EQ(member.addMac(testDevice(9, "").key, "Other", false, phone.key, phone.name),
              std::optional(Roster::Failure::notManager));
    EXPECT_EQ(member, kept);
    EXPECT_FALSE(member.receiveKey(RBytes(32, 1), mac.key, phone.key, now));
    EXPECT_FALSE(list.receiveKey(RBytes(list.key->data(), list.key->data() + 32), mac.key, phone.key, now));

    // Taken off: the Mac gets the farewell.
    ASSERT_EQ(list.remove(laptop.key, phone.key, now), std::nullopt);
    list.declare(laptop.key, true);
    const auto farewell = list.messages(laptop.key);
    ASSERT_EQ(farewell.size(), 1u);
    EXPECT_TRUE(farewell[0].as<wire::msg::DeviceList>()->offer.cards.empty());

    // The list round-trips through its JSON form.
    const auto json = coding::encode(list);
    ASSERT_TRUE(json);
    EXPECT_EQ(*coding::decode<PhoneDeviceList>(*json), list);
}

TEST(PhoneDeviceList, AcceptingAnInvitationChecksItAgain) {
    PhoneDeviceList list;
    auto theirs = Roster::create(mac.key, mac.name, Roster::Kind::computer);
    std::optional<Roster::Authority> theirKey = theirs->authority;
    ASSERT_EQ(theirs->roster.add(phone.key, phone.name, Roster::Kind::phone, false, mac.key, theirKey), std::nullopt);
    list.receive(theirs->roster.offer(), mac.key, mac.name, phone.key, phone.name, now);
    ASSERT_TRUE(list.invitation);
    EXPECT_FALSE(list.invitation->canAddMac);
    EXPECT_TRUE(list.invitation->joining.empty());

    // The Mac's roster gained a device since: the refreshed invitation is stored, nothing joined.
    ASSERT_EQ(theirs->roster.add(phone2.key, phone2.name, Roster::Kind::phone, false, mac.key, theirKey), std::nullopt);
    list.invitation->offer = theirs->roster.offer();
    EXPECT_FALSE(list.acceptInvitation(phone.key, phone.name));
    ASSERT_TRUE(list.invitation);
    EXPECT_EQ(list.invitation->joining, std::vector<std::string>{"Second Phone"});
    const auto change = list.acceptInvitation(phone.key, phone.name);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->result, Result::joined);
    EXPECT_TRUE(list.isOwn(mac.key));
    EXPECT_EQ(list.confirmed, std::set<RBytes>{mac.key});
    EXPECT_FALSE(list.manages());
}

TEST(PhoneDeviceList, LeavingKeepsTheRosterJustLeftAmongTheLast512) {
    PhoneDeviceList list;
    ASSERT_EQ(list.addMac(mac.key, mac.name, true, phone.key, phone.name), std::nullopt);
    for (std::uint32_t n = 0; n < 512; ++n) list.left.insert(testDevice(2000 + n, "").key);
    const RBytes root = list.roster->root;
    list.leave();
    EXPECT_EQ(list.left.size(), 512u);
    EXPECT_TRUE(list.left.contains(root));
    EXPECT_FALSE(list.roster || list.key || list.invitation);
    EXPECT_TRUE(list.own.empty());
}

}  // namespace host_device_list_test
}  // namespace qm::pairing
