/*
 * Merges what computers send into the phone's roster and decides what each one gets back.
 * receive() passes an offer to DeviceRoster::receive and updates the phone's own marks from the
 * result; an offer of a foreign roster may become an invitation, settled later by
 * acceptInvitation() or declineInvitation(). messages() reads the same marks to choose the answer.
 * Changes that need the roster key get it through authority() and write roster and key back
 * together, because a change may replace the key.
 */
#include "kit/pairing/phone_device_list.h"
#include "platform/crypto/crypto.h"

#include <algorithm>

#include "kit/wire/wire_message.h"

namespace qm::pairing {

namespace {

using crypto::ByteView;
using Authority = DeviceRoster::Authority;
using Result = DeviceRoster::Change::Result;

RosterBytes bytesOf(ByteView key) { return RosterBytes(key.begin(), key.end()); }

}  // namespace

// The key counts only while its public half is the roster's root. A result also tells the caller
// that `roster` is set.
std::optional<Authority> PhoneDeviceList::authority() const {
    if (!roster || !key) return std::nullopt;
    auto held = Authority::fromRaw(key->view());
    if (!roster->accepts(held)) return std::nullopt;
    return held;
}

// Needed after each change made with an authority: the roster may have swapped it for a fresh one,
// and the old bytes would no longer fit the root.
void PhoneDeviceList::storeAuthority(const Authority& authority) { key.emplace(authority.raw().view()); }

bool PhoneDeviceList::manages() const { return authority().has_value(); }

std::vector<DeviceRoster::Member> PhoneDeviceList::computers() const {
    std::vector<DeviceRoster::Member> out;
    if (!roster) return out;
    // members() returns copies, so moving out of them leaves the roster untouched.
    for (auto& member : roster->members())
        if (member.kind == DeviceRoster::Kind::computer) out.push_back(std::move(member));
    return out;
}

void PhoneDeviceList::clearInvitationFrom(std::span<const std::uint8_t> mac) {
    if (invitation && crypto::same_bytes(invitation->mac, mac)) invitation.reset();
}

std::vector<wire::WireMessage> PhoneDeviceList::messages(std::span<const std::uint8_t> mac) const {
    std::vector<wire::WireMessage> out;
    if (!roster) return out;
    const RosterBytes macKey = bytesOf(mac);
    // The farewell is the signed roster without cards, from which the computer can see that it is
    // gone. The membership test keeps an old `outOfDate` mark from sending away a computer that
    // was added back.
    if (roster->wasTakenOff(mac) || (outOfDate.contains(macKey) && !roster->isMember(mac))) {
        out.emplace_back(wire::msg::DeviceList{roster->farewell()});
        return out;
    }
    // Being on the roster is not enough: the computer must also be the person's own or have shown
    // by an offer that it holds this roster.
    if (!roster->isMember(mac) || !(own.contains(macKey) || confirmed.contains(macKey))) return out;
    out.emplace_back(wire::msg::DeviceList{roster->offer()});
    // The private key goes to managers alone, and after the list, since a receiver that checks it
    // as receiveKey() does needs the matching root first.
    if (roster->isManager(mac) && manages()) {
        wire::msg::DeviceListKey message;
        message.key.assign(key->data(), key->data() + key->size());
        out.emplace_back(std::move(message));
    }
    return out;
}

std::optional<PhoneDeviceList::Invitation> PhoneDeviceList::invitationFor(const DeviceRoster::Offer& offer,
                                                                          std::span<const std::uint8_t> mac,
                                                                          std::string_view macName,
                                                                          std::span<const std::uint8_t> me) const {
    const RosterBytes macKey = bytesOf(mac);
    if (guestOn.contains(macKey) || refused.contains(macKey)) return std::nullopt;
    // The offer is tried on an empty roster, so the real one stays untouched. `left` is checked
    // below against the trial's whole lineage, so a match on an earlier root counts too.
    std::optional<DeviceRoster> trial;
    const auto change = DeviceRoster::receive(offer, trial, me, mac, DeviceRoster::JoinPolicy::always, refused, {},
                                              std::nullopt, coding::Date::now());
    if (change.result != Result::joined || !trial) return std::nullopt;
    for (const auto& rosterKey : trial->lineage())
        if (left.contains(rosterKey)) return std::nullopt;

    Invitation out;
    out.mac = macKey;
    out.macName = std::string(macName);
    out.offer = offer;
    // Example: the computer's roster holds the phone, the computer and "Tablet"; the phone's holds
    // the phone and "Old". Then `joining` is "Tablet", `leaving` is "Old", and canAddMac is false
    // because `joining` is not empty.
    for (const auto& member : trial->members())
        if (!crypto::same_bytes(member.key, me) && !crypto::same_bytes(member.key, mac)) out.joining.push_back(member.name);
    if (roster)
        for (const auto& member : roster->members())
            if (!crypto::same_bytes(member.key, me) && !trial->isMember(member.key)) out.leaving.push_back(member.name);
    out.canAddMac = out.joining.empty() && manages();
    return out;
}

bool PhoneDeviceList::reapplyRemovals(std::span<const std::uint8_t> me, coding::Date now) {
    std::optional<Authority> held = authority();
    if (!held) return false;
    // The copy replaces the roster only when a device was taken off again, so true means there is
    // something new to send.
    DeviceRoster copy = *roster;
    if (copy.reapplyRemovals(me, held, now).empty()) return false;
    roster = std::move(copy);
    storeAuthority(*held);
    return true;
}

PhoneDeviceList::Change PhoneDeviceList::receive(const DeviceRoster::Offer& offer, std::span<const std::uint8_t> mac,
                                                 std::string_view macName, std::span<const std::uint8_t> me,
                                                 std::string_view myName, coding::Date now) {
    DeviceRoster::VerificationScope scope;
    const RosterBytes macKey = bytesOf(mac);
    // An offer that merely arrives gets at most whenAlone, and only from a computer in `own`. The
    // `always` policy is kept for the trial in invitationFor() and for acceptInvitation().
    const auto policy = own.contains(macKey) ? DeviceRoster::JoinPolicy::whenAlone : DeviceRoster::JoinPolicy::never;
    Change change = DeviceRoster::receive(offer, roster, me, mac, policy, refused, left, std::nullopt, now);
    // The merge may have moved the root or the roster may be gone; a key that no longer fits must
    // not stay.
    if (!manages()) key.reset();

    if (change.result == Result::foreign) {
        if (auto invited = invitationFor(offer, mac, macName, me)) {
            // addMac() returns a failure, so `!addMac` means success: an own computer with nobody
            // else on its roster is added without asking. Otherwise, a failed add included, the
            // invitation waits for the person.
            if (invited->canAddMac && own.contains(macKey) && !addMac(mac, macName, true, me, myName)) {
                change = Change::of(Result::updated);
                if (auto added = roster->member(mac)) change.gained.push_back(std::move(*added));
                change.reply = true;
                clearInvitationFrom(mac);
            } else {
                invitation = std::move(invited);
            }
        }
    } else {
        if (change.result == Result::updated) {
            for (const auto& member : change.lost) {
                // Members listed in notCarried keep their marks. The others lose `own` and
                // `confirmed`, and a computer among them becomes refused.
                const bool carried = std::ranges::none_of(
                    change.notCarried, [&](const DeviceRoster::Member& m) { return m.key == member.key; });
                if (!carried) continue;
                own.erase(member.key);
                confirmed.erase(member.key);
                if (member.kind == DeviceRoster::Kind::computer) refused.insert(member.key);
                clearInvitationFrom(member.key);
            }
            for (const auto& member : change.gained) refused.erase(member.key);
        }
        clearInvitationFrom(mac);
        if (roster && roster->isMember(mac) && roster->vouches(offer, mac)) confirmed.insert(macKey);
    }

    if (change.result != Result::behind) outOfDate.erase(macKey);
    else if (roster && !roster->isMember(mac) && roster->vouches(offer, mac)) {
        // The sender's offer still states it as a member, but this roster no longer does. The mark
        // makes messages() answer with the farewell.
        outOfDate.insert(macKey);
        change.reply = true;
    }
    if (!roster) {
        confirmed.clear();
        outOfDate.clear();
    }
    // Runs last because the merge may have brought back a device that was taken off here.
    if (reapplyRemovals(me, now)) change.reply = true;
    return change;
}

bool PhoneDeviceList::receiveKey(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> mac,
                                 std::span<const std::uint8_t> me, coding::Date now) {
    if (!roster || !roster->isManager(mac) || !roster->isManager(me)) return false;
    if (!roster->accepts(Authority::fromRaw(raw))) return false;
    // A key already held gives false, so true means the key is new.
    if (key && crypto::same_bytes(key->view(), raw)) return false;
    key.emplace(raw);
    reapplyRemovals(me, now);
    return true;
}

std::optional<PhoneDeviceList::Change> PhoneDeviceList::acceptInvitation(std::span<const std::uint8_t> me,
                                                                         std::string_view myName) {
    if (!invitation) return std::nullopt;
    // Worked out afresh, because roster and marks may have changed since the invitation was made.
    // If, say, `leaving` has grown from one name to two, nothing is joined and the new version
    // takes the old one's place.
    auto check = invitationFor(invitation->offer, invitation->mac, invitation->macName, me);
    if (!check || !(*check == *invitation)) {
        invitation = std::move(check);
        return std::nullopt;
    }
    // Moved to a local first, so the views passed on do not point into a member that addMac()
    // overwrites.
    const Invitation accepted = std::move(*invitation);
    invitation.reset();

    if (accepted.canAddMac) {
        std::set<RosterBytes> before;
        if (roster)
            for (const auto& member : roster->members()) before.insert(member.key);
        if (addMac(accepted.mac, accepted.macName, true, me, myName)) return std::nullopt;
        Change change = Change::of(Result::updated);
        for (auto& member : roster->members())
            if (!crypto::same_bytes(member.key, me) && !before.contains(member.key)) change.gained.push_back(std::move(member));
        change.reply = true;
        return change;
    }

    Change change = DeviceRoster::receive(accepted.offer, roster, me, accepted.mac, DeviceRoster::JoinPolicy::always,
                                          refused, {}, std::nullopt, coding::Date::now());
    if (change.result != Result::joined) return std::nullopt;
    if (!manages()) key.reset();
    own.insert(accepted.mac);
    guestOn.erase(accepted.mac);
    refused.erase(accepted.mac);
    // Earlier confirmations were about the roster just replaced.
    confirmed = {accepted.mac};
    left.clear();
    return change;
}

void PhoneDeviceList::declineInvitation() {
    // declare() resets the invitation, so it gets a copy of the key and not a view into it.
    if (invitation) declare(RosterBytes(invitation->mac), false);
    invitation.reset();
}

// Each branch adds the computer to one of `own` and `guestOn` and erases it from the other, so the
// two stay exclusive.
void PhoneDeviceList::declare(std::span<const std::uint8_t> mac, bool isOwn) {
    const RosterBytes macKey = bytesOf(mac);
    if (isOwn) {
        own.insert(macKey);
        guestOn.erase(macKey);
        refused.erase(macKey);
    } else {
        own.erase(macKey);
        guestOn.insert(macKey);
        clearInvitationFrom(mac);
    }
}

std::optional<PhoneDeviceList::Failure> PhoneDeviceList::addMac(std::span<const std::uint8_t> mac,
                                                                std::string_view name, bool manager,
                                                                std::span<const std::uint8_t> me,
                                                                std::string_view myName) {
    // All steps work on a copy of the whole list, which replaces this one after the last step that
    // can fail. Without a roster the phone founds one, with itself as manager.
    PhoneDeviceList copy = *this;
    if (!copy.roster) {
        auto created = DeviceRoster::create(me, myName, DeviceRoster::Kind::phone);
        if (!created) return created.error();
        copy.roster = std::move(created->roster);
        copy.storeAuthority(created->authority);
    }
    std::optional<Authority> held = copy.authority();
    if (!held) return Failure::notManager;
    if (auto failure = copy.roster->add(mac, name, DeviceRoster::Kind::computer, manager, me, held)) return failure;
    copy.storeAuthority(*held);
    const RosterBytes macKey = bytesOf(mac);
    copy.own.insert(macKey);
    copy.guestOn.erase(macKey);
    copy.refused.erase(macKey);
    copy.left.clear();
    *this = std::move(copy);
    return std::nullopt;
}

std::optional<PhoneDeviceList::Failure> PhoneDeviceList::remove(std::span<const std::uint8_t> device,
                                                                std::span<const std::uint8_t> me, coding::Date now) {
    std::optional<Authority> held = authority();
    if (!held || !roster) return Failure::notManager;
    DeviceRoster changed = *roster;
    if (auto failure = changed.remove(device, me, held, now)) return failure;
    roster = std::move(changed);
    storeAuthority(*held);
    const RosterBytes deviceKey = bytesOf(device);
    // The refusal outlasts the roster entry: invitationFor() turns down this device's offers until
    // it is added or declared own again.
    refused.insert(deviceKey);
    own.erase(deviceKey);
    confirmed.erase(deviceKey);
    clearInvitationFrom(device);
    return std::nullopt;
}

std::optional<PhoneDeviceList::Failure> PhoneDeviceList::setManager(std::span<const std::uint8_t> device, bool manager,
                                                                    std::span<const std::uint8_t> me) {
    std::optional<Authority> held = authority();
    if (!held) return Failure::notManager;
    const auto member = roster->member(device);
    if (!member) return Failure::unknownDevice;
    DeviceRoster changed = *roster;
    // Name and kind are passed on as they are, so the role is all that can change.
    if (auto failure = changed.add(device, member->name, member->kind, manager, me, held)) return failure;
    roster = std::move(changed);
    storeAuthority(*held);
    return std::nullopt;
}

void PhoneDeviceList::leave() {
    // The roster just left is kept first, so that the cut never lets its offers pull the phone back in.
    if (roster) left = DeviceRoster::refusedAfterLeaving(roster->lineageNewestFirst(), left, leftLimit);
    // `guestOn` and `refused` stay, since they record decisions about computers and not about this
    // roster.
    roster.reset();
    key.reset();
    invitation.reset();
    own.clear();
    confirmed.clear();
}

bool operator==(const PhoneDeviceList& a, const PhoneDeviceList& b) {
    // Presence is compared first, so b.key is read only when both are set.
    const bool keysEqual = a.key.has_value() == b.key.has_value() &&
                           (!a.key || std::ranges::equal(a.key->view(), b.key->view()));
    return a.roster == b.roster && keysEqual && a.invitation == b.invitation && a.own == b.own &&
           a.guestOn == b.guestOn && a.refused == b.refused && a.confirmed == b.confirmed && a.left == b.left &&
           a.outOfDate == b.outOfDate;
}

}  // namespace qm::pairing

