// The desktop-sharing model's shown display: choosing and switching it, its sources, letting go of
// held input, the session's heartbeat, and the remote input a controlling viewer sends.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/sharing/desktop_sharing/sharing_parts.h"

#include <algorithm>
#include <cmath>

namespace qm::host::desktop {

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
        welcome.macName = env.macName ? env.macName() : std::string("Computer");
        if (welcome.macName.empty()) welcome.macName = "Computer";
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
    if (events.empty()) return;
    if (env_.letGo)
        env_.letGo(events);
    else if (env_.post)
        env_.post(events);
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

}  // namespace qm::host::desktop
