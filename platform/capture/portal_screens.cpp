#include "platform/capture/portal_screens.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "platform/capture/pipewire_grabber.h"
#include "platform/portal/portal_session.h"

namespace qm::platform_capture {

using platform_portal::Permission;
using platform_portal::PortalSession;
using platform_portal::PortalStream;
using CastClock = std::chrono::steady_clock;

namespace {

// How long the system's dialog may stay open before the request counts as unanswered.
constexpr auto answerLimit = std::chrono::minutes(10);

bool isMonitor(const PortalStream& stream) {
    return stream.sourceType == 0 || stream.sourceType == platform_portal::source_type::monitor ||
           stream.sourceType == platform_portal::source_type::virtualMonitor;
}

}  // namespace

struct PortalScreens::Live {
    std::unique_ptr<PortalSession> session;
    std::vector<PortalStream> streams;
    std::atomic<bool> ended{false};
    std::mutex mutex;  // guards pipewire
    std::shared_ptr<PipeWireConnection> pipewire;
};

PortalScreens::PortalScreens(Environment environment) : env_(std::move(environment)) {
    thread_ = std::thread([this] { run(); });
}

PortalScreens::~PortalScreens() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A start waiting for the person's answer gives up.
    if (env_.bus) env_.bus->abandonRequests();
    wake_.notify_all();
    started_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void PortalScreens::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

void PortalScreens::notify() const {
    if (env_.changed) env_.changed();
}

Permission PortalScreens::permission() const {
    if (!env_.bus) return {Permission::State::unavailable, "no session bus"};
    std::lock_guard lock(mutex_);
    if (live_ && !live_->ended) return {Permission::State::granted, {}};
    if (start_ == Start::running &&
        (!startHasToken_ || CastClock::now() - startBegan_ >= env_.quietStart))
        return {Permission::State::asking, {}};
    if (!env_.restoreToken.empty()) return {Permission::State::granted, {}};
    if (lastOutcome_) return *lastOutcome_;
    return {Permission::State::notAsked, {}};
}

bool PortalScreens::sessionRunning() const {
    std::lock_guard lock(mutex_);
    return live_ && !live_->ended;
}

void PortalScreens::ask() {
    if (!env_.bus) return;
    {
        std::lock_guard lock(mutex_);
        if ((live_ && !live_->ended) || start_ != Start::none) return;
        dialogWanted_ = true;
        start_ = Start::wanted;
        lastOutcome_.reset();
    }
    wake_.notify_all();
}

std::shared_ptr<PortalScreens::Live> PortalScreens::acquire(std::string* problem) {
    std::unique_lock lock(mutex_);
    if (live_ && !live_->ended) return live_;
    if (start_ == Start::none) {
        if (env_.restoreToken.empty()) {
            if (problem)
                *problem = lastOutcome_ ? lastOutcome_->detail : "screen sharing has not been allowed on this desktop";
            return nullptr;
        }
        start_ = Start::wanted;
        wake_.notify_all();
    }
    const auto attempt = attempts_;
    const auto over = [&] { return stopping_ || attempts_ != attempt || start_ == Start::none; };
    // A start that takes long shows a dialog after all (the remembered answer no longer holds):
    // the owner hears of it, to tell the person.
    if (!started_.wait_for(lock, env_.quietStart, over)) {
        lock.unlock();
        notify();
        lock.lock();
        started_.wait_for(lock, env_.startLimit - std::min(env_.startLimit, env_.quietStart), over);
    }
    if (live_ && !live_->ended) return live_;
    if (problem) {
        if (start_ != Start::none) *problem = "screen sharing is waiting for the person at this computer";
        else *problem = lastOutcome_ ? lastOutcome_->detail : "the screen cast did not start";
    }
    return nullptr;
}

void PortalScreens::run() {
    ::pthread_setname_np(::pthread_self(), "quillmere.cast");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (start_ == Start::wanted) {
            start_ = Start::running;
            const std::string token = dialogWanted_ ? std::string() : env_.restoreToken;
            dialogWanted_ = false;
            startBegan_ = CastClock::now();
            startHasToken_ = !token.empty();
            lock.unlock();
            notify();
            startSession(token);
            lock.lock();
            start_ = Start::none;
            ++attempts_;
            started_.notify_all();
            lock.unlock();
            notify();
            lock.lock();
            continue;
        }
        if (live_) {
            const auto now = CastClock::now();
            if (live_.use_count() > 1) unusedSince_ = now;
            if (live_->ended || now - unusedSince_ >= env_.linger) {
                auto ended = std::move(live_);
                const bool byPortal = ended->ended;
                lock.unlock();
                ended.reset();  // closes the PipeWire connection and the session
                log(byPortal ? "screen cast: the desktop ended the session" : "screen cast: session closed (unused)");
                notify();
                lock.lock();
                continue;
            }
        }
        wake_.wait_for(lock, std::chrono::milliseconds(500));
    }
}

