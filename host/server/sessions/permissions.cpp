// Changing a trusted device's permissions, with their effects in a fixed order, and the table
// of granted permissions kept in the settings.
#include "host/server/sessions/host_server.h"
#include "platform/crypto/crypto.h"

#include "kit/channel/secure_channel.h"
#include "platform/settings/settings_store.h"

#include <algorithm>

namespace qm::host::server {

wire::DevicePermissions HostServer::shownPermissions(const wire::DevicePermissions& flags) const {
    auto shown = flags;
    shown.setConsole(flags.console() && allowConsole_);
    if (flags.control() && hooks_.controlUnavailable && hooks_.controlUnavailable()) shown.setControl(false);
    return shown;
}

void HostServer::showPermissionsAgain() {
    const auto active = activeChannels_;
    for (const auto& channel : active) {
        channel->send(wire::msg::DevicePermissionsMessage{shownPermissions(permissionFlags(channel->peerFingerprint()))});
    }
}

void HostServer::saveDeviceGrants() {
    if (auto data = coding::encode(deviceGrants_)) {
        env_.settings->set("deviceGrants", settings::Data(data->begin(), data->end()));
    } else {
        env_.settings->remove("deviceGrants");
    }
}

void HostServer::sendNetworkFacts(const Channel& channel) {
    const bool access = hasAccess(channel->peerPublicKey());
    if (hooks_.sendReachabilityFacts) return hooks_.sendReachabilityFacts(channel, access);
    channel->send(wire::msg::Reachability{});
    if (access) channel->send(wire::msg::AwayFromHome{awayFromHome()});
}

void HostServer::setPermissions(wire::DevicePermissions flags, const channel::TrustedPeer& given) {
    // A copy: `given` may be an element of the pairing state that storing replaces.
    const channel::TrustedPeer peer = given;
    if (!isTrusted(peer.publicKey) || peer.grantedBy) return;
    const std::string fingerprint = peer.id();
    const auto old = permissionFlags(fingerprint);
    auto copy = pairing_;
    auto found = std::find_if(copy.peers.begin(), copy.peers.end(), [&](const auto& p) { return p.id() == fingerprint; });
    if (found == copy.peers.end()) return;
    found->permissions = flags;
    found->initialPrivateNetworkGrant.reset();
    bool demoted = false;
    if (!flags.isFullAccess() && identity_) {
        const auto me = identity_->publicKey();
        demoted = copy.demoteLimitedDevice(peer.publicKey, std::span<const std::uint8_t>(me.data(), me.size()));
    }
    if (!savePairing(std::move(copy))) return;
    deviceGrants_[fingerprint] = flags;
    saveDeviceGrants();
    applyPermissionChange(flags, old, peer);
    if (demoted) {
        recordActivity(peer.name, "Can no longer add devices: its access here is limited");
        if (hooks_.pushDeviceLists) hooks_.pushDeviceLists();
    } else if (!flags.isFullAccess() && pairing_.deviceList) {
        // This computer may not change the list: the device keeps the right it holds there.
        const auto member = pairing_.deviceList->member(peer.publicKey);
        if (member && member->manager) {
            recordActivity(peer.name, "Limited here, but it may still add devices: turn that off on a device that may");
        }
    }
    if (hooks_.signGrants) hooks_.signGrants(peer.publicKey, std::nullopt, true);
}

void HostServer::applyPermissionChange(const wire::DevicePermissions& now, const wire::DevicePermissions& old,
                                       const channel::TrustedPeer& peer) {
    // The services let go of what the device may no longer use (network access, consoles,
    // scripts and SSH, held keys and prompts, uploads and outgoing files).
    if (hooks_.permissionsWithdrawn) hooks_.permissionsWithdrawn(peer, old, now);

    const auto devicePermissions = wire::msg::DevicePermissionsMessage{shownPermissions(now)};
    if (now.screen() != old.screen() || now.audio() != old.audio()) {
        // The picture and sound of a session are set at its start: the device connects again.
        std::vector<Channel> channels;
        for (const auto& [key, channel] : admittedChannels_) {
            if (crypto::same_bytes(channel->peerPublicKey(), peer.publicKey)) channels.push_back(channel);
        }
        for (const auto& channel : channels) {
            channel->send(devicePermissions);
            channel->sendThenClose(wire::msg::Goodbye{});
            endSession(channel, false);
        }
    }
    const auto active = activeChannels_;
    for (const auto& channel : active) {
        if (!crypto::same_bytes(channel->peerPublicKey(), peer.publicKey)) continue;
        channel->send(devicePermissions);
        if (!now.privateNetwork()) channel->send(wire::msg::PrivateNetworkRevoked{});
        sendNetworkFacts(channel);
    }
    recordActivity(peer.name, "Permissions updated");
}

}  // namespace qm::host::server
