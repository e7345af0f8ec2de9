// What the device detail changes about a device's place among the person's own devices: making a
// device paired here one of them, letting a member add devices or not, and which other
// computers a device reaches through this computer's grants.
#include "host/server/sessions/host_server.h"

#include "host/wording/linux_words.h"
#include "platform/crypto/crypto.h"

#include "kit/channel/secure_channel.h"

#include <algorithm>

namespace qm::host::server {

std::optional<Key> HostServer::identityPublicKey() const {
    if (!identity_) return std::nullopt;
    const auto& key = identity_->publicKey();
    return Key(key.begin(), key.end());
}

void HostServer::markOwnDevice(const channel::TrustedPeer& given) {
    const channel::TrustedPeer peer = given;
    const auto found = std::find_if(pairing_.peers.begin(), pairing_.peers.end(),
                                    [&](const auto& p) { return crypto::same_bytes(p.publicKey, peer.publicKey); });
    if (found == pairing_.peers.end()) return;
    if (found->accessExpires || found->fromDeviceList.value_or(false) || found->grantedBy) return;
    if (!permissionFlags(found->id()).isFullAccess()) return;
    if (pairing_.deviceList && (!pairing_.managesDeviceList() || pairing_.deviceList->isMember(peer.publicKey))) return;
    auto copy = pairing_;
    copy.markOwnDevice(peer.publicKey);
    if (!savePairing(std::move(copy))) return;
    // Its open sessions bring it into the list now.
    if (!hooks_.offerDeviceList) return;
    for (const auto& channel : admittedChannels())
        if (crypto::same_bytes(channel->peerPublicKey(), peer.publicKey)) hooks_.offerDeviceList(channel);
}

void HostServer::setDeviceListManager(const Key& key, bool manager) {
    const auto me = identityPublicKey();
    if (!me) return;
    auto copy = pairing_;
    if (!copy.setDeviceListManager(key, manager, *me)) return;
    if (!savePairing(std::move(copy))) return;
    if (hooks_.pushDeviceLists) hooks_.pushDeviceLists();
}

void HostServer::leaveDeviceList() {
    if (hooks_.leaveDeviceList) hooks_.leaveDeviceList();
}

std::optional<std::vector<std::string>> HostServer::grantSourceText(const channel::TrustedPeer& peer) const {
    if (!peer.reach) return std::nullopt;
    if (peer.reach->kind == channel::InviteReach::Kind::all) return std::vector<std::string>{"all your devices"};
    const auto me = identityPublicKey();
    std::vector<std::string> names;
    for (const auto& key : peer.reach->devices) {
        if (me && crypto::same_bytes(key, *me)) continue;
        std::optional<std::string> name;
        if (hooks_.courierCardName) name = hooks_.courierCardName(key);
        names.push_back(name ? wording::givenName(*name) : std::string("a Mac no longer linked"));
    }
    if (names.empty()) return std::nullopt;
    return names;
}

}  // namespace qm::host::server