void PortalScreens::startSession(const std::string& token) {
    PortalSession::Request request;
    request.kind = PortalSession::Request::Kind::screenCast;
    request.sourceTypes = platform_portal::source_type::monitor;
    request.multipleSources = true;
    request.cursorMode = platform_portal::cursor_mode::metadata;
    request.persistMode = platform_portal::persist_mode::untilRevoked;
    request.restoreToken = token;
    log(token.empty() ? "screen cast: asking the person (the system's dialog)"
                      : "screen cast: starting with the remembered answer");
    auto started = PortalSession::start(env_.bus, request, answerLimit);
    using Outcome = PortalSession::Started::Outcome;
    if (started.outcome == Outcome::granted) {
        auto live = std::make_shared<Live>();
        live->session = std::move(started.session);
        live->streams = std::move(started.streams);
        std::weak_ptr<Live> weak = live;
        live->session->onClosed([this, weak] {
            if (auto ended = weak.lock()) ended->ended = true;
            wake_.notify_all();
        });
        std::size_t monitors = 0;
        for (const auto& stream : live->streams) monitors += isMonitor(stream) ? 1 : 0;
        {
            std::lock_guard lock(mutex_);
            live_ = live;
            unusedSince_ = CastClock::now();
            lastOutcome_.reset();
            if (!started.restoreToken.empty()) env_.restoreToken = started.restoreToken;
        }
        if (!started.restoreToken.empty() && env_.saveToken) env_.saveToken(started.restoreToken);
        log("screen cast: " + std::to_string(monitors) + " monitor(s) shared" +
            (started.restoreToken.empty() ? "; the desktop will ask again next time" : ""));
        return;
    }
    const bool refused = started.outcome == Outcome::refused;
    {
        std::lock_guard lock(mutex_);
        if (refused) {
            env_.restoreToken.clear();
            lastOutcome_ = Permission{Permission::State::refused, "the person did not allow screen sharing"};
        } else {
            lastOutcome_ = Permission{Permission::State::unavailable, started.problem};
        }
    }
    if (refused && env_.saveToken) env_.saveToken("");
    log("screen cast: " + std::string(refused ? "refused: " : "failed: ") + started.problem);
}

std::vector<platform_display::Monitor> PortalScreens::monitors() {
    std::vector<platform_display::Monitor> out;
    auto live = acquire(nullptr);
    if (!live) return out;
    std::uint32_t index = 0;
    for (const auto& stream : live->streams) {
        ++index;
        if (!isMonitor(stream)) continue;
        platform_display::Monitor monitor;
        monitor.id = index;
        monitor.name = stream.id.empty() ? "Monitor " + std::to_string(index) : stream.id;
        monitor.primary = out.empty();
        if (stream.area) monitor.bounds = {stream.area->x, stream.area->y, stream.area->width, stream.area->height};
        out.push_back(std::move(monitor));
    }
    return out;
}

OpenResult PortalScreens::openGrabber(const CaptureTarget& target) {
    OpenResult result;
    std::string problem;
    auto live = acquire(&problem);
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
        if (target.id == i + 1 || (monitor && target.id == 0)) chosen = &stream;
    }
    if (!chosen) {
        result.error = OpenError::missingSource;
        result.detail = monitor ? "no such monitor in the screen cast" : "no such window in the screen cast";
        return result;
    }
    std::shared_ptr<PipeWireConnection> pipewire;
    {
        std::lock_guard lock(live->mutex);
        if (!live->pipewire || !live->pipewire->alive()) {
            const int fd = live->session->openPipeWireRemote(&problem);
            live->pipewire = fd < 0 ? nullptr : PipeWireConnection::open(fd, &problem);
        }
        pipewire = live->pipewire;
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
    stream.startLimit = env_.startLimit;
    stream.keepAlive = live;
    return openPipeWireGrabber(pipewire, stream);
}

}  // namespace qm::platform_capture
