// The desktop-sharing model's shown display: choosing and switching it, its sources and the
// session's heartbeat.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/sharing/desktop_sharing/sharing_parts.h"

namespace qm::host::desktop {

// ---- the shown display ----

void DesktopSharing::selectDisplay(std::uint32_t id, const SessionPtr& session, std::function<void()> done) {
    // Input is dropped until the new display's capture runs and maps it.
    if (env_.input.end) env_.input.end(session->channel);
    // Recorded before the asynchronous attach so that a late answer can be recognised: after
    // choosing display 1 and then 2, source is 2, and the answer for 1 only calls done.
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
        // An area with a zero side cannot map input, so the main bounds stand in, or an empty
        // rectangle when those are not supplied either.
        const auto area = capture.area.width > 0 && capture.area.height > 0
                              ? capture.area
                              : (env.mainBounds ? env.mainBounds() : input::Rect{});
        if (env.input.start) env.input.start(session->channel, area, session->name);
        wire::msg::Welcome welcome;
        welcome.protocolVersion = 1;
        welcome.macName = env.macName ? env.macName() : std::string("Computer");
        if (welcome.macName.empty()) welcome.macName = "Computer";
        // The welcome names only the chosen display; the full list of permitted displays travels
        // separately through sendSources().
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

void DesktopSharing::watchHeartbeat(const SessionPtr& session) {
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // The timer fires once and each good tick arms the next, so the chain stops by itself when the
    // session is no longer current. Weak references keep a waiting tick from prolonging the life
    // of the model or the session.
    session->heartbeat = env_.executor->postAfter(heartbeatTick, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (!self || !s || !self->isCurrent(s)) return;
        // Silence is measured only at ticks and must exceed the limit, so a silent viewer can stay
        // up to about one tick longer than silenceLimit.
        if (self->env_.executor->now() - s->lastHeard > silenceLimit) return self->end(s, viewerDisconnected);
        self->watchHeartbeat(s);
    });
}

}  // namespace qm::host::desktop
