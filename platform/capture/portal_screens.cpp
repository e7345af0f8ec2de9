/*
 * Turns the streams of one portal session into a list of monitors and into frame grabbers. The
 * constructor only describes the session to its owner: what to request, how to word the outcome
 * and how long to linger. Listing and opening both acquire the live session from that owner, and
 * both number its streams by position, so an id from the list finds the same stream when opened
 * within that session. Opening then reuses or makes the PipeWire connection attached to the
 * session and hands the session itself to the grabber to hold.
 */
#include "platform/capture/portal_screens.h"

#include "platform/capture/pipewire_grabber.h"
#include "platform/portal/portal_session.h"

namespace qm::platform_capture {

using platform_portal::Permission;
using platform_portal::PortalSession;
using platform_portal::PortalSessionOwner;
using platform_portal::PortalStream;

namespace {

// A stream of type 0 counts as a monitor, so it is listed and can be opened as one, but never
// matches a window target.
bool isMonitor(const PortalStream& stream) {
    return stream.sourceType == 0 || stream.sourceType == platform_portal::source_type::monitor ||
           stream.sourceType == platform_portal::source_type::virtualMonitor;
}

}  // namespace

PortalScreens::PortalScreens(Environment environment) : env_(std::move(environment)) {
    PortalSessionOwner::Kind kind;
    kind.name = "screen cast";
    kind.threadName = "cast";
    // The bus is captured by value, so the probe doesn't depend on this object's address or
    // lifetime.
    kind.probe = [bus = env_.bus] {
        return PortalSession::missing(bus, PortalSession::Request::Kind::screenCast);
    };
    kind.token = env_.restoreToken;
    kind.saveToken = env_.saveToken;
    kind.request = [](const std::string& token) {
        PortalSession::Request request;
        request.kind = PortalSession::Request::Kind::screenCast;
        request.sourceTypes = platform_portal::source_type::monitor;
        request.multipleSources = true;
        request.cursorMode = platform_portal::cursor_mode::metadata;
        request.persistMode = platform_portal::persist_mode::untilRevoked;
        request.restoreToken = token;
        return request;
    };
    kind.granted = [](PortalSessionOwner::Live& live, const PortalSession::Started& started) {
        std::size_t monitors = 0;
        for (const auto& stream : live.streams) monitors += isMonitor(stream) ? 1 : 0;
        return std::to_string(monitors) + " monitor(s) shared" +
               (started.restoreToken.empty() ? "; the desktop will ask again next time" : "");
    };
    kind.refusedDetail = "the person did not allow screen sharing";
    // The person's stop at the desktop holds: the remembered answer no longer starts a session.
    kind.afterEnd = Permission{Permission::State::refused, "the person stopped screen sharing at the desktop"};
    kind.forgetsAnswerWhenEnded = true;
    kind.endedNote = "; nothing is shared until the person allows it again in the system's dialog";
    kind.linger = env_.linger;
    kind.quietStart = env_.quietStart;
    owner_ = std::make_unique<PortalSessionOwner>(PortalSessionOwner::Environment{env_.bus, env_.log, env_.changed},
                                                  std::move(kind));
}

// The owner goes first: its session closes while the PipeWire connections it holds can still go.
PortalScreens::~PortalScreens() { owner_.reset(); }

Permission PortalScreens::permission() const { return owner_->permission(); }

bool PortalScreens::sessionRunning() const { return owner_->running(); }

bool PortalScreens::stoppedAtDesktop() const { return owner_->endedByDesktop(); }

void PortalScreens::ask() { owner_->ask(); }

// Returns an empty list when no session can be had; the reason is dropped, as no problem string is
// passed.
std::vector<platform_display::Monitor> PortalScreens::monitors() {
    std::vector<platform_display::Monitor> out;
    auto live = owner_->acquire(env_.startLimit, nullptr);
    if (!live) return out;
    std::uint32_t index = 0;
    for (const auto& stream : live->streams) {
        // Counted before the filter, so ids keep the stream's position: with a window first and a
        // monitor second, the only entry has id 2, as openGrabber expects.
        ++index;
        if (!isMonitor(stream)) continue;
        platform_display::Monitor monitor;
        monitor.id = index;
        monitor.name = stream.id.empty() ? "Monitor " + std::to_string(index) : stream.id;
        // True only for the first monitor kept, whatever its position among the streams.
        monitor.primary = out.empty();
        if (stream.area) monitor.bounds = {stream.area->x, stream.area->y, stream.area->width, stream.area->height};
        out.push_back(std::move(monitor));
    }
    return out;
}

OpenResult PortalScreens::openGrabber(const CaptureTarget& target) {
    OpenResult result;
    std::string problem;
    auto live = owner_->acquire(env_.startLimit, &problem);
    if (!live) {
        result.error = OpenError::noDisplay;
        result.detail = problem;
        return result;
    }
    const PortalStream* chosen = nullptr;
    const bool monitor = target.kind == CaptureTarget::Kind::monitor;
    for (std::size_t i = 0; i < live->streams.size() && !chosen; ++i) {
        const auto& stream = live->streams[i];
        if (isMonitor(stream) != monitor) continue;
        // Ids start at 1, so id 2 picks streams[1] if its kind matches. Id 0 takes the first
        // monitor; for a window it matches nothing.
        if (target.id == i + 1 || (monitor && target.id == 0)) chosen = &stream;
    }
    if (!chosen) {
        result.error = OpenError::missingSource;
        result.detail = monitor ? "no such monitor in the screen cast" : "no such window in the screen cast";
        return result;
    }
    // One PipeWire connection per session, kept with it.
    std::shared_ptr<PipeWireConnection> pipewire;
    {
        // Held across check, open and store, so that two captures starting together share one
        // connection instead of each opening its own.
        std::lock_guard lock(live->mutex);
        // The cast is unchecked: nothing but a PipeWireConnection may be stored as this session's
        // attachment.
        pipewire = std::static_pointer_cast<PipeWireConnection>(live->attachment);
        if (!pipewire || !pipewire->alive()) {
            const int fd = live->session->openPipeWireRemote(&problem);
            pipewire = fd < 0 ? nullptr : PipeWireConnection::open(fd, &problem);
            // A failed open stores null, so the next capture tries again; a dead connection is
            // replaced here too.
            live->attachment = pipewire;
        }
    }
    if (!pipewire) {
        result.error = OpenError::unsupported;
        result.detail = problem;
        return result;
    }
    PipeWireTarget stream;
    stream.node = chosen->node;
    if (chosen->area) stream.area = {chosen->area->x, chosen->area->y, chosen->area->width, chosen->area->height};
    stream.showsCursor = target.showsCursor;
    stream.exclusion = target.exclusion;
    // The same limit served the wait for the session above, so with the defaults an open may wait
    // 4 s there, 4 s for the format and 5 s for the first picture.
    stream.startLimit = env_.startLimit;
    stream.keepAlive = live;
    return openPipeWireGrabber(pipewire, stream);
}

}  // namespace qm::platform_capture
