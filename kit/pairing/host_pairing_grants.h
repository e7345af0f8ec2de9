// The host pairing state's side of grants: the grant courier's saved state kept in the pairing
// document, and bringing the peers that came in through grants into line with the courier's
// access list. Free functions over a HostPairingState the caller owns; main thread, like the
// state itself.
#pragma once

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "kit/grants/grant_courier.h"
#include "kit/pairing/host_pairing_state.h"

namespace qm::pairing {

struct GrantChanges {
    std::vector<channel::TrustedPeer> added;
    std::vector<std::pair<channel::TrustedPeer, channel::TrustedPeer>> changed;  // before, after
    std::vector<channel::TrustedPeer> removed;

    bool isEmpty() const { return added.empty() && changed.empty() && removed.empty(); }
    friend bool operator==(const GrantChanges&, const GrantChanges&) = default;
};

// The courier's saved state; nothing when none is stored or the stored value cannot be read.
std::optional<grants::GrantCourier::Saved> savedCourier(const HostPairingState& state);
// Stores the value whole; nothing removes the member from the document.
void setSavedCourier(HostPairingState& state, const std::optional<grants::GrantCourier::Saved>& saved);

// Adds, updates and removes the peers that grants manage (those with `grantedBy`); peers paired
// directly or by invite are never touched.
GrantChanges applyGrants(HostPairingState& state, const std::vector<grants::Access>& access,
                         const std::set<KeyBytes>& suspended, coding::Date now);

}  // namespace qm::pairing
