/*
 * Stores the courier's state as encoded bytes inside the pairing state and makes the grant-managed
 * peers match an access list. applyGrants walks the list, adding or updating a peer for each
 * usable entry and noting its key, then removes the grant peers whose key was not noted. The two
 * courier functions touch only the stored bytes, not the peers.
 */
#include "kit/pairing/host_pairing_grants.h"

#include <algorithm>

namespace qm::pairing {

std::optional<grants::GrantCourier::Saved> savedCourier(const HostPairingState& state) {
    auto bytes = state.grants();
    if (!bytes) return std::nullopt;
    auto saved = coding::decode<grants::GrantCourier::Saved>(*bytes);
    if (!saved) return std::nullopt;
    return std::move(*saved);
}

void setSavedCourier(HostPairingState& state, const std::optional<grants::GrantCourier::Saved>& saved) {
    if (!saved) {
        state.setGrants(std::nullopt);
        return;
    }
    auto bytes = coding::encode(*saved);
    // A Saved value always has a JSON form; should writing ever fail, the stored value stays.
    if (bytes) state.setGrants(std::move(*bytes));
}

GrantChanges applyGrants(HostPairingState& state, const std::vector<grants::Access>& access,
                         const std::set<KeyBytes>& suspended, coding::Date now) {
    GrantChanges changes;
    std::set<KeyBytes> covered;
    for (const auto& entry : access) {
        const KeyBytes& key = entry.subject.deviceKey;
        if (key.size() != 32) continue;
        // Access that ends exactly at now is over. Skipping the entry before its key is noted
        // means a peer it once brought in is removed below.
        if (entry.expires && !(*entry.expires > now)) continue;
        covered.insert(key);
        const std::optional<bool> isSuspended = suspended.count(key) ? std::optional<bool>(true) : std::nullopt;
        auto peer = std::find_if(state.peers.begin(), state.peers.end(),
                                 [&](const channel::TrustedPeer& p) { return p.publicKey == key; });
        if (peer != state.peers.end()) {
            // A peer without grantedBy was paired another way and stays as it is, even with an
            // entry for its key.
            if (!peer->grantedBy) continue;
            channel::TrustedPeer copy = *peer;
            copy.name = entry.subject.name;
            copy.permissions = entry.permissions;
            copy.accessExpires = entry.expires;
            copy.grantedBy = entry.issuer;
            copy.grantSuspended = isSuspended;
            if (!(copy == *peer)) {
                changes.changed.emplace_back(*peer, copy);
                *peer = std::move(copy);
            }
            continue;
        }
        channel::TrustedPeer added(key, entry.subject.name, now);
        added.permissions = entry.permissions;
        added.accessExpires = entry.expires;
        added.grantedBy = entry.issuer;
        added.grantSuspended = isSuspended;
        state.peers.push_back(added);
        changes.added.push_back(std::move(added));
    }
    for (const auto& p : state.peers)
        if (p.grantedBy && !covered.count(p.publicKey)) changes.removed.push_back(p);
    // forget erases from state.peers, so the removals are gathered first and carried out here over
    // copies.
    for (const auto& p : changes.removed) state.forget(p.publicKey);
    return changes;
}

}  // namespace qm::pairing
