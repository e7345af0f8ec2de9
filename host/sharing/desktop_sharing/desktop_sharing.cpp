// The desktop-sharing model: its making and stores, admission, the session reader, the screen
// lock and the host's own reasons to end a session; its questions, shown display and offers are
// beside it. Every timer and read holds the model weakly and finds an ended session no longer
// current.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/server/sessions/peer_name.h"
#include "host/sharing/desktop_sharing/sharing_parts.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/reach/network_info.h"
#include "kit/wire/wire_message.h"

#include <algorithm>

namespace qm::host::desktop {

DesktopSharing::Session::Session(Channel c)
    : channel(std::move(c)),
      peer(coding::base64Encode(channel->peerPublicKey())),
      name(server::shownPeerName(channel->peerName())),
      address(throttleKey(*channel)) {}

std::string DesktopSharing::Session::code() const {
    const auto& code = channel->comparisonCode();
    return code ? code->description() : std::string();
}

std::shared_ptr<DesktopSharing> DesktopSharing::make(DesktopSharingEnvironment env) {
    return std::shared_ptr<DesktopSharing>(new DesktopSharing(std::move(env)));
}

DesktopSharing::DesktopSharing(DesktopSharingEnvironment env)
    : env_(std::move(env)), gate_(runtime::ExecutorGate::make(*env_.executor)) {
    if (env_.load) {
        if (auto text = env_.load(grantsName)) {
            if (auto grants = decodeGrants(*text)) grants_ = std::move(*grants);
            else log("desktop sharing: the remembered computers could not be read; none are used");
        }
        if (auto text = env_.load(linkedName)) {
            if (auto keys = decodeLinkedKeys(*text)) linkedKeys_ = std::move(*keys);
        }
    }
}

DesktopSharing::~DesktopSharing() {
    gate_->close();
    lockWatch_.cancel();
    offerExpiry_.cancel();
    if (offerOpening_) offerOpening_->cancel();
    if (outgoing_) outgoing_->channel->transport()->cancel();
    for (const auto& session : sessions_) {
        session->timeout.cancel();
        session->heartbeat.cancel();
        session->quietLimit.cancel();
    }
}

void DesktopSharing::log(std::string_view line) const {
    if (env_.log) env_.log(line);
}

void DesktopSharing::changed() const {
    if (onChange) onChange();
}

double DesktopSharing::wallSeconds() const {
    return std::chrono::duration<double>(env_.executor->wallNow().time_since_epoch()).count();
}

bool DesktopSharing::locked() const { return env_.screenLocked && env_.screenLocked(); }

bool DesktopSharing::isCurrent(const SessionPtr& session) const {
    return session && std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

bool DesktopSharing::remoteControlActive() const {
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->isAsking() || s->control; });
}

// ---- admission ----

void DesktopSharing::accept(const Channel& channel) {
    const auto& key = channel->peerPublicKey();
    std::vector<SessionPtr> same;
    for (const auto& s : sessions_)
        if (s->channel->peerPublicKey() == key) same.push_back(s);
    // Sessions that never spoke hold no place among the viewers; at most two of them per address.
    const std::string address = throttleKey(*channel);
    std::size_t others = 0, quiet = 0;
    for (const auto& s : sessions_) {
        if (std::find(same.begin(), same.end(), s) != same.end()) continue;
        if (s->spoke) ++others;
        else if (s->address == address) ++quiet;
    }
    const auto now = env_.executor->now();
    const bool heard = std::any_of(same.begin(), same.end(), [&](const auto& s) { return now - s->lastHeard <= heardWithin; });
    if (locked() || others > otherComputersLimit || heard || quiet >= unconfirmedPerAddress) {
        const bool busy = !same.empty() && !locked();
        log("desktop sharing: refused " + server::shownPeerName(channel->peerName()) +
            (quiet >= unconfirmedPerAddress && !busy ? " (too many unconfirmed connections from its address)" : ""));
        channel->sendThenClose(wire::msg::DesktopState{std::string(mode::ended),
                                                       std::string(busy ? alreadyConnected : unavailable)});
        return;
    }
    for (const auto& s : same) end(s, connectedAgain);

    auto session = std::make_shared<Session>(channel);
    session->lastHeard = now;
    sessions_.push_back(session);
    log("desktop sharing: " + session->name + " connected");
    startLockWatch();
    armTimeout(session, env_.executor->wallNow() + admissionDeadline);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    session->quietLimit = env_.executor->postAfter(speakWithin, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s && !s->spoke) self->end(s, detail::sharingEnded);
    });
    channel->send(wire::msg::HostFeatures{{"platform.mac"}});
    sendState(channel, mode::pairing, detail::comparePrompt);
    readNext(session, std::make_shared<channel::EventStream>(channel->events()));
    changed();
}

