// The desktop-sharing model: admission, the session reader, questions and answers, control, the
// shown display, the heartbeat, tickets and the host's own reasons to end a session. Every
// timer and read holds the model weakly and finds an ended session no longer current.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/server/server/peer_name.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/base64.h"
#include "kit/mesh/mesh_types.h"
#include "kit/reach/network_info.h"
#include "kit/wire/wire_message.h"
#include "platform/crypto/crypto.h"

#include <algorithm>
#include <cmath>

namespace qm::host::desktop {

namespace {

namespace mode = wire::msg::desktop_mode;
namespace detail = wire::msg::desktop_detail;

constexpr std::string_view grantsName = "desktopSharingGrants";
constexpr std::string_view linkedName = "desktopLinkedIdentities";
constexpr std::string_view unavailable = "Desktop sharing is unavailable.";
constexpr std::string_view alreadyConnected = "This computer is already connected. Trying again…";
constexpr std::string_view connectedAgain = "Connected again.";
constexpr std::string_view screenRecordingOff = "Allow Screen Recording in the host Mac’s Privacy & Security settings.";
constexpr std::string_view captureStopped = "Display capture stopped. Check Screen Recording access.";
constexpr std::string_view viewerDisconnected = "Viewer disconnected.";
constexpr std::string_view displayUnavailable = "The shared display became unavailable.";
constexpr std::string_view keptControl = "The host kept control.";
constexpr std::string_view offerConnecting = "Connecting to the recipient…";
constexpr std::string_view offerUnreachable = "The recipient could not be reached.";
constexpr std::string_view offerClosed = "The recipient closed the offer.";
constexpr std::string_view offerWaiting = "Waiting for the recipient to accept.";
constexpr std::string_view offerExpired = "The offer expired.";
constexpr std::string_view offerForgotten = "The offer was withdrawn: you forgot that computer.";
constexpr std::string_view offerStopped = "Sharing stopped, so the offer was withdrawn.";

void sendState(const Channel& channel, std::string_view m, std::string_view d) {
    channel->send(wire::msg::DesktopState{std::string(m), std::string(d)});
}

std::optional<std::string> addressOf(const channel::SecureChannel& channel) { return channel.remoteHost(); }

// The source a session's questions count against: its address, or the peer that came through
// a relay room.
std::string throttleKey(const channel::SecureChannel& channel) {
    return channel::DesktopPromptThrottle::key(addressOf(channel), channel.peerPublicKey());
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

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

// ---- questions ----

std::optional<runtime::WallTime> DesktopSharing::askToPrompt(const SessionPtr& session) {
    const bool elsewhere = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return s != session && s->address == session->address && s->isAsking();
    });
    const auto deadline = throttle_.ask(session->address, elsewhere, wallSeconds());
    if (!deadline) return std::nullopt;
    const auto until = runtime::WallTime(std::chrono::duration_cast<runtime::WallClock::duration>(
        std::chrono::duration<double>(*deadline)));
    session->until = until;
    armTimeout(session, until);
    return until;
}

void DesktopSharing::armTimeout(const SessionPtr& session, runtime::WallTime until) {
    session->timeout.cancel();
    const auto wait = std::max(runtime::Duration::zero(),
                               std::chrono::duration_cast<runtime::Duration>(until - env_.executor->wallNow()));
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    session->timeout = env_.executor->postAfter(wait, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->decline(s);
    });
}

void DesktopSharing::ask(const SessionPtr& session) {
    session->pending = true;
    releaseAllInput();
    if (releasePhoneInput) releasePhoneInput();
    sendState(session->channel, mode::waiting, detail::waitingApproval);
    log("desktop sharing: " + session->name + " asks to " + (session->requestedControl ? "control" : "view") +
        " this computer");
    if (onConsent) onConsent();
    changed();
}

