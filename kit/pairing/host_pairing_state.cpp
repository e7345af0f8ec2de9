/*
 * Carries the host's record of paired devices through its life: invites are registered, redeemed
 * into peers, and later expire or are forgotten. A redeemed invite leaves a receipt under the
 * device's key, which lets that device repeat the request. The time comes in as now, and
 * nextExpiry tells when removeExpired next has something to clear. The coding at the end writes
 * the state as one object and reads it back, with the grants kept as raw JSON.
 */
#include "kit/pairing/host_pairing_state.h"
#include "platform/crypto/crypto.h"

#include <algorithm>

namespace qm::pairing {

namespace {


}  // namespace

// Nothing comes back both when no grants are stored and when the holder exists without a value;
// write keeps the two apart.
std::optional<coding::Bytes> HostPairingState::grants() const {
    if (!savedGrants) return std::nullopt;
    return savedGrants->value;
}

// Passing nothing takes away the holder itself, so write leaves the member out instead of writing
// null.
void HostPairingState::setGrants(std::optional<coding::Bytes> value) {
    if (value) savedGrants = Lenient{std::move(value)};
    else savedGrants.reset();
}

// The ledger decides first, and only an accepted redemption changes the peers. A known device has
// its entry updated in place, so a key does not get a second one.
std::optional<HostPairingState::Admission> HostPairingState::redeem(std::string_view id, std::span<const std::uint8_t> secret,
                                                                    const channel::TrustedPeer& peer, coding::Date now) {
    if (secret.size() != 32) return std::nullopt;
    // Runs before the receipt lookup, so a retry works only until the invite's own expiry.
    std::erase_if(receipts, [&](const auto& item) { return !(item.second.expires > now); });
    const KeyBytes& key = peer.publicKey;
    auto known = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return crypto::same_bytes(p.publicKey, key); });
    const bool wasKnown = known != peers.end();

    auto outcome = invites.redeem(id, secret, now);
    switch (outcome.kind) {
        case InviteLedger::Redemption::Kind::expired:
        case InviteLedger::Redemption::Kind::wrongSecret:
            return std::nullopt;
        case InviteLedger::Redemption::Kind::unknown: {
            // The same device back with the invite it already redeemed, still holding its secret.
            const auto receipt = receipts.find(key);
            // A retry leaves the peer untouched, so changes made since the redemption stay. A
            // device forgotten in the meantime cannot return this way, as forget erases its
            // receipt too.
            if (wasKnown && receipt != receipts.end() && receipt->second.id == id &&
                secretMatches(secret, receipt->second.secretHash))
                return Admission::retry;
            return std::nullopt;
        }
        case InviteLedger::Redemption::Kind::accepted:
            break;
    }
    const InviteLedger::Record record = std::move(*outcome.record);
    // Each device has one receipt, so a later invite replaces the earlier one. Taking the key out
    // of lapsed lets settlePeers admit the device from a roster again.
    receipts.insert_or_assign(key, record);
    if (lapsed) lapsed->erase(key);
    const auto accessEnd = [&]() -> std::optional<coding::Date> {
        if (!record.accessDuration) return std::nullopt;
        return channel::AccessDurations::deadline(*record.accessDuration, now);
    };
    // The count at this moment becomes the baseline: removals from before this pairing do not make
    // settlePeers drop the peer, a later one does.
    const auto removalsSeen = [&]() -> std::optional<std::uint32_t> {
        if (!deviceList) return std::nullopt;
        return deviceList->removalCount(key);
    };

    if (wasKnown) {
        channel::TrustedPeer& entry = *known;
        // An invite with permissions replaces the access whole, end date included, so a peer
        // without an end can gain one. An invite without permissions leaves both as they are.
        if (record.permissions) {
            entry.permissions = record.permissions;
            entry.initialPrivateNetworkGrant.reset();
            entry.accessExpires = accessEnd();
            entry.ownDevice.reset();
        }
        // Tested only after the end date is settled, because a peer whose access ends is not
        // marked as an own device.
        if (record.ownDevice.value_or(false) && !entry.accessExpires) markOwnDevice(key);
        // The peer now rests on its own invite. With fromDeviceList and grantedBy cleared, neither
        // settlePeers nor applyGrants treats it as theirs to remove.
        entry.fromDeviceList.reset();
        entry.removalsSeen = removalsSeen();
        entry.grantedBy.reset();
        entry.reach = record.reach;
        entry.canInvite = record.canInvite;
        return Admission::existingPeer;
    }

    channel::TrustedPeer entry = peer;
    entry.initialPrivateNetworkGrant = record.includePrivateNetwork;
    entry.permissions = record.permissions;
    entry.accessExpires = accessEnd();
    entry.ownDevice = record.ownDevice.value_or(false) && !entry.accessExpires ? std::optional<bool>(true) : std::nullopt;
    entry.fromDeviceList.reset();
    entry.removalsSeen = removalsSeen();
    entry.reach = record.reach;
    entry.canInvite = record.canInvite;
    // Read before entry is moved away. markOwnDevice looks the peer up by key, so it can run only
    // after the push.
    const bool own = entry.ownDevice.value_or(false);
    peers.push_back(std::move(entry));
    if (own) markOwnDevice(key);
    return Admission::newPeer;
}

