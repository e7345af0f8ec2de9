// The desktop-sharing model's questions: asking the person to let a computer see the screen or
// take control, the time-out, the answers, and taking control back.
#include "host/sharing/desktop_sharing/desktop_sharing.h"

#include "host/sharing/desktop_sharing/sharing_parts.h"

#include <algorithm>

namespace qm::host::desktop {

// ---- questions ----

std::optional<runtime::WallTime> DesktopSharing::askToPrompt(const SessionPtr& session) {
    // Tells the throttle whether another session from the same address is already asking; the
    // session itself is left out.
    const bool elsewhere = std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& s) {
        return s != session && s->address == session->address && s->isAsking();
    });
    const auto deadline = throttle_.ask(session->address, elsewhere, wallSeconds());
    // A refusal leaves the session unchanged, with no deadline or timer, and the caller has to end
    // it.
    if (!deadline) return std::nullopt;
    // The throttle counts in seconds as a floating-point number, which is converted back to the
    // wall clock's own units here.
    const auto until = runtime::WallTime(std::chrono::duration_cast<runtime::WallClock::duration>(
        std::chrono::duration<double>(*deadline)));
    session->until = until;
    armTimeout(session, until);
    return until;
}

void DesktopSharing::armTimeout(const SessionPtr& session, runtime::WallTime until) {
    session->timeout.cancel();
    // A deadline already past gives a wait of zero instead of a negative one: 10 seconds ahead
    // waits 10 seconds, 3 seconds ago waits none.
    const auto wait = std::max(runtime::Duration::zero(),
                               std::chrono::duration_cast<runtime::Duration>(until - env_.executor->wallNow()));
    std::weak_ptr<DesktopSharing> weak = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // Running out of time takes the same path as a refusal, so decline() must cope with both first
    // questions and control questions.
    session->timeout = env_.executor->postAfter(wait, [weak, weakSession] {
        auto self = weak.lock();
        auto s = weakSession.lock();
        if (self && s) self->decline(s);
    });
}

void DesktopSharing::ask(const SessionPtr& session) {
    session->pending = true;
    // Keys or buttons held by any viewer, or by a phone, would otherwise stay pressed while the
    // question is on the screen.
    releaseAllInput();
    if (releasePhoneInput) releasePhoneInput();
    sendState(session->channel, mode::waiting, detail::waitingApproval);
    log("desktop sharing: " + session->name + " asks to " + (session->requestedControl ? "control" : "view") +
        " this computer");
    if (onConsent) onConsent();
    changed();
}

void DesktopSharing::request(const SessionPtr& session, bool control, std::function<void()> done) {
    // Nothing would change: the viewer asks only to see, or already controls. A controlling viewer
    // that asks to view therefore keeps its control.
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
        // Cleared before the checks, so an invitation serves one request even when that request is
        // refused. It covers viewing the one offered display, not control.
        session->invitedDisplay.reset();
        if (control || !listed(id)) return end(session, detail::sharingEnded);
        allow(session, false, {id}, false, true);
        return done();
    }
    session->requestedControl = control;
    if (const auto found = grants_.find(session->peer); found != grants_.end()) {
        const auto& grant = found->second;
        // A remembered right to control does not displace another controlling session silently;
        // that case goes on to a question.
        const bool otherControls = std::any_of(sessions_.begin(), sessions_.end(),
                                               [&](const auto& s) { return s != session && s->control; });
        if (!control || (grant.control && !otherControls)) {
            std::set<std::uint32_t> shown;
            // Only displays that still exist count: a grant for {1, 3} with 1 and 2 connected
            // shows {1}. If none is left, the person is asked again.
            for (const auto id : grant.displays)
                if (listed(id)) shown.insert(id);
            if (!shown.empty()) {
                log("desktop sharing: " + session->name + " is remembered; no question");
                allow(session, grant.control && control, shown, false, false);
                return done();
            }
        }
    }
    // Plain view requests from a viewing session have returned by now, so what remains is a wish
    // for control.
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
    // During the wait after an earlier refusal the request is turned down without a question, and
    // the session goes on viewing.
    if (const auto wait = controlWaits_.find(session->peer); wait != controlWaits_.end() && wait->second.second > now) {
        sendState(session->channel, mode::view, detail::controlTurnedDown);
        return;
    }
    // This deadline comes from controlDeadline and not from the throttle, which handles only
    // sessions that are not yet viewing.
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
    // Returns before any state is changed, so a pending question keeps its timer and can still be
    // answered or time out.
    if (allowed.empty() || locked()) return;

    // Without the accessibility permission an approved control request becomes viewing, and the
    // state sent below carries the reason.
    const bool granted = control && env_.accessibilityTrusted && env_.accessibilityTrusted();
    if (granted) {
        // One session controls at a time. The others let go of their input before losing the flag
        // and carry on as viewers.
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
        // Stores the control actually given, so an approval without the accessibility permission
        // is remembered as viewing only.
        grants_[session->peer] = Grant{session->name, session->peer, granted, allowed};
        saveGrants();
    }
    // Done once per session; a viewer gaining control keeps its stream and heartbeat. lastHeard is
    // set first so that silence is counted from now.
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
    // A shown display that is still allowed is kept. Otherwise the first allowed one in the
    // session's order is taken: with displays 1, 2, 3, source 2 and allowed {1, 3}, that is 1.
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
    // Refusing control to a viewer ends only the question, and the viewing continues.
    if (session->viewing && session->pending) {
        session->pending = false;
        session->timeout.cancel();
        session->until.reset();
        // Refusals are counted per viewer key: the first gives a wait of cooldown(1), the third
        // cooldown(3).
        const auto n = controlWaits_.contains(session->peer) ? controlWaits_[session->peer].first : 0;
        controlWaits_[session->peer] = {
            n + 1, env_.executor->wallNow() + std::chrono::duration_cast<runtime::WallClock::duration>(
                                                   std::chrono::duration<double>(channel::DesktopPromptThrottle::cooldown(n + 1)))};
        sendState(session->channel, mode::view, keptControl);
        changed();
        return;
    }
    if (session->viewing) return;
    // Only a question that was really open counts as a refusal for the throttle.
    if (session->isAsking()) throttle_.declined(session->address, wallSeconds());
    end(session, detail::sharingEnded);
}

void DesktopSharing::takeBackControl(const SessionPtr& session) {
    releaseInput(session);
    session->control = false;
    // The remembered grant loses control as well, or the next request would get it back without a
    // question. Its displays stay remembered.
    if (auto found = grants_.find(session->peer); found != grants_.end() && found->second.control) {
        found->second.control = false;
        saveGrants();
    }
    sendState(session->channel, mode::view, detail::tookBackControl);
    changed();
}

}  // namespace qm::host::desktop
