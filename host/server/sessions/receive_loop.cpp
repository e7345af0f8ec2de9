// Each admitted channel's receive loop: its events one at a time on the main executor, the
// messages of admission time handled here and the rest handed to the dispatcher; then the end
// of the loop with its clean-up.
#include "host/server/sessions/host_server.h"

#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"

#include <algorithm>

namespace qm::host::server {

void HostServer::receiveLoop(Channel channel, std::string fingerprint) {
    if (!loops_.insert(channel.get()).second) return;  // one loop per channel
    auto stream = std::make_shared<channel::EventStream>(channel->events());
    readNext(std::move(channel), std::move(fingerprint), stream);
}

void HostServer::readNext(Channel channel, std::string fingerprint, std::shared_ptr<channel::EventStream> stream) {
    std::weak_ptr<bool> alive = alive_;
    auto gate = gate_;
    stream->asyncNext([this, alive, gate, channel, fingerprint, stream](channel::EventResult result) {
        auto shared = std::make_shared<channel::EventResult>(std::move(result));
        gate->post([this, alive, channel, fingerprint, stream, shared] {
            if (!alive.lock()) return;
            if (!*shared) {
                const auto& failure = shared->error();
                endLoop(channel, failure.is(channel::ChannelError::Kind::closed)
                                     ? std::nullopt
                                     : std::optional<std::string>(failure.describe()));
                return;
            }
            // A step that finishes later reads on itself (file data, see handleEvent).
            auto readOn = [this, alive, channel, fingerprint, stream] {
                if (alive.lock()) readNext(channel, fingerprint, stream);
            };
            if (handleEvent(channel, fingerprint, std::move(**shared), std::move(readOn))) {
                readNext(channel, fingerprint, stream);
            }
        });
    });
}

bool HostServer::handleEvent(const Channel& channel, const std::string& fingerprint, channel::ChannelEvent event,
                             std::function<void()> readOn) {
    // A device whose access has run out is taken out before anything it sent is looked at.
    const auto& key = channel->peerPublicKey();
    auto peer = std::find_if(pairing_.peers.begin(), pairing_.peers.end(), [&](const auto& p) { return p.publicKey == key; });
    if (peer != pairing_.peers.end() && peer->accessExpires && !(*peer->accessExpires > now())) {
        const auto expired = *peer;
        removeDevices(expired, expired.accessExpires, false, false);
        channel->transport()->cancel();  // also a channel that had no session
        endLoop(channel, std::nullopt);
        return false;
    }

    const wire::WireMessage* message = event.kind == channel::ChannelEvent::Kind::control && event.message
                                           ? &*event.message
                                           : nullptr;

    if (awaitingInvite_.contains(channel.get())) {
        stopWaitingForInvite(*channel);
        if (message && message->is<wire::msg::PresentGrant>()) {
            std::string token = message->as<wire::msg::PresentGrant>()->token;
            if (hooks_.acceptPresentedGrant) hooks_.acceptPresentedGrant(channel, std::move(token));
            else channel->sendThenClose(wire::msg::Goodbye{});
            endLoop(channel, std::nullopt);
            return false;
        }
        if (message && message->is<wire::msg::RedeemInvite>()) {
            const auto* redeem = message->as<wire::msg::RedeemInvite>();
            handleRedeemInvite(channel, redeem->id, redeem->secret);
            return true;
        }
        channel->transport()->cancel();
        endLoop(channel, std::nullopt);
        return false;
    }

    // The same gates as a connected device's messages: away from home, and the pause switch.
    const auto gatesPass = [&] {
        if (!awayFromHome() && !isLocal(*channel)) return false;
        return !sharingPaused_;
    };

    if (event.kind == channel::ChannelEvent::Kind::file) {
        if (!isConnected(*channel) || !gatesPass() || !hooks_.fileData) return true;
        // The next event is read once the record is taken: the uploads hold back a fast sender.
        hooks_.fileData(std::move(event.bytes), channel, std::move(readOn));
        return false;
    }
    if (!message) return true;  // video and audio from a device are not used

    if (auto* request = pendingFor(*channel)) {
        if (const auto* redeem = message->as<wire::msg::RedeemInvite>()) {
            std::erase_if(pending_, [&](const auto& p) { return p.channel == channel; });
            changed();
            handleRedeemInvite(channel, redeem->id, redeem->secret);
        } else if (message->is<wire::msg::PairingConfirmed>()) {
            request->phoneConfirmed = true;
            changed();
            completePairing(fingerprint);
        }
        return true;
    }

    if (isConnected(*channel)) {
        if (!gatesPass()) return true;
        if (const auto* redeem = message->as<wire::msg::RedeemInvite>()) {
            handleRedeemInvite(channel, redeem->id, redeem->secret);
        } else {
            dispatch(*message, channel);
        }
    }
    return true;
}

void HostServer::handleRedeemInvite(const Channel& channel, std::string id, std::vector<std::uint8_t> secret) {
    const bool accepted = redeemInvite(channel, id, secret);
    std::fill(secret.begin(), secret.end(), 0);
    if (!accepted) {
        channel->sendThenClose(wire::msg::Goodbye{});
        return;
    }
    channel->finishInviteAdmission();
    channel->send(wire::msg::InviteAccepted{id});
    if (!isConnected(*channel)) postSessionStart(channel);
}

void HostServer::endLoop(const Channel& channel, std::optional<std::string> error) {
    if (loops_.erase(channel.get()) == 0) return;
    const std::string name = nameOf(*channel);
    log(error ? name + " disconnected: " + *error : name + " closed the connection");
    const auto before = pending_.size();
    std::erase_if(pending_, [&](const auto& p) { return p.channel == channel; });
    if (pending_.size() != before) changed();
    // Only a channel that had a session marks this computer busy: a device that never got in
    // must not be able to hold that state.
    if (hadSession_.erase(channel.get()) > 0 && hooks_.presenceBusyUntil) {
        hooks_.presenceBusyUntil(coding::Date{now().secondsSinceReference + double(busyAfterSession.count())});
    }
    endSession(channel, false);
    stopWaitingForInvite(*channel);
}

}  // namespace qm::host::server
