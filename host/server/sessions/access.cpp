// Permissions, live trust, access deadlines, storing the pairing state, removal, session end
// and ending every connection.
#include "host/server/sessions/host_server.h"
#include "kit/wire/console_messages.h"
#include "platform/crypto/crypto.h"

#include "host/server/sessions/pairing_storage.h"
#include "kit/channel/secure_channel.h"
#include "platform/settings/settings_store.h"

#include <algorithm>

namespace qm::host::server {

namespace {

runtime::WallTime wallTime(coding::Date date) {
    return runtime::WallTime(std::chrono::duration_cast<runtime::WallClock::duration>(
        std::chrono::duration<double>(date.unixSeconds())));
}


}  // namespace

wire::DevicePermissions HostServer::permissionFlags(const std::string& fingerprint) const {
    const channel::TrustedPeer* match = nullptr;
    for (const auto& peer : pairing_.peers) {
        if (peer.id() == fingerprint) {
            match = &peer;
            break;
        }
    }
    return permissionFlags(fingerprint, match);
}

wire::DevicePermissions HostServer::permissionFlags(const std::string& fingerprint,
                                                    const channel::TrustedPeer* match) const {
    if (match && match->permissions) return *match->permissions;
    // A device allowed for this run only keeps what the user chose for it.
    if (auto chosen = sessionOnlyPermissions_.find(fingerprint); chosen != sessionOnlyPermissions_.end()) {
        return chosen->second;
    }
    if (auto grant = deviceGrants_.find(fingerprint); grant != deviceGrants_.end()) return grant->second;
    const bool network = match && match->initialPrivateNetworkGrant.value_or(false);
    return {true, true, true, network, false, true, true};
}

bool HostServer::isTrusted(std::span<const std::uint8_t> key) const {
    if (!trustReady_) return false;
    const auto current = now();
    for (const auto& peer : pairing_.peers) {
        if (!crypto::same_bytes(peer.publicKey, key)) continue;
        if (peer.accessExpires && !(*peer.accessExpires > current)) continue;
        if (peer.grantSuspended.value_or(false)) continue;
        return true;
    }
    return false;
}

bool HostServer::isConnected(const channel::SecureChannel& channel) const {
    return std::any_of(connected_.begin(), connected_.end(), [&](const auto& d) { return d.id == &channel; });
}

void HostServer::setAccessDuration(channel::AccessDuration duration, const channel::TrustedPeer& peer) {
    if (peer.grantedBy) return;
    expireAccess();
    auto copy = pairing_;
    const std::string fingerprint = peer.id();
    auto found = std::find_if(copy.peers.begin(), copy.peers.end(), [&](const auto& p) { return p.id() == fingerprint; });
    if (found == copy.peers.end()) return;
    found->accessExpires = channel::AccessDurations::deadline(duration, now());
    auto changedPeer = *found;
    // A device whose access ends may not manage the device list.
    bool demoted = false;
    if (changedPeer.accessExpires && identity_) {
        const auto me = identity_->publicKey();
        demoted = copy.demoteLimitedDevice(changedPeer.publicKey, std::span<const std::uint8_t>(me.data(), me.size()));
    }
    if (!savePairing(std::move(copy))) return;
    if (demoted) {
        recordActivity(changedPeer.name, "Can no longer add devices: its access here ends");
        if (hooks_.pushDeviceLists) hooks_.pushDeviceLists();
    }
    if (hooks_.networkAccessDeadline) hooks_.networkAccessDeadline(fingerprint, changedPeer.accessExpires);
    if (changedPeer.accessExpires && hooks_.accessShortened) hooks_.accessShortened(changedPeer);
    for (const auto& channel : activeChannels_) {
        if (crypto::same_bytes(channel->peerPublicKey(), changedPeer.publicKey)) {
            channel->send(wire::msg::DeviceAccessExpires{changedPeer.accessExpires});
        }
    }
    if (hooks_.signGrants) hooks_.signGrants(changedPeer.publicKey, std::nullopt, true);
}

void HostServer::scheduleExpiryTimer() {
    expiryTimer_.cancel();
    expiryTimer_ = {};
    if (!trustReady_) return;
    const auto next = pairing_.nextExpiry();
    if (!next) return;
    std::weak_ptr<bool> alive = alive_;
    expiryTimer_ = env_.executor->postAtWallTime(wallTime(*next), [this, alive] {
        if (alive.lock()) expireAccess();
    });
}

void HostServer::expireAccess() {
    const auto current = now();
    const auto next = pairing_.nextExpiry();
    if (!next || *next > current) return scheduleExpiryTimer();
    // Collected first: each removal stores a new pairing state.
    std::vector<channel::TrustedPeer> expired;
    for (const auto& peer : pairing_.peers) {
        if (peer.accessExpires && !(*peer.accessExpires > current)) expired.push_back(peer);
    }
    for (const auto& peer : expired) removeDevices(peer, peer.accessExpires, false, false);
    saveWithoutExpired();
}

void HostServer::saveWithoutExpired() {
    auto copy = pairing_;
    copy.removeExpired(now());
    if (savePairing(std::move(copy)) || !trustReady_) return;
    // The removed devices are refused already (their keys are revoked); the stored state and
    // the timers of the other devices' ends follow once the disk takes it.
    std::weak_ptr<bool> alive = alive_;
    expiryTimer_.cancel();
    expiryTimer_ = env_.executor->postAfter(expirySaveRetry, [this, alive] {
        if (alive.lock()) saveWithoutExpired();
    });
}

bool HostServer::savePairing(pairing::HostPairingState state) {
    if (!trustReady_ || !storage_) return false;
    const auto status = storage_->save(state);
    if (status == secret_store::status_io) {
        // The store's files could not be written (a full disk, say), while what they hold is
        // still good: every device stays trusted and connected as last saved. This change is
        // not kept; the caller says so, and the next save tries again.
        log("pairing storage: couldn't save a change (" + secretStoreError(status).full +
            "); the devices stay as last saved");
        if (status_ != storageWriteFailedStatus) statusBeforeSaveFailure_ = status_;
        setStatus(std::string(storageWriteFailedStatus));
        return false;
    }
    if (status != secret_store::status_success) {
        trustReady_ = false;
        changed();
        updateInviteMesh();
        setStatus(std::string(storageUnavailableStatus));
        disconnectAll(DisconnectReason::storageUnavailable);
        return false;
    }
    pairing_ = std::move(state);
    if (statusBeforeSaveFailure_) {
        if (status_ == storageWriteFailedStatus) setStatus(*statusBeforeSaveFailure_);
        statusBeforeSaveFailure_.reset();
    }
    changed();
    scheduleExpiryTimer();
    updateInviteMesh();
    if (hooks_.writeNetworkConfig) hooks_.writeNetworkConfig();
    return true;
}

void HostServer::updateInviteMesh() {
    const bool offered = trustReady_ && !sharingPaused_ && awayFromHome();
    std::vector<pairing::InviteLedger::Record> records;
    if (offered) records = pairing_.enrollmentRecords(now());
    // Knocks come through the hosted relay: without it in use here nobody reads them.
    if (!hooks_.hostedRelayInUse || !hooks_.hostedRelayInUse()) {
        for (auto& record : records) record.supportsKnock.reset();
    }
    if (hooks_.inviteMeshUpdate) hooks_.inviteMeshUpdate(std::move(records));
}

bool HostServer::setInviteAdministrator(std::optional<Key> key) {
    if (key && key->size() != 32) return false;
    auto copy = pairing_;
    if (key) copy.administrator = pairing::KeyBytes(key->begin(), key->end());
    else copy.administrator.reset();
    for (const auto& record : copy.invites.outstanding(now())) {
        if (record.origin == "command line") copy.invites.cancel(record.id);
    }
    return savePairing(std::move(copy));
}

void HostServer::removeDevices(const channel::TrustedPeer& given, std::optional<coding::Date> expiredAt,
                               bool elsewhere, bool inviteEnded) {
    // A copy: `given` may be an element of the pairing state that storing replaces. No step
    // stops the ones after it: a state that cannot be stored still ends the device's sessions.
    const channel::TrustedPeer peer = given;
    const std::string fingerprint = peer.id();
    sessionOnlyTrust_.erase(peer.publicKey);
    sessionOnlyPermissions_.erase(fingerprint);
    std::vector<channel::TrustedPeer> leftWith;
    if (!elsewhere) {
        if (revokedIdentities_.insert(peer.publicKey).second) changed();
        storeRevokedIdentities();
        auto copy = pairing_;
        if (identity_) {
            const auto me = identity_->publicKey();
            const std::span<const std::uint8_t> mine(me.data(), me.size());
            if (!expiredAt && !inviteEnded) {
                auto removal = copy.removeByHand(peer.publicKey, mine, now());
                if (removal.everywhere) recordActivity(peer.name, "Removed from your devices everywhere");
                if (pairing_.deviceList && !copy.deviceList) {
                    recordActivity("This Mac", "Left the device list \u201c" + peer.name + "\u201d could add devices to");
                }
                leftWith = std::move(removal.leftWith);
            } else {
                copy.demoteLimitedDevice(peer.publicKey, mine);
            }
        }
        copy.forget(peer.publicKey);
        savePairing(std::move(copy));
        for (const auto& other : leftWith) removeDevices(other, std::nullopt, true, false);
    }
    std::vector<Channel> channels;
    for (const auto& [key, channel] : admittedChannels_) {
        if (crypto::same_bytes(channel->peerPublicKey(), peer.publicKey)) channels.push_back(channel);
    }
    for (const auto& channel : channels) {
        channel->send(wire::msg::PrivateNetworkRevoked{});
        if (!expiredAt) {
            channel->sendThenClose(wire::msg::Goodbye{});
            endSession(channel, true);
        } else {
            endSession(channel, true);
            channel->sendThenClose(wire::msg::DeviceAccessExpired{*expiredAt});
        }
    }
    std::vector<Channel> asking;
    for (const auto& request : pending_) {
        if (crypto::same_bytes(request.channel->peerPublicKey(), peer.publicKey)) asking.push_back(request.channel);
    }
    if (!asking.empty()) {
        for (const auto& channel : asking) channel->transport()->cancel();
        std::erase_if(pending_, [&](const auto& p) { return std::find(asking.begin(), asking.end(), p.channel) != asking.end(); });
        changed();
    }
    if (hooks_.deviceRemoved) hooks_.deviceRemoved(peer);
    if (deviceGrants_.erase(fingerprint) > 0) saveDeviceGrants();
    std::string action = "Removed";
    if (elsewhere) action = "Removed from your devices on another device";
    else if (inviteEnded) action = "Access through an invite ended";
    else if (expiredAt) action = "Access expired";
    recordActivity(peer.name, action);
    if (!elsewhere && hooks_.pushDeviceLists) hooks_.pushDeviceLists();
}

void HostServer::endSession(const Channel& channel, bool revoked) {
    if (admittedChannels_.erase(channel.get()) == 0) return;  // already ended
    std::erase_if(connected_, [&](const auto& d) { return d.id == channel.get(); });
    const bool last = connected_.empty();
    if (last && hooks_.installUpdateIfIdle) hooks_.installUpdateIfIdle();
    std::erase(activeChannels_, channel);
    phoneFeatures_.erase(channel.get());
    sessionPrompts_.erase(channel.get());
    if (last) promptsOnScreen_.clear();
    changed();
    // The services let go of the channel: viewer, input (held keys released), features, file
    // transfers, thumbnails, consoles detached.
    if (hooks_.sessionEnded) hooks_.sessionEnded(channel, revoked);
    if (last) {
        stopSessionTimers();
        if (hooks_.remoteSessionActive) hooks_.remoteSessionActive(false);
        if (hooks_.lastSessionEnded) hooks_.lastSessionEnded();
    }
}

void HostServer::disconnectAll(DisconnectReason reason) {
    auto waiting = std::move(awaitingInvite_);
    awaitingInvite_.clear();
    for (auto& [key, entry] : waiting) {
        entry->timer.cancel();
        entry->channel->transport()->cancel();
    }
    auto requests = std::move(pending_);
    pending_.clear();
    for (auto& request : requests) request.channel->sendThenClose(wire::msg::Goodbye{});
    std::vector<Channel> admitted;
    for (const auto& [key, channel] : admittedChannels_) admitted.push_back(channel);
    for (const auto& channel : admitted) {
        channel->sendThenClose(wire::msg::Goodbye{});
        endSession(channel, false);
    }
    changed();
    const bool paused = reason == DisconnectReason::sharingPaused;
    if (hooks_.closeConsoles) {
        hooks_.closeConsoles(std::string(paused ? wire::msg::console_text::sharingPaused : wire::msg::console_text::storageUnavailable));
    }
    if (hooks_.cancelScripts) hooks_.cancelScripts();
    if (hooks_.cutRelayedConnections) hooks_.cutRelayedConnections();
    log(std::string(paused ? "sharing paused: " : "pairing storage unavailable: ") + "disconnected " +
        std::to_string(admitted.size()) + " session(s)");
}

}  // namespace qm::host::server