void DesktopSharing::request(const SessionPtr& session, bool control, std::function<void()> done) {
    if (session->viewing && (!control || session->control)) return done();
    if (env_.captureAllowed && !env_.captureAllowed()) {
        if (onConsent) onConsent();
        return end(session, screenRecordingOff);
    }
    session->displays = env_.displays ? env_.displays() : std::vector<wire::DisplayInfo>{};
    if (!isCurrent(session) || session->displays.empty()) return end(session, detail::noDisplay);
    const auto listed = [&](std::uint32_t id) {
        return std::any_of(session->displays.begin(), session->displays.end(), [&](const auto& d) { return d.id == id; });
    };
    if (session->invitedDisplay && !session->viewing) {
        const auto id = *session->invitedDisplay;
        session->invitedDisplay.reset();
        if (control || !listed(id)) return end(session, detail::sharingEnded);
        allow(session, false, {id}, false, true);
        return done();
    }
    session->requestedControl = control;
    if (const auto found = grants_.find(session->peer); found != grants_.end()) {
        const auto& grant = found->second;
        const bool otherControls = std::any_of(sessions_.begin(), sessions_.end(),
                                               [&](const auto& s) { return s != session && s->control; });
        if (!control || (grant.control && !otherControls)) {
            std::set<std::uint32_t> shown;
            for (const auto id : grant.displays)
                if (listed(id)) shown.insert(id);
            if (!shown.empty()) {
                log("desktop sharing: " + session->name + " is remembered; no question");
                allow(session, grant.control && control, shown, false, false);
                return done();
            }
        }
    }
    if (session->viewing) {
        controlRequest(session);
        return done();
    }
    if (!askToPrompt(session)) return end(session, detail::notTakingRequests);
    ask(session);
    done();
}

void DesktopSharing::controlRequest(const SessionPtr& session) {
    const auto now = env_.executor->wallNow();
    if (const auto wait = controlWaits_.find(session->peer); wait != controlWaits_.end() && wait->second.second > now) {
        sendState(session->channel, mode::view, detail::controlTurnedDown);
        return;
    }
    session->until = now + controlDeadline;
    armTimeout(session, *session->until);
    ask(session);
}

void DesktopSharing::allow(const SessionPtr& session, bool control, const std::set<std::uint32_t>& displays,
                           bool remember, bool letIn) {
    if (!isCurrent(session)) return;
    std::set<std::uint32_t> allowed;
    for (const auto& d : session->displays)
        if (displays.contains(d.id)) allowed.insert(d.id);
    if (allowed.empty() || locked()) return;

    const bool granted = control && env_.accessibilityTrusted && env_.accessibilityTrusted();
    if (granted) {
        for (const auto& other : sessions_) {
            if (other == session || !other->control) continue;
            releaseInput(other);
            other->control = false;
            sendState(other->channel, mode::view, detail::tookBackControl);
        }
        if (releasePhoneInput) releasePhoneInput();
    }
    session->pending = false;
    session->comparing = false;
    session->until.reset();
    if (letIn) throttle_.letIn(session->address);
    if (linkedAddress) {
        if (const auto host = addressOf(*session->channel)) {
            if (const auto linked = linkedAddress(*host)) {
                linkedKeys_[*linked] = session->peer;
                saveLinkedKeys();
            }
        }
    }
    session->timeout.cancel();
    if (remember) {
        grants_[session->peer] = Grant{session->name, session->peer, granted, allowed};
        saveGrants();
    }
    if (!session->viewing) {
        if (env_.video.addViewer) env_.video.addViewer(session->channel, session->h264);
        session->lastHeard = env_.executor->now();
        watchHeartbeat(session);
    }
    session->allowed = allowed;
    session->viewing = true;
    session->control = granted;
    log("desktop sharing: " + session->name + (granted ? " controls" : " views") + " this computer");
    sendState(session->channel, granted ? mode::control : mode::view,
              control && !granted ? detail::enableAccessibility : std::string_view());
    sendSources(session);
    changed();
    if (!session->source || !allowed.contains(*session->source)) {
        for (const auto& d : session->displays) {
            if (!allowed.contains(d.id)) continue;
            selectDisplay(d.id, session, [] {});
            break;
        }
    }
}

void DesktopSharing::decline(const SessionPtr& session) {
    if (!isCurrent(session)) return;
    if (session->viewing && session->pending) {
        session->pending = false;
        session->timeout.cancel();
        session->until.reset();
        const auto n = controlWaits_.contains(session->peer) ? controlWaits_[session->peer].first : 0;
        controlWaits_[session->peer] = {
            n + 1, env_.executor->wallNow() + std::chrono::duration_cast<runtime::WallClock::duration>(
                                                   std::chrono::duration<double>(channel::DesktopPromptThrottle::cooldown(n + 1)))};
        sendState(session->channel, mode::view, keptControl);
        changed();
        return;
    }
    if (session->viewing) return;
    if (session->isAsking()) throttle_.declined(session->address, wallSeconds());
    end(session, detail::sharingEnded);
}

void DesktopSharing::takeBackControl(const SessionPtr& session) {
    releaseInput(session);
    session->control = false;
    if (auto found = grants_.find(session->peer); found != grants_.end() && found->second.control) {
        found->second.control = false;
        saveGrants();
    }
    sendState(session->channel, mode::view, detail::tookBackControl);
    changed();
}

// ---- ending ----