// Needs a stored administrator and an invite that verifies against it, this host and now. The
// claimed record then joins the ordinary invites and is redeemed like them.
bool HostPairingState::registerAdministratorInvite(const AdministratorInvite& invite,
                                                   std::span<const std::uint8_t> hostKey, coding::Date now) {
    if (!administrator) return false;
    auto claim = invite.verified(*administrator, hostKey, now);
    if (!claim) return false;
    // The map refuses a request id it has seen: an entry with deadline 100 still blocks its id at
    // 99 and is dropped at 100.
    std::erase_if(requestDeadlines, [&](const auto& item) { return !(item.second > now); });
    if (requestDeadlines.contains(claim->record.id)) return false;
    requestDeadlines[claim->record.id] = claim->deadline;
    invites.prune(now);
    invites.insert(std::move(claim->record));
    return true;
}

// Redeemed invites are included until they expire, so a device that must come back with the same
// invite is still covered.
std::vector<InviteLedger::Record> HostPairingState::enrollmentRecords(coding::Date now) const {
    std::vector<InviteLedger::Record> out = invites.outstanding(now);
    for (const auto& [key, record] : receipts)
        if (record.expires > now) out.push_back(record);
    return out;
}

bool HostPairingState::wasRedeemed(std::string_view inviteID) const {
    return std::ranges::any_of(receipts, [&](const auto& item) { return item.second.id == inviteID; });
}

// Dates already past count as well, so a result at or before now means removeExpired is due. A
// peer ending at 100 and a receipt ending at 80 give 80.
std::optional<coding::Date> HostPairingState::nextExpiry() const {
    std::optional<coding::Date> earliest;
    auto consider = [&](coding::Date date) {
        if (!earliest || date < *earliest) earliest = date;
    };
    for (const auto& record : invites.records) consider(record.expires);
    for (const auto& [key, record] : receipts) consider(record.expires);
    for (const auto& [id, deadline] : requestDeadlines) consider(deadline);
    for (const auto& peer : peers)
        if (peer.accessExpires) consider(*peer.accessExpires);
    return earliest;
}

void HostPairingState::removeExpired(coding::Date now) {
    std::vector<KeyBytes> ended;
    for (const auto& peer : peers)
        if (peer.accessExpires && !(*peer.accessExpires > now)) ended.push_back(peer.publicKey);
    // The keys were copied out first because forget erases from peers. Adding them to lapsed keeps
    // a roster that still lists the phone from admitting it again.
    for (const auto& key : ended) {
        if (!lapsed) lapsed.emplace();
        lapsed->insert(key);
        forget(key);
    }
    invites.prune(now);
    std::erase_if(receipts, [&](const auto& item) { return !(item.second.expires > now); });
    std::erase_if(requestDeadlines, [&](const auto& item) { return !(item.second > now); });
}

// The key must not point into peers: erasing shifts the entries, and the bytes it refers to would
// change midway. Callers here pass copies.
void HostPairingState::forget(std::span<const std::uint8_t> key) {
    std::erase_if(peers, [&](const auto& p) { return crypto::same_bytes(p.publicKey, key); });
    receipts.erase(KeyBytes(key.begin(), key.end()));
}