// ---- the reader ----

void DesktopSharing::readNext(const SessionPtr& session, std::shared_ptr<void> holder) {
    auto stream = std::static_pointer_cast<channel::EventStream>(holder);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    stream->asyncNext([weak, gate = gate_, session, holder](channel::EventResult result) {
        auto shared = std::make_shared<channel::EventResult>(std::move(result));
        gate->post([weak, session, holder, shared] {
            auto self = weak.lock();
            if (!self) return;
            auto stop = [&] { self->end(session, detail::sharingEnded); };
            if (!*shared || !self->isCurrent(session) || self->locked()) return stop();
            auto& event = **shared;
            if (event.kind != channel::ChannelEvent::Kind::control || !event.message) return stop();
            session->lastHeard = self->env_.executor->now();
            std::weak_ptr<DesktopSharing> again = self;
            self->handle(session, *event.message, [again, session, holder] {
                if (auto model = again.lock(); model && model->isCurrent(session)) model->readNext(session, holder);
            });
        });
    });
}

void DesktopSharing::handle(const SessionPtr& session, const wire::WireMessage& message, std::function<void()> next) {
    using namespace wire::msg;
    if (const auto* m = message.as<DesktopRequest>()) {
        if (!session->confirmed || session->pending) return next();
        session->h264 = m->h264;
        return request(session, m->control, std::move(next));
    }
    if (const auto* m = message.as<DesktopState>(); m && m->mode == mode::compare && !session->confirmed &&
                                                     !session->comparing) {
        session->spoke = true;
        if (!askToPrompt(session)) return end(session, detail::notTakingRequests);
        session->comparing = true;
        if (releasePhoneInput) releasePhoneInput();
        releaseAllInput();
        if (onConsent) onConsent();
        changed();
        return next();
    }
    if (message.as<PairingConfirmed>()) {
        session->spoke = true;
        session->confirmed = true;
        session->comparing = false;
        changed();
        return next();
    }
    if (const auto* m = message.as<DesktopOffer>()) {
        if (incomingOffer(session, m->token, m->display)) next();
        return;
    }
    if (const auto* m = message.as<DesktopRedeem>()) {
        redeem(session, m->token);
        if (isCurrent(session)) next();
        return;
    }
    if (const auto* m = message.as<SelectDisplay>(); m && session->viewing && session->allowed.contains(m->id))
        return selectDisplay(m->id, session, std::move(next));
    if (message.as<ListSources>() && session->viewing) {
        sendSources(session);
        return next();
    }
    if (message.as<RequestKeyframe>() && session->viewing) {
        if (env_.video.requestKeyframe) env_.video.requestKeyframe(session->channel);
        return next();
    }
    if (const auto* m = message.as<Ping>()) {
        // A viewer that never reads is closed here; the next read ends its session.
        session->channel->sendReply(Pong{m->value});
        return next();
    }
    // The viewer's answers to the hub's round-trip probes keep its bitrate where its path allows.
    if (const auto* m = message.as<Pong>()) {
        if (env_.video.recordPong) env_.video.recordPong(session->channel, m->value);
        return next();
    }
    if (message.as<DesktopReleaseInput>()) {
        releaseInput(session);
        return next();
    }
    if (message.as<Goodbye>()) return end(session, detail::sharingEnded);
    remoteInput(session, message);
    next();
}