namespace qm::coding {

void Coding<pairing::PhoneDeviceList>::write(Writer& w, const pairing::PhoneDeviceList& v) {
    w.emptyObject();
    w.put("roster", v.roster);
    if (v.key) w.member("key").bytes(v.key->view());
    w.put("invitation", v.invitation);
    w.put("own", v.own);
    w.put("guestOn", v.guestOn);
    w.put("refused", v.refused);
    w.put("confirmed", v.confirmed);
    w.put("left", v.left);
    w.put("outOfDate", v.outOfDate);
}

pairing::PhoneDeviceList Coding<pairing::PhoneDeviceList>::read(Reader& r) {
    pairing::PhoneDeviceList list;
    if (!r.expectObject()) return list;
    list.roster = r.getOptional<pairing::DeviceRoster>("roster");
    if (auto key = r.optionalMember("key")) {
        Bytes raw = key->bytes();
        list.key.emplace(raw);
        // The plain copy of the private key is overwritten before its memory is freed.
        crypto::wipe(raw.data(), raw.size());
    }
    list.invitation = r.getOptional<pairing::PhoneDeviceList::Invitation>("invitation");
    list.own = r.get<std::set<Bytes>>("own");
    list.guestOn = r.get<std::set<Bytes>>("guestOn");
    list.refused = r.get<std::set<Bytes>>("refused");
    list.confirmed = r.get<std::set<Bytes>>("confirmed");
    list.left = r.get<std::set<Bytes>>("left");
    list.outOfDate = r.get<std::set<Bytes>>("outOfDate");
    return list;
}

}  // namespace qm::coding