// An unknown key changes nothing. For a known one the memory of left rosters is cleared too, so
// the roots refused until now no longer stand in the way of joining.
void HostPairingState::markOwnDevice(std::span<const std::uint8_t> key) {
    auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return crypto::same_bytes(p.publicKey, key); });
    if (found == peers.end()) return;
    found->ownDevice = true;
    // Sets the baseline for settlePeers: with a count of 2 stored here, the peer stays at 2 and is
    // dropped at 3.
    if (deviceList) found->removalsSeen = deviceList->removalCount(key);
    else found->removalsSeen.reset();
    deviceListLeft.reset();
    deviceListRejoin.reset();
}

bool operator==(const HostPairingState& a, const HostPairingState& b) {
    // The keys are compared by their bytes, and only once both sides are known to have one or both
    // to lack it.
    const bool keysEqual = a.deviceListKey.has_value() == b.deviceListKey.has_value() &&
                           (!a.deviceListKey || std::ranges::equal(a.deviceListKey->view(), b.deviceListKey->view()));
    return a.peers == b.peers && a.invites == b.invites && a.administrator == b.administrator &&
           a.deviceList == b.deviceList && keysEqual && a.deviceListLeft == b.deviceListLeft &&
           a.deviceListRejoin == b.deviceListRejoin && a.lapsed == b.lapsed && a.savedGrants == b.savedGrants &&
           a.requestDeadlines == b.requestDeadlines && a.receipts == b.receipts;
}

}  // namespace qm::pairing

namespace qm::coding {

void Coding<pairing::HostPairingState>::write(Writer& w, const pairing::HostPairingState& v) {
    w.emptyObject();
    w.put("peers", v.peers);
    w.put("invites", v.invites);
    w.put("administrator", v.administrator);
    w.put("deviceList", v.deviceList);
    if (v.deviceListKey) w.member("deviceListKey").bytes(v.deviceListKey->view());
    w.put("deviceListLeft", v.deviceListLeft);
    w.put("deviceListRejoin", v.deviceListRejoin);
    w.put("lapsed", v.lapsed);
    // No holder leaves the member out, a holder without a value writes null, and a value goes in
    // as the JSON it already is.
    if (v.savedGrants) {
        Writer grants = w.member("grants");
        if (v.savedGrants->value) grants.json(*v.savedGrants->value);
        else grants.null();
    }
    w.put("requestDeadlines", v.requestDeadlines);
    w.put("receipts", v.receipts);
}

pairing::HostPairingState Coding<pairing::HostPairingState>::read(Reader& r) {
    pairing::HostPairingState state;
    // Anything but an object yields an empty state.
    if (!r.expectObject()) return state;
    state.peers = r.get<std::vector<channel::TrustedPeer>>("peers");
    state.invites = r.get<pairing::InviteLedger>("invites");
    state.administrator = r.getOptional<Bytes>("administrator");
    state.deviceList = r.getOptional<pairing::DeviceRoster>("deviceList");
    if (auto key = r.optionalMember("deviceListKey")) {
        Bytes raw = key->bytes();
        state.deviceListKey.emplace(raw);
        // The state has its own copy of the key by now, so the temporary bytes are wiped instead
        // of being left in freed memory.
        crypto::wipe(raw.data(), raw.size());
    }
    state.deviceListLeft = r.getOptional<std::set<Bytes>>("deviceListLeft");
    state.deviceListRejoin = r.getOptional<pairing::DeviceRoster::Rejoin>("deviceListRejoin");
    state.lapsed = r.getOptional<std::set<Bytes>>("lapsed");
    // Lenient: a value that is not a grant book keeps an empty holder (saved next as null).
    if (auto grants = r.optionalMember("grants")) {
        if (grants->isObject()) {
            state.savedGrants = pairing::HostPairingState::Lenient{grants->json()};
        } else {
            state.savedGrants = pairing::HostPairingState::Lenient{};
            // The holder stays empty, so the original JSON is kept aside here; write does not put
            // it back.
            state.unreadableGrants = grants->json();
        }
    }
    state.requestDeadlines = r.get<std::map<std::string, Date>>("requestDeadlines");
    state.receipts = r.get<std::map<Bytes, pairing::InviteLedger::Record>>("receipts");
    return state;
}

}  // namespace qm::coding
