// Admission: what happens to every authenticated channel that reaches the host server.
#include "host/server/sessions/host_server.h"

#include "kit/channel/address_block.h"
#include "kit/channel/secure_channel.h"
#include "kit/reach/network_info.h"

#include <algorithm>

namespace qm::host::server {

namespace {

// The sender's address block (IPv4 address, IPv6 /64); nothing without an address.
std::optional<std::string> blockOf(const channel::SecureChannel& channel) {
    // The address can be missing, and an empty result then means "unknown", which callers have to
    // handle before they compare blocks.
    const auto host = channel.remoteHost();
    if (!host) return std::nullopt;
    return channel::addressBlock(*host);
}

}  // namespace

// A channel without a remote address counts as not local, so the checks built on this refuse when
// in doubt. The hook, when set, replaces the network lookup entirely.
bool HostServer::isLocal(const channel::SecureChannel& channel) const {
    const auto host = channel.remoteHost();
    if (!host) return false;
    return hooks_.isOnSameLAN ? hooks_.isOnSameLAN(*host) : reach::NetworkInfo::isOnSameLAN(*host);
}

// Sorts the channel by purpose, and the order matters: the sharing and route policy comes first
// and binds trusted devices too, then desktop sessions, health probes and invites, each of which
// returns. Only what remains is treated as an ordinary session or a pairing attempt.
void HostServer::admit(Channel channel) {
    const std::string fp = channel->peerFingerprint();
    const std::string name = nameOf(*channel);
    // Expiry runs before trust is read, so the decision below already reflects it.
    expireAccess();
    const auto& key = channel->peerPublicKey();
    const bool trusted = isTrusted(key) || sessionOnlyTrust_.contains(key);
    log("handshake ok with " + name + " (" + fp + ") trusted=" + (trusted ? "true" : "false"));

    // Away from home switched off limits every channel to the local network, whatever its trust.
    // The Goodbye goes out with the close.
    if (!trustReady_ || sharingPaused_ || (!awayFromHome() && !isLocal(*channel))) {
        log("sharing or route policy refused " + name);
        channel->sendThenClose(wire::msg::Goodbye{});
        return;
    }

    if (channel->desktopSession()) {
        if (hooks_.desktopAccept) hooks_.desktopAccept(channel);
        else channel->transport()->cancel();
        return;
    }

    if (channel->healthProbe()) {
        if (!trusted) return channel->transport()->cancel();
        const bool capture = hooks_.captureAllowed && hooks_.captureAllowed();
        channel->sendThenClose(wire::msg::HealthStatus{isLocal(*channel), capture});
        return;
    }

    if (channel->invitePairing()) {
        // A trusted device may redeem an invite even when none is outstanding here. For an unknown
        // one, an outstanding invite or at least two grant book owners is required; with no hook,
        // or a count of 1, the channel is cancelled.
        if (trusted) return awaitInviteRedemption(channel, fp);
        if (!pairing_.invites.outstanding(now()).empty()) return awaitInviteRedemption(channel, fp);
        // An invite made on another owner's computer may be redeemed here.
        const auto owners = hooks_.grantBookOwners ? hooks_.grantBookOwners() : std::nullopt;
        if (!owners || *owners < 2) return channel->transport()->cancel();
        return awaitInviteRedemption(channel, fp);
    }

    if (trusted) {
        postSessionStart(channel);
        std::weak_ptr<bool> alive = alive_;
        // The task captures a bare this, so it must find alive_ still held before it touches the
        // server. The captured channel keeps itself alive until then.
        env_.executor->post([this, alive, channel, fp] {
            if (alive.lock()) receiveLoop(channel, fp);
        });
        return;
    }

    // An unknown device: a pairing attempt.
    const bool held = std::any_of(pairing_.peers.begin(), pairing_.peers.end(), [&](const auto& peer) {
        return peer.publicKey == key && peer.grantSuspended.value_or(false);
    });
    // Reached only when the key did not count as trusted above: the peer is known but its grant is
    // suspended. The true in NotPaired sets this answer apart from the plain refusal below, and no
    // pairing request is made.
    if (held) {
        log(name + " (" + fp + ") waits until this computer has checked for removals");
        channel->sendThenClose(wire::msg::NotPaired{true});
        return;
    }
    // notPaired goes first whatever follows; a refusal without a word closes right after it
    // (sent with the close, so the close cannot drop it).
    const wire::msg::NotPaired notPaired{false};
    if (!isLocal(*channel)) {
        log("refused pairing request from outside the local network");
        channel->send(notPaired);
        channel->sendThenClose(wire::msg::Goodbye{});
        return;
    }
    const bool duplicate = std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.id == fp; });
    const auto block = blockOf(*channel);
    const auto fromBlock = std::count_if(pending_.begin(), pending_.end(),
                                         [&](const auto& p) { return p.channel && blockOf(*p.channel) == block; });
    // The limits are tested before the new request is added, so the pending list can reach
    // maxPendingRequests but not pass it. A channel without a comparison code is refused as well,
    // since the request would have no code to carry.
    if (!channel->comparisonCode() || pending_.size() >= maxPendingRequests || duplicate ||
        fromBlock >= std::ptrdiff_t(maxPendingRequestsPerAddress)) {
        channel->sendThenClose(notPaired);
        return;
    }
    // Tested after the limits, so a duplicate or surplus request does not overwrite
    // refusedPairing_.
    if (!isPairingOpen()) {
        log("pairing is closed: refused " + name);
        refusedPairing_ = RefusedPairing{name, now()};
        changed();
        channel->sendThenClose(notPaired);
        return;
    }
    // Sent without closing: the channel stays open while the request is pending, and the receive
    // loop posted below goes on reading from it.
    channel->send(notPaired);
    PendingPairing request;
    request.id = fp;
    request.name = name;
    request.code = channel->comparisonCode();
    request.channel = channel;
    pending_.push_back(std::move(request));
    changed();
    dropPairingRequestLater(channel);
    // Both notifications come after the request is in pending_, so whoever they call can already
    // find it.
    if (env_.shell && env_.shell->pairingRequestHandler) env_.shell->pairingRequestHandler();
    if (hooks_.requestAttention) hooks_.requestAttention();
    std::weak_ptr<bool> alive = alive_;
    env_.executor->post([this, alive, channel, fp] {
        if (alive.lock()) receiveLoop(channel, fp);
    });
}

