// Invites made here and their redemption: the addresses and enrollment candidates an invite
// carries, minting one into the ledger, and a device that comes back with the id and secret.
#include "host/server/sessions/host_server.h"

#include "host/wording/date_texts.h"
#include "host/wording/linux_words.h"
#include "kit/channel/secure_channel.h"
#include "kit/reach/network_info.h"
#include "kit/wire/session_messages.h"
#include "platform/crypto/crypto.h"

#include <algorithm>

namespace qm::host::server {

namespace {

void addAddressOnce(std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> HostServer::inviteAddresses() const {
    std::vector<std::string> out;
    if (hooks_.remoteAccessAddresses) {
        for (auto& address : hooks_.remoteAccessAddresses()) addAddressOnce(out, std::move(address));
    }
    const auto addressTexts = [](const std::vector<reach::NetworkInfo::InterfaceAddress>& list) {
        std::vector<std::string> texts;
        for (const auto& address : list)
            if (!address.isIPv6) texts.push_back(address.address);
        return texts;
    };
    if (const auto port = listeningPort(); port != 0) {
        const auto local =
            hooks_.localAddresses ? hooks_.localAddresses() : addressTexts(reach::NetworkInfo::interfaceAddresses());
        for (const auto& address : local) {
            if (!reach::NetworkInfo::isLocal(address) || address.rfind("127.", 0) == 0 ||
                reach::NetworkInfo::isQuillmereNetwork(address))
                continue;
            addAddressOnce(out, pairing::PairingInvite::joinAddress(address, port));
        }
        // Last, this computer's own address in the private network: a phone already on it (one
        // of the person's own, or one that reaches a linked computer) comes in through it, also
        // where this computer has no other network. Connections over it are let in only while
        // away from home is on.
        if (awayFromHome()) {
            const auto overlay = hooks_.privateNetworkAddresses
                                     ? hooks_.privateNetworkAddresses()
                                     : addressTexts(reach::NetworkInfo::privateNetworkAddresses());
            for (const auto& address : overlay)
                if (reach::NetworkInfo::isQuillmereNetwork(address))
                    addAddressOnce(out, pairing::PairingInvite::joinAddress(address, port));
        }
    }
    if (out.size() > maxInviteAddresses) out.resize(maxInviteAddresses);
    return out;
}

std::vector<std::string> HostServer::enrollmentCandidates() const {
    if (!awayFromHome()) return {};
    if (!hooks_.sessionMeshCandidates || hooks_.sessionMeshCandidates().empty()) return {};
    return hooks_.inviteMeshCandidates ? hooks_.inviteMeshCandidates() : std::vector<std::string>{};
}

std::optional<pairing::PairingInvite> HostServer::makeInvite(const std::string& origin,
                                                             const wire::DevicePermissions& permissions,
                                                             std::optional<channel::AccessDuration> accessDuration,
                                                             bool ownDevice, std::optional<channel::InviteReach> reach,
                                                             bool canInvite) {
    const auto refuse = [this](InviteRefusal why) -> std::optional<pairing::PairingInvite> {
        inviteRefusal_ = why;
        return std::nullopt;
    };
    if (!trustReady_ || !identity_) return refuse(InviteRefusal::notReady);
    if (sharingPaused_) return refuse(InviteRefusal::sharingPaused);
    auto addresses = inviteAddresses();
    const bool relayInUse = hooks_.hostedRelayInUse && hooks_.hostedRelayInUse();
    const bool supportsRelay = awayFromHome() && relayInUse;
    const auto candidates = enrollmentCandidates();
    if (addresses.empty() && candidates.empty() && !supportsRelay) {
        log("no invite made from the " + origin + ": no address, enrollment candidate or relay to offer");
        return refuse(awayFromHome() ? InviteRefusal::noWayIn : InviteRefusal::noWayInFromAway);
    }
    const bool supportsKnock = !candidates.empty() && relayInUse;

    const auto at = now();
    auto copy = pairing_;
    pairing::InviteLedger::MintOptions options;
    options.supportsKnock = supportsKnock;
    options.supportsRelay = supportsRelay;
    options.permissions = permissions;
    options.accessDuration = accessDuration;
    options.ownDevice = ownDevice;
    options.reach = reach;
    options.canInvite = canInvite;
    auto minted = copy.invites.mint(at, double(inviteLifetime.count()), origin, options);
    const auto record = minted.record;
    if (!savePairing(std::move(copy))) return refuse(InviteRefusal::notSaved);
    inviteRefusal_.reset();

    if (permissions.privateNetwork() && hooks_.privateNetworkWanted) hooks_.privateNetworkWanted();
    if (reach && hooks_.grantRoundWanted) hooks_.grantRoundWanted();
    recordActivity("Invite", "Made from the " + origin + ", valid until " + views::shortTime(record.expires));
    log("invite " + record.id + " made from the " + origin + "; " + std::to_string(addresses.size()) +
        " address(es)");

    pairing::PairingInvite invite;
    invite.macName = displayName();
    const auto& key = identity_->publicKey();
    invite.macKey.assign(key.begin(), key.end());
    invite.id = record.id;
    invite.secret = minted.secret;
    invite.addresses = std::move(addresses);
    invite.enrollmentCandidates = enrollmentCandidates();
    invite.supportsRelay = supportsRelay;
    invite.supportsKnock = supportsKnock;
    invite.ownDevice = record.ownDevice.value_or(false);
    invite.expires = record.expires;
    return invite;
}

bool HostServer::redeemInvite(const Channel& channel, std::string_view id, std::span<const std::uint8_t> secret) {
    if (!trustReady_ || sharingPaused_ || (!awayFromHome() && !isLocal(*channel))) return false;
    if (secret.size() != 32) return false;
    expireAccess();

    const Key key(channel->peerPublicKey().begin(), channel->peerPublicKey().end());
    const std::string fingerprint = channel->peerFingerprint();
    const std::string name = nameOf(*channel);
    const auto before = permissionFlags(fingerprint);

    auto copy = pairing_;
    const auto admission = copy.redeem(id, secret, channel::TrustedPeer(key, name, now()), now());
    if (!admission) return false;
    if (*admission == pairing::HostPairingState::Admission::retry) return true;
    if (!savePairing(std::move(copy))) return false;

    if (sessionOnlyTrust_.erase(key) > 0) changed();
    const auto stored = std::find_if(pairing_.peers.begin(), pairing_.peers.end(),
                                     [&](const auto& peer) { return crypto::same_bytes(peer.publicKey, key); });
    const bool found = stored != pairing_.peers.end();
    if (found && hooks_.networkAccessDeadline) hooks_.networkAccessDeadline(fingerprint, stored->accessExpires);

    if (*admission == pairing::HostPairingState::Admission::existingPeer && found) {
        const channel::TrustedPeer peer = *stored;
        applyPermissionChange(permissionFlags(fingerprint), before, peer);
        recordActivity("Invite", peer.name + " renewed its access with an invite");
        if (hooks_.signGrants) hooks_.signGrants(key, std::nullopt, true);
        return true;
    }

    if (revokedIdentities_.erase(key) > 0) changed();
    storeRevokedIdentities();
    if (hooks_.sessionNodeAddPeer) hooks_.sessionNodeAddPeer(key);
    if (hooks_.publishPresence) hooks_.publishPresence();
    log("paired with " + name + " (" + fingerprint + ") by invite " + std::string(id));
    recordActivity(name, std::string("Paired by invite (") + (isLocal(*channel) ? "local network" : "remotely") + ")");
    if (hooks_.notifyUser) {
        hooks_.notifyUser("New phone paired", "\u201c" + wording::givenName(name) +
                                                  "\u201d paired with this Mac using an invite. Remove it in "
                                                  "Quillmere Host if you didn't expect this.");
    }
    if (hooks_.signGrants) hooks_.signGrants(key, std::nullopt, false);
    return true;
}

std::string inviteRefusalText(HostServer::InviteRefusal refusal, std::string_view what) {
    const std::string opening = "Couldn\u2019t make " + std::string(what) + ": ";
    switch (refusal) {
        case HostServer::InviteRefusal::notReady:
            return opening + "Quillmere Host is still loading its key and its paired devices. Try again in a moment; "
                             "if this stays, its status line in the menu says why.";
        case HostServer::InviteRefusal::sharingPaused:
            return opening + "sharing is paused. Resume sharing first.";
        case HostServer::InviteRefusal::noWayIn:
            return opening + "a phone would have no way to reach this computer. It has no address on a local "
                             "network or on the private network, and Quillmere\u2019s relay isn\u2019t allowed. "
                             "Connect to a network, or turn on the private network.";
        case HostServer::InviteRefusal::noWayInFromAway:
            return opening + "this computer has no address on a local network, and with \u201cReach this computer "
                             "away from home\u201d off a phone can\u2019t reach it any other way, the private network "
                             "included. Connect to a network, or turn that on in Settings \u203a Remote Access.";
        case HostServer::InviteRefusal::notSaved:
            return opening + "the invite couldn\u2019t be saved with the paired devices.";
    }
    return opening + "unknown reason.";
}

}  // namespace qm::host::server
