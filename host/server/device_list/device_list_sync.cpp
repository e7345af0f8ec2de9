/*
 * Keeps the shared device list in step between this computer and its connected devices. Changes
 * are worked out on a copy of the host's pairing state and handed to savePairing; a failed save
 * ends the operation there. Lists and keys received from a device meet in applyDeviceListUpdate,
 * which carries a saved change over to the rest of the host. Sending goes through sendDeviceList,
 * which remembers what each channel last got, so callers may push freely after any change.
 */
#include "host/server/device_list/device_list_sync.h"

#include "host/wording/linux_words.h"

#include <algorithm>

#include "kit/wire/pairing_records.h"
#include "kit/channel/trusted_peer.h"
#include "kit/pairing/device_roster.h"
#include "kit/pairing/roster_names.h"
#include "kit/wire/wire_message.h"
#include "platform/markup_text/markup_text.h"

namespace qm::host {

namespace {

using pairing::DeviceRoster;
using pairing::HostPairingState;

bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

// Keeps the first sixteen in their order: of 20 items the last 4 are dropped. Callers filter
// beforehand, so unfit items don't use up places.
template <class T>
std::vector<T> firstSixteen(std::vector<T> list) {
    if (list.size() > 16) list.resize(16);
    return list;
}

// The limit counts bytes, not characters, and the text must also split as an address.
bool fitsCard(const std::string& address) {
    return address.size() <= DeviceRoster::nameBytesLimit && pairing::PairingInvite::splitAddress(address).has_value();
}

}  // namespace

std::string escapedNotificationText(std::string_view text) { return markup_text::escaped(text); }

DeviceListSync::DeviceListSync(DeviceListHost host) : host_(std::move(host)) {}
DeviceListSync::~DeviceListSync() = default;

// Empty while the host has no identity; the callers then leave the list alone.
std::optional<DeviceListSync::Key> DeviceListSync::identityPublicKey() const {
    const auto identity = host_.identity();
    if (!identity) return std::nullopt;
    return Key(identity->publicKey().begin(), identity->publicKey().end());
}

bool DeviceListSync::hasFullAccess(std::span<const std::uint8_t> key) const {
    return host_.permissionFlags(key).isFullAccess();
}

// The name as a device list accepts it. A changed name is logged once and not again until the
// computer's name differs, since this runs at each sync.
std::string DeviceListSync::cleanedMacName() {
    const std::string name = host_.displayName();
    const auto cleaned = pairing::cleanedRosterName(name);
    if (cleaned.changed && loggedName_ != name) {
        loggedName_ = name;
        host_.log("device list: this computer's name \"" + name + "\" can't go on a device list as it is (" +
                  cleaned.why + "); it goes as \"" + cleaned.name + "\"");
    }
    return cleaned.name;
}

std::size_t DeviceListSync::memberCount() const {
    const auto& state = host_.pairing();
    return state.deviceList ? state.deviceList->members().size() : 0;
}

// Builds this computer's entry from the current names and facts; without the ownCardFacts hook it
// carries only the key, names and date.
DeviceRoster::Card DeviceListSync::ownDeviceCard(const channel::DeviceIdentity& identity) {
    const Key key(identity.publicKey().begin(), identity.publicKey().end());
    DeviceRoster::Card card = DeviceRoster::Card::make(key, cleanedMacName(), host_.now().unixSeconds());
    card.serviceName = pairing::cleanedRosterName(identity.name()).name;
    const OwnCardFacts facts = host_.ownCardFacts ? host_.ownCardFacts() : OwnCardFacts{};
    // Addresses go on the card only when the computer may be reached away from home; otherwise
    // these fields are left as made. The wake address below does not depend on this.
    if (facts.awayFromHome) {
        // Items another device would refuse are left out, so that one bad address cannot keep
        // the whole card off the list.
        std::vector<reach::ReachableEndpoint> endpoints;
        for (const auto& endpoint : facts.reachableEndpoints)
            if (!endpoint.host.empty() && endpoint.host.size() <= DeviceRoster::nameBytesLimit && endpoint.port != 0)
                endpoints.push_back(endpoint);
        card.endpoints = firstSixteen(std::move(endpoints));
        std::vector<std::string> candidates;
        for (const auto& candidate : facts.meshCandidates.value_or(std::vector<std::string>{}))
            if (fitsCard(candidate)) candidates.push_back(candidate);
        card.meshCandidates = firstSixteen(std::move(candidates));
        std::vector<std::string> relays;
        for (const auto& relay : facts.publicEndpoints)
            if (fitsCard(relay)) relays.push_back(relay);
        card.relayEndpoints = firstSixteen(std::move(relays));
    }
    if (facts.wakeMAC && facts.wakeMAC->size() <= DeviceRoster::nameBytesLimit) card.wakeMAC = facts.wakeMAC;
    return card;
}

void DeviceListSync::sendDeviceList(const DeviceChannel& channel) {
    const auto admitted = host_.admittedChannels();
    // Forgets channels that are no longer admitted, so the record can't grow with each connection.
    std::erase_if(sent_, [&](const auto& item) {
        return std::ranges::none_of(admitted, [&](const DeviceChannel& c) { return c.id == item.first; });
    });
    auto messages = host_.pairing().deviceListMessages(channel.peerKey, host_.now());
    if (messages.empty()) return;
    const auto previous = sent_.find(channel.id);
    // The comparison covers the whole set of messages: if one differs, all are sent again.
    if (previous != sent_.end() && previous->second == messages) return;
    sent_.insert_or_assign(channel.id, messages);
    for (const auto& message : messages) host_.send(channel.id, message);
}

void DeviceListSync::pushDeviceLists() {
    for (const DeviceChannel& channel : host_.admittedChannels()) sendDeviceList(channel);
}

// Brings one trusted device's membership and this computer's card up to date, then sends the list.
// Enlisting, demoting and the new card are made on one copy, so a single save covers them
// together.
void DeviceListSync::syncDeviceList(const DeviceChannel& channel) {
    if (!host_.isTrusted(channel.peerKey)) return;
    const auto identity = host_.identity();
    if (!identity) return;
    const Key me(identity->publicKey().begin(), identity->publicKey().end());
    const coding::Date now = host_.now();

    HostPairingState copy = host_.pairing();
    const bool full = hasFullAccess(channel.peerKey);
    const bool added = copy.enlistOwnDevice(channel.peerKey, me, cleanedMacName(), full, now);
    const auto peer = std::ranges::find_if(copy.peers, [&](const auto& p) { return sameKey(p.publicKey, channel.peerKey); });
    // Full access that expires still counts as limited: a phone with all permissions until
    // tomorrow is put through the demotion, one without an expiry is not.
    const bool limited = !full || (peer != copy.peers.end() && peer->accessExpires);
    const bool demoted = limited && copy.demoteLimitedDevice(channel.peerKey, me);
    const bool cardChanged = copy.setDeviceListCard(ownDeviceCard(*identity), identity->privateKey());
    // Nothing to store, but the channel may not have had the list yet; sendDeviceList drops the
    // repeat if it has.
    if (!added && !demoted && !cardChanged) {
        sendDeviceList(channel);
        return;
    }
    if (!host_.savePairing(copy)) return;
    if (added) {
        host_.recordActivity(channel.peerName, "Added to your devices");
        host_.log("device list: added " + channel.peerName + "; " + std::to_string(memberCount()) + " device(s)");
    }
    sendDeviceList(channel);
    // The other devices must see the change too. The channel served just above is skipped if its
    // messages come out the same.
    pushDeviceLists();
}

// The channel may have closed before its message is handled, so the connection is checked first.
// An offer that yields no update is dropped without a reply.
void DeviceListSync::receiveDeviceList(const DeviceRoster::Offer& offer, const DeviceChannel& channel) {
    if (!host_.isConnected(channel.id)) return;
    const auto me = identityPublicKey();
    if (!me) return;
    HostPairingState copy = host_.pairing();
    const auto update = copy.receiveDeviceList(offer, channel.peerKey, *me, hasFullAccess(channel.peerKey),
                                               host_.revokedIdentities(), host_.now());
    if (!update) return;
    // When the list itself is unchanged the copy is thrown away and only a wanted reply goes out.
    applyDeviceListUpdate(*update, std::move(copy), channel, update->listChanged);
}

void DeviceListSync::receiveDeviceListKey(std::span<const std::uint8_t> key, const DeviceChannel& channel) {
    if (!host_.isConnected(channel.id)) return;
    const auto me = identityPublicKey();
    if (!me) return;
    HostPairingState copy = host_.pairing();
    const auto update = copy.receiveDeviceListKey(key, channel.peerKey, *me, host_.revokedIdentities(), host_.now());
    if (!update) return;
    host_.log("device list: this computer can add and remove devices");
    // Stores without looking at listChanged: the key received is itself part of what must be
    // saved.
    applyDeviceListUpdate(*update, std::move(copy), channel, true);
}

// Takes the changed state by value, saves it, and only then tells the rest of the host, so that
// nobody is dropped or let in on a state that was not stored.
void DeviceListSync::applyDeviceListUpdate(const HostPairingState::DeviceListUpdate& update, HostPairingState changed,
                                           const DeviceChannel& channel, bool store) {
    // The reply goes through the ordinary push, so a device that already has the same messages
    // gets nothing new.
    if (!store) {
        if (update.change.reply) pushDeviceLists();
        return;
    }
    if (!host_.savePairing(std::move(changed))) return;
    for (const auto& peer : update.dropped) host_.removeElsewhere(peer);
    for (const auto& peer : update.admitted) {
        // The session node has to know a new peer's key as well as the pairing state; the hook may
        // be unset.
        if (host_.sessionNodeAddPeer) host_.sessionNodeAddPeer(peer.publicKey);
        host_.recordActivity(peer.name, "Can connect: it is on your devices");
    }
    // Published once after the loop, however many peers were admitted.
    if (!update.admitted.empty() && host_.publishPresence) host_.publishPresence();

    using Result = DeviceRoster::Change::Result;
    if (update.change.result == Result::removed) {
        host_.recordActivity(channel.peerName, "This Mac was removed from its owner's devices");
    } else if (update.change.result == Result::joined) {
        host_.recordActivity(channel.peerName, "Added this Mac to its owner's devices");
        // The activity entry above is made even when notifications are not permitted. The peer's
        // name comes from the other device, so it is escaped before it goes into the text.
        if (host_.notifier && host_.notifier->requestAuthorization())
            host_.notifier->post("This Mac joined a device list",
                                 "\u201c" + wording::givenName(escapedNotificationText(channel.peerName)) +
                                     "\u201d added this Mac to its devices. Every phone on that list can now "
                                     "connect. Leave the list in Quillmere Host if you didn't expect this.");
    }
    // Reads as additions and removals: two admitted and one dropped give "+2 −1". The member count
    // is asked of the host again after the save.
    host_.log("device list: " + std::string(DeviceRoster::caseName(update.change.result)) + ", +" +
              std::to_string(update.admitted.size()) + " \u2212" + std::to_string(update.dropped.size()) + ", " +
              std::to_string(memberCount()) + " device(s)");
    pushDeviceLists();
}

void DeviceListSync::setDeviceListManager(std::span<const std::uint8_t> key, bool manager) {
    const auto me = identityPublicKey();
    if (!me) return;
    HostPairingState copy = host_.pairing();
    // False means there is nothing to save or push.
    if (!copy.setDeviceListManager(key, manager, *me)) return;
    if (host_.savePairing(std::move(copy))) pushDeviceLists();
}

// Marks a paired phone as the owner's own and syncs its open channels. A phone that is not
// connected has only the mark saved.
void DeviceListSync::markOwnDevice(const channel::TrustedPeer& peer) {
    const auto& state = host_.pairing();
    const auto found = std::ranges::find_if(state.peers, [&](const auto& p) { return sameKey(p.publicKey, peer.publicKey); });
    if (found == state.peers.end()) return;
    // Left out are peers whose access expires, those that came from the device list, and those
    // without full access; an absent fromDeviceList counts as false.
    if (found->accessExpires || found->fromDeviceList.value_or(false) || !hasFullAccess(found->publicKey)) return;
    // With no list yet the mark may go ahead; with one, this computer must be a manager of it.
    if (state.deviceList && !state.managesDeviceList()) return;
    HostPairingState copy = state;
    copy.markOwnDevice(peer.publicKey);
    if (!host_.savePairing(std::move(copy))) return;
    for (const DeviceChannel& channel : host_.admittedChannels())
        if (sameKey(channel.peerKey, peer.publicKey)) syncDeviceList(channel);
}

void DeviceListSync::leaveDeviceList() {
    HostPairingState copy = host_.pairing();
    // The peers returned are removed from the rest of the host only after the save, since a failed
    // one leaves this computer on the list.
    const auto taken = copy.leaveDeviceList();
    if (!host_.savePairing(std::move(copy))) return;
    for (const auto& peer : taken) host_.removeElsewhere(peer);
    host_.recordActivity("This Mac", "Left the device list");
}

// Removes a peer at the user's request and tells the caller what came of it.
HostPairingState::HandRemoval DeviceListSync::removeByHand(std::span<const std::uint8_t> key) {
    const auto me = identityPublicKey();
    if (!me) return {};
    const HostPairingState& state = host_.pairing();
    HostPairingState copy = state;
    auto removal = copy.removeByHand(key, *me, host_.now());
    // Compared before saving, while `state` still refers to the old pairing; an unchanged copy
    // needs no save or push.
    if (copy == state) return removal;
    // An empty result keeps the caller from taking an unsaved removal for a done one.
    if (!host_.savePairing(std::move(copy))) return {};
    // The other devices need the new list only when the removal reaches beyond this computer.
    if (removal.everywhere) pushDeviceLists();
    for (const auto& peer : removal.leftWith) host_.removeElsewhere(peer);
    return removal;
}

}  // namespace qm::host
