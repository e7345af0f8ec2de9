// The desktop-sharing model's offers: tickets issued and redeemed, offers other computers make, and
// this computer's own screen offers to another computer, from opening to expiry.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/server/sessions/peer_name.h"
#include "host/sharing/desktop_sharing/sharing_parts.h"
#include "kit/channel/event_stream.h"
#include "kit/wire/mesh_types.h"
#include "kit/reach/network_info.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"

#include <algorithm>

namespace qm::host::desktop {

// ---- offers and tickets ----

std::string DesktopSharing::issueTicket(const std::vector<std::uint8_t>& peerKey, std::uint32_t display) {
    // Expired tickets are dropped whenever a new one is made, so tokens that nobody redeems do not
    // pile up.
    pruneTickets();
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    auto token = crypto::hex_lower(bytes);
    // The ticket is bound to one viewer key and one display, and redeem() checks the key against
    // the channel that presents the token.
    tickets_[token] = Ticket{peerKey, display, env_.executor->wallNow() + ticketLife};
    return token;
}

void DesktopSharing::pruneTickets() {
    const auto now = env_.executor->wallNow();
    // A ticket whose end equals the current time is already expired, the same boundary that
    // redeem() uses.
    std::erase_if(tickets_, [&](const auto& entry) { return !(entry.second.until > now); });
}

void DesktopSharing::redeem(const SessionPtr& session, const std::string& token) {
    const auto found = tickets_.find(token);
    // The end() test comes before found is dereferenced. The expiry is checked again here because
    // pruning happens only when tickets are made, so an expired one may still be in the map.
    const bool valid = session->confirmed && !session->viewing && found != tickets_.end() &&
                       found->second.until > env_.executor->wallNow() &&
                       found->second.peer == session->channel->peerPublicKey();
    if (!valid) return end(session, detail::sharingEnded);
    session->invitedDisplay = found->second.display;
    // Erasing the ticket makes it good for one use. The display stays on the session until
    // request() consumes it.
    tickets_.erase(found);
    changed();
}

bool DesktopSharing::incomingOffer(const SessionPtr& session, const std::string& token, const std::string& display) {
    // A session carries one matter at a time: one that is viewing, already asking or already
    // holding an offer is refused. The name limit counts bytes, not characters.
    const bool fits = !session->viewing && !session->pending && !session->offered &&
                      addressOf(*session->channel).has_value() && isOfferToken(token) &&
                      display.size() <= offeredNameLimit;
    if (!fits) {
        end(session, detail::sharingEnded);
        return false;
    }
    // Asked only after the shape checks, so a malformed offer does not reach the prompt throttle.
    // On success this has also set the deadline and armed the time-out.
    if (!askToPrompt(session)) {
        end(session, detail::notTakingRequests);
        return false;
    }
    session->offered = Offered{token, server::shownPeerName(display)};
    releaseAllInput();
    if (releasePhoneInput) releasePhoneInput();
    if (onConsent) onConsent();
    changed();
    return true;
}

void DesktopSharing::openOffer(const SessionPtr& session) {
    // The answer can come after the session has ended or without an offer on it; then nothing
    // happens.
    if (!isCurrent(session) || !session->offered) return;
    const auto host = addressOf(*session->channel);
    if (!host) return;
    // In its plain form (a dual-stack listener reports IPv4 peers as mapped IPv6): the viewer pins
    // the computer's identity under this address, and a person types it dotted.
    const auto address = reach::NetworkInfo::canonical(*host);
    throttle_.letIn(session->address);
    session->until.reset();
    // The offering computer waits for this accepted state in readOffer(), so it has to go out
    // before the session is ended below.
    sendState(session->channel, mode::accepted, detail::openingShared);
    const OfferTarget target{session->name, address, session->channel->peerPublicKey(), session->offered->token};
    if (onOpenOffer) onOpenOffer(target);
    else log("desktop sharing: no viewer here to open the offered screen");
    end(session, detail::sharingEnded);
}

// ---- this computer's screen offers ----

void DesktopSharing::offer(const std::string& host, std::uint16_t port, channel::DeviceIdentity identity,
                           wire::DisplayInfo display) {
    withdrawOffer("");
    // Read after withdrawOffer() has raised the counter: if it stood at 4, this offer is attempt
    // 5, and callbacks that still carry 4 are recognised as stale.
    const auto attempt = offerAttempt_;
    offerStatus_ = offerConnecting;
    // The expiry already runs while connecting, so an attempt that gets no answer also ends.
    restartOfferExpiry();
    identity.desktopSession = true;
    // Kept so that offerOpened() can tell when the connection has led back to this computer.
    const std::vector<std::uint8_t> ownKey(identity.publicKey().begin(), identity.publicKey().end());
    auto opening = env_.connect ? env_.connect(host, port, identity) : channel::SecureChannel::connect(host, port, identity);
    offerOpening_ = opening;
    changed();
    if (!opening) return offerOpened(attempt, ownKey, display, nullptr);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    opening->onDone([weak, gate = gate_, attempt, ownKey, display](channel::OpenResult result) {
        Channel opened = result ? *result : nullptr;
        // An opened channel must not be left without an owner: offerOpened() takes it, or it is
        // cancelled when the model is gone or the gate refuses the post.
        const bool posted = gate->post([weak, attempt, ownKey, display, opened] {
            if (auto self = weak.lock()) self->offerOpened(attempt, ownKey, display, opened);
            else if (opened) opened->transport()->cancel();
        });
        if (!posted && opened) opened->transport()->cancel();
    });
}

void DesktopSharing::offerOpened(std::uint64_t attempt, const std::vector<std::uint8_t>& ownKey,
                                 const wire::DisplayInfo& display, const Channel& opened) {
    const bool current = attempt == offerAttempt_;
    // Only the current attempt may clear this; a late result from an older one would otherwise
    // drop the handle that withdrawOffer() needs to cancel the newer opening.
    if (current) offerOpening_.reset();
    if (!opened) {
        if (!current) return;
        outgoing_.reset();
        offerStatus_ = offerUnreachable;
        return changed();
    }
    // A channel that opens after its offer was withdrawn or replaced is closed, and the newer
    // offer's state stays untouched.
    if (!current) return opened->transport()->cancel();
    if (opened->peerPublicKey() == ownKey) {
        // Waiting for the expiry would only delay the same outcome.
        opened->transport()->cancel();
        log("desktop sharing: the screen offer reached this computer itself; it was not sent");
        offerStatus_ = offerUnreachable;
        return changed();
    }
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    const auto name = server::shownPeerName(opened->peerName());
    // The token exists from here on, but no ticket does until sendOffer(), so it cannot be
    // redeemed before the person sends the offer.
    outgoing_ = Outbound{opened, display, crypto::hex_lower(bytes), name};
    offerStatus_ = "Offer this display to " + name + ".";
    changed();
    // Reading starts before the offer is sent, so a channel that closes while the person is still
    // deciding is noticed.
    readOffer(attempt, std::make_shared<channel::EventStream>(opened->events()));
}

void DesktopSharing::readOffer(std::uint64_t attempt, std::shared_ptr<void> holder) {
    auto stream = std::static_pointer_cast<channel::EventStream>(holder);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    // Capturing holder keeps the stream alive until the read completes. One event is read at a
    // time, and the handler asks for the next.
    stream->asyncNext([weak, gate = gate_, attempt, holder](channel::EventResult result) {
        auto shared = std::make_shared<channel::EventResult>(std::move(result));
        gate->post([weak, attempt, holder, shared] {
            auto self = weak.lock();
            // A withdrawn or replaced offer hears nothing more from its old channel.
            if (!self || attempt != self->offerAttempt_ || !self->outgoing_) return;
            auto& result = *shared;
            if (!result) {
                if (result.error().is(channel::ChannelError::Kind::closed)) {
                    // The token is read from outgoing_, so the ticket has to be erased before
                    // outgoing_ is reset.
                    self->tickets_.erase(self->outgoing_->token);
                    self->offerStatus_ = offerClosed;
                } else {
                    self->offerStatus_ = offerUnreachable;
                }
                self->outgoing_.reset();
                return self->changed();
            }
            if (result->kind == channel::ChannelEvent::Kind::control && result->message) {
                const auto* state = result->message->as<wire::msg::DesktopState>();
                if (state && state->mode == mode::accepted) {
                    // The ticket is left in place on acceptance, because the other computer still
                    // has to redeem it on a session of its own. Only the expiry stops, so that it
                    // does not overwrite the status.
                    self->offerExpiry_.cancel();
                    self->offerStatus_ = self->outgoing_->name + " accepted the screen.";
                    // Copied out first, since reset() destroys the record that holds the channel.
                    auto channel = self->outgoing_->channel;
                    self->outgoing_.reset();
                    channel->transport()->cancel();
                    return self->changed();
                }
            }
            self->readOffer(attempt, holder);
        });
    });
}

void DesktopSharing::sendOffer() {
    // An existing ticket marks the offer as already sent, so a second call does not send it twice.
    if (!outgoing_ || tickets_.count(outgoing_->token)) return;
    // The other person gets a full offerLife from the sending, whatever time was spent connecting
    // and deciding.
    restartOfferExpiry();
    pruneTickets();
    // Stored before the message goes out, so the token is already valid when the other computer
    // receives it.
    tickets_[outgoing_->token] =
        Ticket{outgoing_->channel->peerPublicKey(), outgoing_->display.id, env_.executor->wallNow() + ticketLife};
    outgoing_->channel->send(wire::msg::DesktopOffer{outgoing_->token, outgoing_->display.name});
    offerStatus_ = offerWaiting;
    changed();
}

void DesktopSharing::withdrawOffer(std::string_view status) {
    // Raised before anything is cancelled, so callbacks set off by the cancelling already count as
    // stale.
    ++offerAttempt_;
    if (offerOpening_) offerOpening_->cancel();
    offerOpening_.reset();
    offerExpiry_.cancel();
    if (outgoing_) {
        // An offer that was never sent has no ticket, and erasing an absent token does nothing.
        tickets_.erase(outgoing_->token);
        outgoing_->channel->transport()->cancel();
    }
    outgoing_.reset();
    offerStatus_ = std::string(status);
    changed();
}

void DesktopSharing::restartOfferExpiry() {
    offerExpiry_.cancel();
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    const auto attempt = offerAttempt_;
    offerExpiry_ = env_.executor->postAfter(offerLife, [weak, attempt] {
        auto self = weak.lock();
        if (!self || attempt != self->offerAttempt_) return;
        self->withdrawOffer("");
        // Set after withdrawOffer(), which overwrites the status, and announced again so that the
        // expired text is shown.
        self->offerStatus_ = offerExpired;
        self->changed();
    });
}

std::optional<std::string> linkedComputerAddress(std::string_view address,
                                                 const std::vector<std::vector<std::uint8_t>>& linkedKeys) {
    const auto canonical = reach::NetworkInfo::canonical(address);
    for (const auto& key : linkedKeys) {
        const auto ipv4 = mesh::MeshConfig::overlayAddress(key);
        // A match in either address family returns the IPv4 form, so one computer has the same
        // address text however it connected.
        if (canonical == ipv4 || canonical == mesh::MeshConfig::overlayAddress6(key)) return ipv4;
    }
    return std::nullopt;
}

}  // namespace qm::host::desktop
