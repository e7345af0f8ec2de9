// The pairing window and the pairing requests the user allows or declines.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"

#include <algorithm>

namespace qm::host::server {

// With no trusted device yet, pairing is open without a window, so a first device can ask as soon
// as trust is ready. Otherwise it is open until just before pairingOpenUntil_: at that exact time
// it already counts as closed.
bool HostServer::isPairingOpen() const {
    if (!trustReady_) return false;
    if (pairing_.peers.empty()) return true;
    return pairingOpenUntil_ && *pairingOpenUntil_ > now();
}

void HostServer::openPairing() {
    refusedPairing_.reset();
    pairingOpenUntil_ = coding::Date{now().secondsSinceReference + double(pairingWindow.count())};
    pairingCloser_.cancel();
    std::weak_ptr<bool> alive = alive_;
    // The handle is allocated first so that the callback can hold it and check its own
    // cancellation; pairingCloser_ keeps a copy through which openPairing and closePairing cancel
    // it.
    auto closer = std::make_shared<runtime::TimerHandle>();
    *closer = env_.executor->postAfter(pairingWindow, [this, alive, closer] {
        // A window opened again meanwhile has a closer of its own.
        if (alive.lock() && !closer->cancelled()) closePairing();
    });
    pairingCloser_ = *closer;
    changed();
}

void HostServer::closePairing() {
    pairingCloser_.cancel();
    pairingOpenUntil_.reset();
    for (const auto& request : pending_) request.channel->transport()->cancel();
    pending_.clear();
    changed();
}

// Matches by channel address, not by id, and returns a pointer into pending_: don't keep it across
// a change to that list.
PendingPairing* HostServer::pendingFor(const channel::SecureChannel& channel) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.channel.get() == &channel; });
    return found == pending_.end() ? nullptr : &*found;
}

void HostServer::declinePairing(const std::string& id) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.id == id; });
    if (found == pending_.end()) return;
    found->channel->sendThenClose(wire::msg::Goodbye{});
    pending_.erase(found);
    changed();
}

void HostServer::approvePairing(const std::string& id, wire::DevicePermissions permissions, bool ownDevice,
                                bool remember) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.id == id; });
    if (found == pending_.end()) return;
    found->permissions = permissions;
    found->ownDevice = ownDevice;
    found->remember = remember;
    found->macAccepted = true;
    changed();
    completePairing(id);
}

// The timer holds the channel weakly, so waiting doesn't keep a closed one alive. It finds the
// request by channel, so a newer request with the same id on another channel is not declined by
// the older timer.
void HostServer::dropPairingRequestLater(Channel channel) {
    std::weak_ptr<bool> alive = alive_;
    std::weak_ptr<channel::SecureChannel> weak = channel;
    env_.executor->postAfter(requestLifetime, [this, alive, weak] {
        auto channel = weak.lock();
        if (!alive.lock() || !channel) return;
        if (auto* request = pendingFor(*channel)) declinePairing(std::string(request->id));
    });
}

// Runs after each of the two consents, which may come in either order: approvePairing sets
// macAccepted, handleEvent sets phoneConfirmed. If the user approves first, that call stops at the
// flag check and the device's confirmation finishes the pairing.
void HostServer::completePairing(const std::string& id) {
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.id == id; });
    if (found == pending_.end()) return;
    if (!found->phoneConfirmed || !found->macAccepted) return;
    // A copy, because the request is erased from pending_ below while its name, id and channel are
    // still needed.
    const PendingPairing request = *found;
    const Key key = request.channel->peerPublicKey();

    if (request.remember) {
        if (revokedIdentities_.erase(key) > 0) changed();
        storeRevokedIdentities();
        auto copy = pairing_;
        std::erase_if(copy.peers, [&](const auto& peer) { return peer.publicKey == key; });
        channel::TrustedPeer peer(key, request.name, now());
        peer.permissions = request.permissions;
        // An own device needs full access: with ownDevice set but limited permissions, own is
        // false and the peer is stored as an ordinary trusted device.
        const bool own = request.ownDevice && request.permissions.isFullAccess();
        if (own) peer.ownDevice = true;
        if (copy.deviceList) peer.removalsSeen = copy.deviceList->removalCount(key);
        copy.peers.push_back(std::move(peer));
        if (own) copy.markOwnDevice(key);
        if (!savePairing(std::move(copy))) {
            // The storage failure is already reported; the request goes when its loop ends.
            request.channel->transport()->cancel();
            return;
        }
        sessionOnlyPermissions_.erase(request.id);
        if (hooks_.sessionNodeAddPeer) hooks_.sessionNodeAddPeer(key);
        if (hooks_.publishMeshCandidates) hooks_.publishMeshCandidates();
    } else {
        sessionOnlyTrust_.insert(key);
        // Kept for the run, so that the device gets what the user chose and not the default.
        sessionOnlyPermissions_[request.id] = request.permissions;
        if (hooks_.sessionNodeAddPeer) hooks_.sessionNodeAddPeer(key);
    }
    // Must come before closePairing, which cancels the transport of each request still pending and
    // would cut off the device just paired.
    std::erase_if(pending_, [&](const auto& p) { return p.id == id; });
    changed();
    if (request.remember) closePairing();
    log("paired with " + request.name + " (" + request.id + ")");
    postSessionStart(request.channel);
}

}  // namespace qm::host::server