// ---- ending ----

void DesktopSharing::end(const SessionPtr& session, std::string_view reason) {
    if (!isCurrent(session)) return;
    if (env_.input.end) env_.input.end(session->channel);
    if (env_.video.removeViewer) env_.video.removeViewer(session->channel);
    std::erase(sessions_, session);
    session->timeout.cancel();
    session->heartbeat.cancel();
    session->quietLimit.cancel();
    log("desktop sharing: " + session->name + " ended: " + std::string(reason));
    session->channel->sendThenClose(wire::msg::DesktopState{std::string(mode::ended), std::string(reason)});
    if (sessions_.empty()) {
        lockWatch_.cancel();
        watchingLock_ = false;
    }
    changed();
}

void DesktopSharing::hostEnd(const SessionPtr& session, std::string_view reason) {
    if (session->until && !session->viewing) throttle_.forgive(session->address);
    end(session, reason);
}

void DesktopSharing::stopAll() {
    withdrawOffer(offerStopped);
    tickets_.clear();
    const auto list = sessions_;
    for (const auto& s : list) hostEnd(s, detail::sharingEnded);
}

void DesktopSharing::displayLost(const channel::SecureChannel* channel) {
    for (const auto& s : sessions_) {
        if (s->channel.get() != channel) continue;
        hostEnd(s, displayUnavailable);
        return;
    }
}

void DesktopSharing::forget(const std::string& ipv4, const std::string& ipv6) {
    std::optional<std::string> removed;
    if (auto found = linkedKeys_.find(ipv4); found != linkedKeys_.end()) {
        removed = found->second;
        linkedKeys_.erase(found);
    }
    saveLinkedKeys();
    if (removed) forgetGrant(*removed);
    const auto list = sessions_;
    for (const auto& s : list) {
        const auto host = addressOf(*s->channel);
        const auto canonical = host ? reach::NetworkInfo::canonical(*host) : std::string();
        if (canonical == ipv4 || canonical == ipv6) hostEnd(s, detail::sharingEnded);
    }
}

void DesktopSharing::forgetGrant(const std::string& peer) {
    if (outgoing_ && coding::base64Encode(outgoing_->channel->peerPublicKey()) == peer) withdrawOffer(offerForgotten);
    std::erase_if(tickets_, [&](const auto& entry) { return coding::base64Encode(entry.second.peer) == peer; });
    grants_.erase(peer);
    saveGrants();
    const auto list = sessions_;
    for (const auto& s : list)
        if (s->peer == peer) hostEnd(s, detail::sharingEnded);
    changed();
}

void DesktopSharing::endRemote(const std::function<bool(const channel::SecureChannel&)>& isLocal) {
    const auto list = sessions_;
    for (const auto& s : list)
        if (!isLocal(*s->channel)) end(s, detail::sharingEnded);
}

// ---- the screen lock ----

void DesktopSharing::startLockWatch() {
    if (watchingLock_ || !env_.screenLocked) return;
    watchingLock_ = true;
    pollLock();
}

void DesktopSharing::pollLock() {
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    lockWatch_ = env_.executor->postAfter(lockPoll, [weak] {
        auto self = weak.lock();
        if (!self || !self->watchingLock_) return;
        if (!self->locked()) return self->pollLock();
        self->log("desktop sharing: the screen locked; every session ends");
        self->stopAll();
    });
}

// ---- stores ----

void DesktopSharing::saveGrants() {
    if (!env_.store || !env_.store(grantsName, encodeGrants(grants_)))
        log("desktop sharing: the remembered computers could not be saved; the stored ones stay");
}

void DesktopSharing::saveLinkedKeys() {
    if (!env_.store || !env_.store(linkedName, encodeLinkedKeys(linkedKeys_)))
        log("desktop sharing: the linked computers' identities could not be saved");
}

}  // namespace qm::host::desktop