void DesktopSharing::end(const SessionPtr& session, std::string_view reason) {
    if (!isCurrent(session)) return;
    releaseInput(session);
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

// ---- the shown display ----

void DesktopSharing::selectDisplay(std::uint32_t id, const SessionPtr& session, std::function<void()> done) {
    releaseInput(session);
    session->mapper.reset();
    session->source = id;
    session->channel->send(wire::msg::CaptureStatusMessage{wire::CaptureStatus::preparing});
    if (!env_.video.attach) {
        end(session, captureStopped);
        return done();
    }
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    env_.video.attach(session->channel, id, [weak, session, id, done = std::move(done)](DisplayCapture capture) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->isCurrent(session) || session->source != id) return done();
        if (!capture.onScreen) {
            self->end(session, captureStopped);
            return done();
        }
        const auto& env = self->env_;
        const auto area = capture.area.width > 0 && capture.area.height > 0
                              ? capture.area
                              : (env.mainBounds ? env.mainBounds() : input::Rect{});
        const auto cursor = env.cursor ? env.cursor().value_or(input::Point{}) : input::Point{};
        session->mapper.emplace(area, cursor);
        wire::msg::Welcome welcome;
        welcome.protocolVersion = 1;
        welcome.macName = env.macName ? env.macName() : std::string("Mac");
        if (welcome.macName.empty()) welcome.macName = "Mac";
        for (const auto& d : session->displays)
            if (d.id == id) welcome.displays.push_back(d);
        session->channel->send(welcome);
        session->channel->send(wire::msg::CaptureStatusMessage{wire::CaptureStatus::ready});
        if (env.video.setPaused) env.video.setPaused(session->channel, false);
        if (env.video.requestKeyframe) env.video.requestKeyframe(session->channel);
        self->changed();
        done();
    });
}

void DesktopSharing::sendSources(const SessionPtr& session) {
    wire::msg::Sources sources;
    for (const auto& d : session->displays)
        if (session->allowed.contains(d.id)) sources.displays.push_back(d);
    session->channel->send(sources);
}

void DesktopSharing::releaseInput(const SessionPtr& session) {
    if (!session->mapper) return;
    auto events = session->mapper->releaseAll();
    if (!events.empty() && env_.post) env_.post(events);
}

void DesktopSharing::releaseAllInput() {
    for (const auto& s : sessions_) releaseInput(s);
}

void DesktopSharing::watchHeartbeat(const SessionPtr& session) {
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    session->heartbeat = env_.executor->postAfter(heartbeatTick, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s || !self->isCurrent(s)) return;
        if (self->env_.executor->now() - s->lastHeard > silenceLimit) return self->end(s, viewerDisconnected);
        self->watchHeartbeat(s);
    });
}

// ---- remote input ----

bool acceptsRemoteInput(const wire::WireMessage& message) {
    using namespace wire::msg;
    if (const auto* m = message.as<PointerMove>())
        return std::isfinite(m->x) && std::isfinite(m->y) && m->x >= 0 && m->x <= 1 && m->y >= 0 && m->y <= 1;
    if (message.as<MouseDown>() || message.as<MouseUp>() || message.as<KeyDown>() || message.as<KeyUp>()) return true;
    if (const auto* m = message.as<Scroll>())
        return std::isfinite(m->dx) && std::isfinite(m->dy) && std::abs(m->dx) <= DesktopSharing::scrollLimit &&
               std::abs(m->dy) <= DesktopSharing::scrollLimit;
    if (const auto* m = message.as<TypeText>()) return m->text.size() <= DesktopSharing::typedTextLimit;
    return false;
}

void DesktopSharing::remoteInput(const SessionPtr& session, const wire::WireMessage& message) {
    if (!session->control) return;
    if (std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return s->isAsking(); })) return;
    if (!env_.accessibilityTrusted || !env_.accessibilityTrusted()) return;
    if (!env_.video.isStreaming || !env_.video.isStreaming(session->channel)) return;
    if (!acceptsRemoteInput(message) || !session->mapper) return;
    const double now = std::chrono::duration<double>(env_.executor->now().time_since_epoch()).count();
    auto events = session->mapper->map(message, now);
    if (!events.empty() && env_.post) env_.post(events);
}

// ---- offers and tickets ----

std::string DesktopSharing::issueTicket(const std::vector<std::uint8_t>& peerKey, std::uint32_t display) {
    pruneTickets();
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    auto token = hexText(bytes);
    tickets_[token] = Ticket{peerKey, display, env_.executor->wallNow() + ticketLife};
    return token;
}