// Parks the channel in awaitingInvite_ with a deadline and starts its receive loop. It ends
// through the timer here or through stopWaitingForInvite.
void HostServer::awaitInviteRedemption(Channel channel, std::string fingerprint) {
    if (awaitingInvite_.size() > maxAwaitingInvite) return channel->transport()->cancel();
    // One address (IPv6: one /64) holds at most two of the places, so that a single sender cannot
    // take them all.
    if (const auto block = blockOf(*channel)) {
        const auto sameHost = std::count_if(awaitingInvite_.begin(), awaitingInvite_.end(), [&](const auto& entry) {
            return blockOf(*entry.second->channel) == block;
        });
        if (sameHost >= std::ptrdiff_t(maxAwaitingInvitePerAddress)) return channel->transport()->cancel();
    }
    std::weak_ptr<bool> alive = alive_;
    // The timer holds the channel weakly so that a pending deadline does not keep a finished one
    // alive.
    std::weak_ptr<channel::SecureChannel> weak = channel;
    auto timer = env_.executor->postAfter(inviteWait, [this, alive, weak] {
        auto channel = weak.lock();
        if (!alive.lock() || !channel) return;
        auto found = awaitingInvite_.find(channel.get());
        if (found == awaitingInvite_.end()) return;
        // Erasing drops the entry's hold on the channel; the locked local copy keeps it valid for
        // the log line and the Goodbye.
        awaitingInvite_.erase(found);
        log("no invite from " + nameOf(*channel) + " in time");
        channel->sendThenClose(wire::msg::Goodbye{});
    });
    awaitingInvite_[channel.get()] = std::make_unique<AwaitingInvite>(AwaitingInvite{channel, timer});
    env_.executor->post([this, alive, channel, fingerprint] {
        if (alive.lock()) receiveLoop(channel, fingerprint);
    });
}

// Cancels the deadline and gives the place back. Calling it for a channel that is not waiting, or
// a second time, does nothing.
void HostServer::stopWaitingForInvite(const channel::SecureChannel& channel) {
    auto found = awaitingInvite_.find(&channel);
    if (found == awaitingInvite_.end()) return;
    found->second->timer.cancel();
    awaitingInvite_.erase(found);
}

}  // namespace qm::host::server
