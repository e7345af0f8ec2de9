#include "platform/portal/session_owner.h"

#include <pthread.h>

#include <algorithm>

namespace qm::platform_portal {

namespace {

using Clock = std::chrono::steady_clock;

// How long the system's dialog may stay open before the request counts as unanswered.
constexpr auto answerLimit = std::chrono::minutes(10);

}  // namespace

PortalSessionOwner::PortalSessionOwner(Environment environment, Kind kind)
    : env_(std::move(environment)), kind_(std::move(kind)) {
    token_ = kind_.token;
    thread_ = std::thread([this] { run(); });
}

PortalSessionOwner::~PortalSessionOwner() {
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

void PortalSessionOwner::log(const std::string& line) const {
    if (env_.log) env_.log(kind_.name + ": " + line);
}

void PortalSessionOwner::notify() const {
    if (env_.changed) env_.changed();
}

bool PortalSessionOwner::mayStartLocked() const {
    if (unavailable_ || !env_.bus) return false;
    return !token_.empty() || (kind_.startsOnUse && !lastOutcome_);
}

Permission PortalSessionOwner::permission() const {
    if (!env_.bus) return {Permission::State::unavailable, "no session bus"};
    std::lock_guard lock(mutex_);
    if (unavailable_) return {Permission::State::unavailable, *unavailable_};
    if (live_ && !live_->ended) return {Permission::State::granted, {}};
    if (start_ != Start::none && (!startHasToken_ || Clock::now() - startBegan_ >= kind_.quietStart))
        return {Permission::State::asking, {}};
    if (!token_.empty()) return {Permission::State::granted, {}};
    if (lastOutcome_) return *lastOutcome_;
    return {Permission::State::notAsked, {}};
}

bool PortalSessionOwner::endedByDesktop() const {
    std::lock_guard lock(mutex_);
    return endedByDesktop_ && !live_ && start_ == Start::none;
}

bool PortalSessionOwner::running() const {
    std::lock_guard lock(mutex_);
    return live_ && !live_->ended;
}

void PortalSessionOwner::ask() {
    if (!env_.bus) return;
    {
        std::lock_guard lock(mutex_);
        if (unavailable_ || (live_ && !live_->ended) || start_ != Start::none) return;
        dialogWanted_ = true;
        start_ = Start::wanted;
        startBegan_ = Clock::now();
        startHasToken_ = false;
        lastOutcome_.reset();
        endedByDesktop_ = false;
    }
    wake_.notify_all();
    notify();
}

std::shared_ptr<PortalSessionOwner::Live> PortalSessionOwner::current(bool startIfAllowed) {
    {
        std::lock_guard lock(mutex_);
        if (live_ && !live_->ended) return live_;
        if (!startIfAllowed || start_ != Start::none || !mayStartLocked()) return nullptr;
        start_ = Start::wanted;
        startBegan_ = Clock::now();
        startHasToken_ = !token_.empty();
    }
    wake_.notify_all();
    notify();
    return nullptr;
}

std::shared_ptr<PortalSessionOwner::Live> PortalSessionOwner::acquire(std::chrono::milliseconds limit,
                                                                      std::string* problem) {
    std::unique_lock lock(mutex_);
    if (live_ && !live_->ended) return live_;
    const auto why = [&]() -> std::string {
        if (unavailable_) return *unavailable_;
        if (start_ != Start::none) return "the " + kind_.name + " is waiting for the person at this computer";
        if (lastOutcome_) return lastOutcome_->detail;
        return "the " + kind_.name + " has not been allowed on this desktop";
    };
    if (start_ == Start::none) {
        if (!mayStartLocked()) {
            if (problem) *problem = why();
            return nullptr;
        }
        start_ = Start::wanted;
        startBegan_ = Clock::now();
        startHasToken_ = !token_.empty();
        wake_.notify_all();
    }
    const auto attempt = attempts_;
    const auto over = [&] { return stopping_ || attempts_ != attempt || start_ == Start::none; };
    // A start that takes long shows a dialog after all (the remembered answer no longer holds):
    // the owner's user hears of it, to tell the person.
    const auto quiet = std::min(limit, kind_.quietStart);
    if (!started_.wait_for(lock, quiet, over)) {
        lock.unlock();
        notify();
        lock.lock();
        started_.wait_for(lock, limit - quiet, over);
    }
    if (live_ && !live_->ended) return live_;
    if (problem) *problem = why();
    return nullptr;
}

void PortalSessionOwner::run() {
    const std::string thread = "quillmere." + kind_.threadName;
    ::pthread_setname_np(::pthread_self(), thread.substr(0, 15).c_str());
    if (env_.bus && kind_.probe) {
        auto missing = kind_.probe();
        {
            std::lock_guard lock(mutex_);
            unavailable_ = missing;
            if (missing) start_ = Start::none;  // a user waiting for a start hears there is none
        }
        started_.notify_all();
        if (missing) {
            log("not on this desktop: " + *missing);
            notify();
        }
    }
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (start_ == Start::wanted && !unavailable_) {
            start_ = Start::running;
            const std::string token = dialogWanted_ ? std::string() : token_;
            dialogWanted_ = false;
            startBegan_ = Clock::now();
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
            const auto now = Clock::now();
            if (live_.use_count() > 1) unusedSince_ = now;
            const bool unused = kind_.linger && now - unusedSince_ >= *kind_.linger;
            if (live_->ended || unused) {
                auto ended = std::move(live_);
                const bool byPortal = ended->ended;
                if (byPortal && kind_.afterEnd) lastOutcome_ = kind_.afterEnd;
                endedByDesktop_ = byPortal;
                const bool forget = byPortal && kind_.forgetsAnswerWhenEnded && !token_.empty();
                if (forget) token_.clear();
                lock.unlock();
                if (forget && kind_.saveToken) kind_.saveToken("");
                ended.reset();  // closes the session and what its users kept with it
                log(byPortal ? "the desktop ended the session" + kind_.endedNote : "session closed (unused)");
                notify();
                lock.lock();
                continue;
            }
        }
        wake_.wait_for(lock, std::chrono::milliseconds(500));
    }
}

void PortalSessionOwner::startSession(const std::string& token) {
    log(token.empty() ? "asking the person (the system's dialog)" : "starting with the remembered answer");
    auto started = PortalSession::start(env_.bus, kind_.request(token), answerLimit);
    using Outcome = PortalSession::Started::Outcome;
    if (started.outcome == Outcome::granted) {
        auto live = std::make_shared<Live>();
        live->session = std::move(started.session);
        live->streams = started.streams;
        live->devices = started.devices;
        std::weak_ptr<Live> weak = live;
        live->session->onClosed([this, weak] {
            if (auto ended = weak.lock()) ended->ended = true;
            wake_.notify_all();
        });
        const std::string line = kind_.granted ? kind_.granted(*live, started) : "allowed";
        {
            std::lock_guard lock(mutex_);
            live_ = live;
            unusedSince_ = Clock::now();
            lastOutcome_.reset();
            endedByDesktop_ = false;
            if (!started.restoreToken.empty()) token_ = started.restoreToken;
        }
        if (!started.restoreToken.empty() && kind_.saveToken) kind_.saveToken(started.restoreToken);
        log(line);
        return;
    }
    const bool refused = started.outcome == Outcome::refused;
    {
        std::lock_guard lock(mutex_);
        if (refused) {
            token_.clear();
            lastOutcome_ = Permission{Permission::State::refused, kind_.refusedDetail};
        } else {
            lastOutcome_ = Permission{Permission::State::failed, started.problem};
        }
    }
    if (refused && kind_.saveToken) kind_.saveToken("");
    log(std::string(refused ? "refused: " : "failed: ") + started.problem);
}

}  // namespace qm::platform_portal