void DesktopSharing::pruneTickets() {
    const auto now = env_.executor->wallNow();
    std::erase_if(tickets_, [&](const auto& entry) { return !(entry.second.until > now); });
}

void DesktopSharing::redeem(const SessionPtr& session, const std::string& token) {
    const auto found = tickets_.find(token);
    const bool valid = session->confirmed && !session->viewing && found != tickets_.end() &&
                       found->second.until > env_.executor->wallNow() &&
                       found->second.peer == session->channel->peerPublicKey();
    if (!valid) return end(session, detail::sharingEnded);
    session->invitedDisplay = found->second.display;
    tickets_.erase(found);
    changed();
}

bool DesktopSharing::incomingOffer(const SessionPtr& session, const std::string& token, const std::string& display) {
    const bool fits = !session->viewing && !session->pending && !session->offered &&
                      addressOf(*session->channel).has_value() && isOfferToken(token) &&
                      display.size() <= offeredNameLimit;
    if (!fits) {
        end(session, detail::sharingEnded);
        return false;
    }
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
    if (!isCurrent(session) || !session->offered) return;
    const auto host = addressOf(*session->channel);
    if (!host) return;
    // In its plain form (a dual-stack listener reports IPv4 peers as mapped IPv6): the viewer pins
    // the computer's identity under this address, and a person types it dotted.
    const auto address = reach::NetworkInfo::canonical(*host);
    throttle_.letIn(session->address);
    session->until.reset();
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
    const auto attempt = offerAttempt_;
    offerStatus_ = offerConnecting;
    restartOfferExpiry();
    identity.desktopSession = true;
    const std::vector<std::uint8_t> ownKey(identity.publicKey().begin(), identity.publicKey().end());
    auto opening = env_.connect ? env_.connect(host, port, identity) : channel::SecureChannel::connect(host, port, identity);
    offerOpening_ = opening;
    changed();
    if (!opening) return offerOpened(attempt, ownKey, display, nullptr);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    opening->onDone([weak, gate = gate_, attempt, ownKey, display](channel::OpenResult result) {
        Channel opened = result ? *result : nullptr;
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
    if (current) offerOpening_.reset();
    if (!opened) {
        if (!current) return;
        outgoing_.reset();
        offerStatus_ = offerUnreachable;
        return changed();
    }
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
    outgoing_ = Outbound{opened, display, hexText(bytes), name};
    offerStatus_ = "Offer this display to " + name + ".";
    changed();
    readOffer(attempt, std::make_shared<channel::EventStream>(opened->events()));
}

void DesktopSharing::readOffer(std::uint64_t attempt, std::shared_ptr<void> holder) {
    auto stream = std::static_pointer_cast<channel::EventStream>(holder);
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    stream->asyncNext([weak, gate = gate_, attempt, holder](channel::EventResult result) {
        auto shared = std::make_shared<channel::EventResult>(std::move(result));
        gate->post([weak, attempt, holder, shared] {
            auto self = weak.lock();
            // A withdrawn or replaced offer hears nothing more from its old channel.
            if (!self || attempt != self->offerAttempt_ || !self->outgoing_) return;
            auto& result = *shared;
            if (!result) {
                if (result.error().is(channel::ChannelError::Kind::closed)) {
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
                    self->offerExpiry_.cancel();
                    self->offerStatus_ = self->outgoing_->name + " accepted the screen.";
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
    if (!outgoing_ || tickets_.count(outgoing_->token)) return;
    restartOfferExpiry();
    pruneTickets();
    tickets_[outgoing_->token] =
        Ticket{outgoing_->channel->peerPublicKey(), outgoing_->display.id, env_.executor->wallNow() + ticketLife};
    outgoing_->channel->send(wire::msg::DesktopOffer{outgoing_->token, outgoing_->display.name});
    offerStatus_ = offerWaiting;
    changed();
}

void DesktopSharing::withdrawOffer(std::string_view status) {
    ++offerAttempt_;
    if (offerOpening_) offerOpening_->cancel();
    offerOpening_.reset();
    offerExpiry_.cancel();
    if (outgoing_) {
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
        self->offerStatus_ = offerExpired;
        self->changed();
    });
}

std::optional<std::string> linkedComputerAddress(std::string_view address,
                                                 const std::vector<std::vector<std::uint8_t>>& linkedKeys) {
    const auto canonical = reach::NetworkInfo::canonical(address);
    for (const auto& key : linkedKeys) {
        const auto ipv4 = mesh::MeshConfig::overlayAddress(key);
        if (canonical == ipv4 || canonical == mesh::MeshConfig::overlayAddress6(key)) return ipv4;
    }
    return std::nullopt;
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
