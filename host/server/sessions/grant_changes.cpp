// Devices that reach this computer through grants of the person's other computers: what the
// server does once the grant exchange's courier added, changed or removed such a device, and
// whether a grant a device presents may be looked at.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/pairing/host_pairing_grants.h"

#include <algorithm>

namespace qm::host::server {

namespace {

// The four-iterator form of std::equal compares lengths as well as bytes, so keys of different
// sizes are unequal and neither span is read past its end.
bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string named(const channel::TrustedPeer& peer) { return peer.name + " (" + peer.id() + ")"; }

}  // namespace

bool HostServer::mayTakePresentedGrant(const channel::SecureChannel& channel) const {
    return trustReady_ && !sharingPaused_ && (awayFromHome() || isLocal(channel));
}

// Everything after the save acts on devices that are already stored: if the save fails, no hook is
// called, no session is ended and nobody is announced.
bool HostServer::adoptGrantChanges(pairing::HostPairingState state, const pairing::GrantChanges& changes,
                                   bool courierStateChanged) {
    if (!trustReady_) return false;
    // A courier state that changed without touching a device is still stored. The three loops then
    // have nothing to do, and the call returns true.
    if (!courierStateChanged && changes.isEmpty()) return false;
    if (!savePairing(std::move(state))) return false;

    for (const auto& peer : changes.added) {
        if (peer.grantSuspended.value_or(false))
            log("grants: " + named(peer) + " waits until this computer has checked for removals");
        const std::string by = addedByName(peer).value_or("another computer");
        // A device removed here that another computer's grant brings back: said where the
        // owner looks, since a notification may never be seen.
        if (revokedIdentities_.erase(peer.publicKey) > 0) {
            log("grants: " + named(peer) + " was removed on this computer and is back through an invite made on " + by);
            recordActivity(peer.name, "Removed here before, back through an invite made on " + by);
            changed();
        }
        // Written after the erase above, because the constructor reads this setting back:
        // otherwise the device would count as removed again after a restart.
        storeRevokedIdentities();
        if (hooks_.sessionNodeAddPeer) hooks_.sessionNodeAddPeer(peer.publicKey);
        log("grants: " + named(peer) + " may reach this computer, invited on " + by);
        recordActivity(peer.name, "Added by an invite made on " + by);
    }

    for (const auto& [before, after] : changes.changed) {
        const bool wasSuspended = before.grantSuspended.value_or(false);
        const bool suspended = after.grantSuspended.value_or(false);
        if (wasSuspended != suspended) {
            log("grants: " + named(after) +
                (suspended ? " waits until this computer has checked for removals" : " is let in again"));
            if (suspended) {
                // Matching channels are copied out before any is ended, so endSession is free to
                // change admittedChannels_ without disturbing this iteration. The copies also keep
                // each channel alive through both calls.
                std::vector<Channel> channels;
                for (const auto& [id, channel] : admittedChannels_) {
                    if (sameKey(channel->peerPublicKey(), after.publicKey)) channels.push_back(channel);
                }
                for (const auto& channel : channels) {
                    channel->sendThenClose(wire::msg::Goodbye{});
                    endSession(channel, true);
                }
                if (hooks_.cutDeviceRelayedConnections) hooks_.cutDeviceRelayedConnections(after.id());
            }
            // The old peer is given the new suspension flag and compared again. If only the flag
            // changed, say from false to true, the two are equal and the rest is skipped; if the
            // access end moved too, they differ and that change is applied below.
            auto alike = before;
            alike.grantSuspended = after.grantSuspended;
            if (alike == after) continue;
        }
        log("grants: " + named(after) + " access changed");
        // The new permissions go first, the old ones second. Absent permissions count as the
        // defaults on both sides, so going from none to an explicit default set is no difference.
        applyPermissionChange(after.permissions.value_or(PendingPairing::defaultPermissions()),
                              before.permissions.value_or(PendingPairing::defaultPermissions()), after);
        // The network service and the device's sessions are told of a removed end too, as an empty
        // value. accessShortened needs an end to exist, but runs for a later one as well as an
        // earlier one.
        if (before.accessExpires != after.accessExpires) {
            if (hooks_.networkAccessDeadline) hooks_.networkAccessDeadline(after.id(), after.accessExpires);
            if (after.accessExpires && hooks_.accessShortened) hooks_.accessShortened(after);
            for (const auto& channel : activeChannels_) {
                if (sameKey(channel->peerPublicKey(), after.publicKey)) {
                    channel->send(wire::msg::DeviceAccessExpires{after.accessExpires});
                }
            }
        }
    }

    for (const auto& peer : changes.removed) {
        log("grants: " + named(peer) + " no longer has a grant for this computer");
        removeDevices(peer, std::nullopt, false, true);
    }
    // A device let in here finds this computer's presence note.
    if (!changes.added.empty() && hooks_.publishPresence) hooks_.publishPresence();
    // Runs after all three loops, since added, changed and removed devices can each alter which
    // deadline comes next.
    scheduleExpiryTimer();
    return true;
}

}  // namespace qm::host::server
