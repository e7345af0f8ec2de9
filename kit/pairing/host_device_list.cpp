// The host's side of the device list: founding the roster with an own phone, handing out and
// adopting the roster key, merging rosters that connected devices send, leaving, and keeping the
// trusted peers in line with the roster afterwards. Every operation works on a copy of the state
// and writes it back only when it succeeds.
#include <algorithm>
#include "platform/crypto/crypto.h"

#include "kit/pairing/host_pairing_state.h"
#include "kit/pairing/roster_names.h"
#include "kit/wire/wire_message.h"

namespace qm::pairing {

namespace {

using channel::TrustedPeer;
using crypto::ByteView;
using Authority = DeviceRoster::Authority;


// A stored key counts only while the current roster accepts it. With the roster or the key
// missing, or a key the roster does not accept, the answer is nothing. Callers that get a value
// may therefore use deviceList without checking it again.
std::optional<Authority> authorityOf(const HostPairingState& state) {
    if (!state.deviceList || !state.deviceListKey) return std::nullopt;
    auto authority = Authority::fromRaw(state.deviceListKey->view());
    if (!state.deviceList->accepts(authority)) return std::nullopt;
    return authority;
}

// A roster change can leave a different key in the Authority passed to it, so this has to run
// together with storing the changed roster. Otherwise authorityOf would test the old key against
// the new roster.
void storeKey(HostPairingState& state, const Authority& authority) {
    state.deviceListKey.emplace(authority.raw().view());
}

// The comparison is strict: access that ends at 100 is already over when now is 100, and a peer
// without an end date stays active. The pointer leads into state.peers, so it holds only until
// that list changes.
const TrustedPeer* activePeer(const HostPairingState& state, ByteView key, coding::Date now) {
    for (const TrustedPeer& peer : state.peers)
        if (crypto::same_bytes(peer.publicKey, key) && (!peer.accessExpires || *peer.accessExpires > now)) return &peer;
    return nullptr;
}

bool isSet(const std::optional<bool>& flag) { return flag.value_or(false); }

// No roster gives an empty set, so settlePeers can compare before and after without treating
// founding or leaving as special cases.
std::set<KeyBytes> memberKeys(const std::optional<DeviceRoster>& roster) {
    std::set<KeyBytes> keys;
    if (roster)
        for (const auto& member : roster->members()) keys.insert(member.key);
    return keys;
}

// Adds the roots of a roster just left to the refused lists, keeping at most 512 with the
// roster just left first.
void rememberLeft(HostPairingState& state, const std::vector<KeyBytes>& justLeft) {
    state.deviceListLeft = DeviceRoster::refusedAfterLeaving(justLeft, state.deviceListLeft.value_or(std::set<KeyBytes>{}),
                                                             HostPairingState::leftRootsLimit);
}

}  // namespace

bool HostPairingState::managesDeviceList() const { return authorityOf(*this).has_value(); }

// Founds the roster if there is none, then adds the phone as a manager. A refusal after founding
// throws the new roster and key away with the copy, so false means the state is as it was.
bool HostPairingState::enlistOwnDevice(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me,
                                       std::string_view macName, bool fullAccess, coding::Date now) {
    if (!fullAccess) return false;
    const TrustedPeer* peer = activePeer(*this, key, now);
    if (!peer) return false;
    // The phone must carry the own-device mark, have access without an end and have been paired
    // here rather than brought in by the list. An end date rules it out however far away it lies.
    if (!isSet(peer->ownDevice) || peer->accessExpires || isSet(peer->fromDeviceList) || crypto::same_bytes(key, me)) return false;
    const std::string phoneName = cleanedRosterName(peer->name, "Phone").name;

    HostPairingState copy = *this;
    if (!copy.deviceList) {
        // Names the roster would refuse (an emoji, say) are cleaned first, or founding would fail.
        auto created = DeviceRoster::create(me, cleanedRosterName(macName).name, DeviceRoster::Kind::computer);
        if (!created) return false;
        storeKey(copy, created->authority);
        copy.deviceList = std::move(created->roster);
    }
    // Reads the key and roster from the copy, so both must be in place by now, also for a roster
    // founded just above. An existing roster whose key this Mac does not hold ends the attempt
    // here.
    std::optional<Authority> authority = authorityOf(copy);
    if (!authority || copy.deviceList->isMember(key)) return false;
    // The roster's add answers with something that tests true when it refuses, so this branch is
    // the failure path. The same holds for remove and setCard further down.
    if (copy.deviceList->add(key, phoneName, DeviceRoster::Kind::phone, true, me, authority)) return false;
    storeKey(copy, *authority);
    *this = std::move(copy);
    return true;
}

// A member with active access gets the roster; a manager also gets the raw key, if this Mac holds
// an accepted one. The key goes last because a receiver that checks as receiveDeviceListKey does
// needs the roster first.
std::vector<wire::WireMessage> HostPairingState::deviceListMessages(std::span<const std::uint8_t> key,
                                                                    coding::Date now) const {
    std::vector<wire::WireMessage> out;
    if (!deviceList || !activePeer(*this, key, now) || !deviceList->isMember(key)) return out;
    out.emplace_back(wire::msg::DeviceList{deviceList->offer()});
    if (deviceList->isManager(key) && managesDeviceList()) {
        wire::msg::DeviceListKey message;
        message.key.assign(deviceListKey->data(), deviceListKey->data() + deviceListKey->size());
        out.emplace_back(std::move(message));
    }
    return out;
}

namespace {

// Runs the roster's reapplication of removals when this Mac holds the key; true when it took a
// device off again, and then the roster and key are stored.
bool reapplyRemovals(HostPairingState& state, ByteView me, coding::Date now) {
    std::optional<Authority> authority = authorityOf(state);
    if (!authority) return false;
    DeviceRoster roster = *state.deviceList;
    // An empty result means nobody was taken off again, and the changed copy is dropped without
    // storing the roster or the key.
    if (roster.reapplyRemovals(me, authority, now).empty()) return false;
    state.deviceList = std::move(roster);
    storeKey(state, *authority);
    return true;
}

// Brings state.peers into line with a roster that has just changed. The state must already hold
// the new roster, and previous the one from before the operation. Peers are dropped first, then
// the memory of left rosters is updated, and last the phones of the new roster are admitted. With
// an unchanged roster the peers are not touched.
HostPairingState::DeviceListUpdate settlePeers(HostPairingState& state, HostPairingState::DeviceListUpdate update,
                                               const std::optional<DeviceRoster>& previous, ByteView me,
                                               const std::set<KeyBytes>& revoked, coding::Date now) {
    update.listChanged = previous.has_value() != state.deviceList.has_value() ||
                         (previous && !(*previous == *state.deviceList));
    if (!update.listChanged) return update;

    const std::set<KeyBytes> oldKeys = memberKeys(previous);
    const std::set<KeyBytes> newKeys = memberKeys(state.deviceList);
    std::set<KeyBytes> notCarried;
    for (const auto& member : update.change.notCarried) notCarried.insert(member.key);

    std::set<KeyBytes> marked;
    for (const TrustedPeer& peer : state.peers) {
        // Three cases decide about a peer the new roster does not list. One that came in through
        // the list goes. One that was a member before goes unless the change reports it as not
        // carried over. Any other is judged by its removal count.
        if (newKeys.contains(peer.publicKey)) continue;
        bool drop = false;
        if (isSet(peer.fromDeviceList)) {
            drop = true;
        } else if (oldKeys.contains(peer.publicKey)) {
            drop = !notCarried.contains(peer.publicKey);
        } else if (state.deviceList) {
            // With removalsSeen at 1, a count of 1 keeps the peer and a count of 2 drops it. A
            // peer without a stored value starts from 0, so one removal is enough.
            drop = state.deviceList->removalCount(peer.publicKey) > peer.removalsSeen.value_or(0);
        }
        if (drop) {
            update.dropped.push_back(peer);
            marked.insert(peer.publicKey);
        }
    }
    std::erase_if(state.peers, [&](const TrustedPeer& peer) { return marked.contains(peer.publicKey); });

    using Result = DeviceRoster::Change::Result;
    // The left roots and the rejoin record are handed to DeviceRoster::receive with each offer;
    // once this Mac has joined a roster, they start afresh.
    if (update.change.result == Result::joined) {
        state.deviceListLeft.reset();
        state.deviceListRejoin.reset();
    }
    // This change took the roster away. The root at which this Mac left goes first, followed by
    // the older lineage, so the newest come first in what rememberLeft passes on.
    if (!state.deviceList && previous && update.change.leftAt) {
        std::vector<KeyBytes> justLeft{update.change.leftAt->root};
        for (auto& key : previous->lineageNewestFirst()) justLeft.push_back(std::move(key));
        rememberLeft(state, justLeft);
        state.deviceListRejoin = update.change.leftAt;
        // Without the own-device mark enlistOwnDevice refuses a peer, so after a removal on
        // purpose none of the remaining peers can be used to found a new roster until it is marked
        // again.
        if (update.change.removedOnPurpose)
            for (TrustedPeer& peer : state.peers) peer.ownDevice.reset();
    }
    if (state.deviceList) {
        for (const auto& member : state.deviceList->members()) {
            // Only phones become peers. A phone whose access ran out is in lapsed and is passed
            // over, or the roster would bring it straight back; redeeming a new invite takes it
            // off that set.
            if (member.kind != DeviceRoster::Kind::phone || crypto::same_bytes(member.key, me) || revoked.contains(member.key) ||
                (state.lapsed && state.lapsed->contains(member.key)))
                continue;
            // A phone that is already a peer keeps its entry, with its own permissions and marks,
            // instead of getting a second one.
            if (std::ranges::any_of(state.peers, [&](const TrustedPeer& p) { return p.publicKey == member.key; }))
                continue;
            TrustedPeer admitted(member.key, member.name, now);
            // This mark is what later lets settlePeers and leaveDeviceList take the peer away
            // along with the list.
            admitted.fromDeviceList = true;
            state.peers.push_back(admitted);
            update.admitted.push_back(std::move(admitted));
        }
    }
    return update;
}

}  // namespace

// Nothing comes back when the sender is no active peer or is this Mac itself, and the state is
// then unchanged. Otherwise the offer is merged, the key checked, removals applied again and the
// peers settled, in that order, because settlePeers has to see the final roster.
std::optional<HostPairingState::DeviceListUpdate> HostPairingState::receiveDeviceList(
    const DeviceRoster::Offer& offer, std::span<const std::uint8_t> from, std::span<const std::uint8_t> me,
    bool fullAccess, const std::set<KeyBytes>& revoked, coding::Date now) {
    const TrustedPeer* peer = activePeer(*this, from, now);
    if (!peer || crypto::same_bytes(from, me)) return std::nullopt;
    // A directly paired device with full and lasting access may bring this Mac into its roster
    // when nobody else shares this Mac's roster. Such a device already controls this Mac
    // completely, so letting it choose the roster gives it nothing it did not have.
    const bool mayJoin = fullAccess && !peer->accessExpires && !isSet(peer->fromDeviceList);
    const auto policy = mayJoin ? DeviceRoster::JoinPolicy::whenAlone : DeviceRoster::JoinPolicy::never;

    HostPairingState copy = *this;
    const std::optional<DeviceRoster> previous = copy.deviceList;
    DeviceListUpdate update;
    update.change = DeviceRoster::receive(offer, copy.deviceList, me, from, policy, revoked,
                                          deviceListLeft.value_or(std::set<KeyBytes>{}), deviceListRejoin, now);
    // The merge can leave a roster that does not accept the key held here, or no roster at all.
    // The key goes then, so that none is kept without a roster it fits.
    if (!authorityOf(copy)) copy.deviceListKey.reset();
    // Taking a device off again makes the roster differ from what the merge produced, so a reply
    // is called for even if the merge alone needed none.
    if (reapplyRemovals(copy, me, now)) update.change.reply = true;
    update = settlePeers(copy, std::move(update), previous, me, revoked, now);
    *this = std::move(copy);
    return update;
}

// Both the sender and this Mac must be managers in the roster already held, and that roster must
// accept the key. A key equal to the stored one gives nothing, so a repeated message has no
// effect.
std::optional<HostPairingState::DeviceListUpdate> HostPairingState::receiveDeviceListKey(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> from, std::span<const std::uint8_t> me,
    const std::set<KeyBytes>& revoked, coding::Date now) {
    if (!activePeer(*this, from, now) || !deviceList || !deviceList->isManager(from) || !deviceList->isManager(me))
        return std::nullopt;
    if (!deviceList->accepts(DeviceRoster::Authority::fromRaw(key))) return std::nullopt;
    if (deviceListKey && crypto::same_bytes(deviceListKey->view(), key)) return std::nullopt;

    HostPairingState copy = *this;
    const std::optional<DeviceRoster> previous = copy.deviceList;
    copy.deviceListKey.emplace(key);
    DeviceListUpdate update;
    // Removals can be applied again only with an accepted key, so its arrival is the moment to
    // try. If none were due, the roster stays equal and settlePeers returns early.
    update.change.result = reapplyRemovals(copy, me, now) ? DeviceRoster::Change::Result::updated
                                                          : DeviceRoster::Change::Result::unchanged;
    update = settlePeers(copy, std::move(update), previous, me, revoked, now);
    *this = std::move(copy);
    return update;
}

// Changes the roster and its key only; the entry in peers stays, and dropping it is a separate
// step. This Mac cannot take itself off this way.
bool HostPairingState::removeFromDeviceList(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me,
                                            coding::Date now) {
    std::optional<Authority> authority = authorityOf(*this);
    if (!authority || crypto::same_bytes(key, me) || !deviceList->isMember(key)) return false;
    DeviceRoster roster = *deviceList;
    if (roster.remove(key, me, authority, now)) return false;
    deviceList = std::move(roster);
    // A manager's removal moves the roster to a new key, which this Mac keeps.
    storeKey(*this, *authority);
    return true;
}

// Tries the roster removal first. If that fails and the device is a manager, this Mac leaves the
// list instead, because the device would otherwise keep its say over a roster this Mac follows.
// leftWith then names the other peers lost with the list. In all other cases the result is empty
// and nothing changes.
HostPairingState::HandRemoval HostPairingState::removeByHand(std::span<const std::uint8_t> key,
                                                             std::span<const std::uint8_t> me, coding::Date now) {
    if (removeFromDeviceList(key, me, now)) return {true, {}};
    if (deviceList && deviceList->isManager(key)) {
        HandRemoval out;
        for (TrustedPeer& peer : leaveDeviceList())
            if (!crypto::same_bytes(peer.publicKey, key)) out.leftWith.push_back(std::move(peer));
        return out;
    }
    return {};
}

// Peers that came through the list are erased and returned; the others stay but lose the
// own-device mark.
std::vector<TrustedPeer> HostPairingState::leaveDeviceList() {
    std::vector<TrustedPeer> taken;
    for (const TrustedPeer& peer : peers)
        if (isSet(peer.fromDeviceList)) taken.push_back(peer);
    std::erase_if(peers, [](const TrustedPeer& peer) { return isSet(peer.fromDeviceList); });
    for (TrustedPeer& peer : peers) peer.ownDevice.reset();
    // The lineage has to be read before deviceList is reset below. No rejoin record is kept here,
    // unlike when settlePeers handles a departure.
    if (deviceList) rememberLeft(*this, deviceList->lineageNewestFirst());
    deviceListRejoin.reset();
    deviceList.reset();
    deviceListKey.reset();
    return taken;
}

// The own-device mark goes even when the roster cannot be changed; the result tells only whether
// the roster was.
bool HostPairingState::demoteLimitedDevice(std::span<const std::uint8_t> key, std::span<const std::uint8_t> me) {
    for (TrustedPeer& peer : peers)
        if (crypto::same_bytes(peer.publicKey, key)) {
            peer.ownDevice.reset();
            break;
        }
    if (deviceList && deviceList->isManager(key)) return setDeviceListManager(key, false, me);
    return false;
}

// Adds the member again under its present name and kind with the new flag. Asking for the flag it
// already has leaves the roster equal, which returns false and stores nothing.
bool HostPairingState::setDeviceListManager(std::span<const std::uint8_t> key, bool manager,
                                            std::span<const std::uint8_t> me) {
    std::optional<Authority> authority = authorityOf(*this);
    if (!authority || crypto::same_bytes(key, me)) return false;
    const auto member = deviceList->member(key);
    if (!member) return false;
    DeviceRoster roster = *deviceList;
    if (roster.add(key, member->name, member->kind, manager, me, authority) || roster == *deviceList) return false;
    deviceList = std::move(roster);
    storeKey(*this, *authority);
    return true;
}

// Works with the identity key instead of the roster key, so it does not depend on
// managesDeviceList. Setting the same card again returns false.
bool HostPairingState::setDeviceListCard(const DeviceRoster::Card& card, const crypto::SecretKey32& identityKey) {
    if (!deviceList) return false;
    DeviceRoster roster = *deviceList;
    if (roster.setCard(card, identityKey) || roster == *deviceList) return false;
    deviceList = std::move(roster);
    return true;
}

}  // namespace qm::pairing
