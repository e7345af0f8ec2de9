// The event poster's way to do the devices' named actions: each the desktop's own (its
// DesktopActions), by the action, done on a thread of their own ("quillmere.action") one at a
// time in the order asked, so that the host's main executor never waits for a desktop's answer
// (logind's lock may take seconds). Shared by the phones' input and the viewing computers'.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "host/services/input/event_poster.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/input_types.h"
#include "platform/desktop_backend/desktop_actions.h"

namespace qm::host::services {

inline std::optional<platform_desktop::DesktopAction> desktopActionFor(wire::MacAction action) {
    using A = platform_desktop::DesktopAction;
    using M = wire::MacAction;
    switch (action) {
        case M::missionControl: return A::overview;
        case M::appExpose: return A::applicationWindows;
        case M::spotlight: return A::search;
        case M::launchpad: return A::applications;
        case M::showDesktop: return A::showDesktop;
        case M::nextSpace: return A::nextWorkspace;
        case M::previousSpace: return A::previousWorkspace;
        case M::lockScreen: return A::lockScreen;
        case M::closeWindow: return A::closeWindow;
        case M::minimizeWindow: return A::minimizeWindow;
        case M::hideApp: return A::hideApplication;
        case M::quitApp: return A::quitApplication;
        case M::forceQuit: return A::forceQuit;
        case M::notificationCenter: return A::notifications;
        case M::doNotDisturb: return A::doNotDisturb;
        default: return std::nullopt;
    }
}

// The desktop's actions, done in the order asked on the worker's thread. An action the desktop
// does not do is logged there, once for each reason, as the poster logs what it drops
// ("input: the action … is not done here: …"). Going, it waits for the action under way and
// drops those still waiting.
class ActionWorker {
public:
    ActionWorker(std::unique_ptr<platform_desktop::DesktopActions> actions, EventPoster::Log log)
        : actions_(std::move(actions)), log_(std::move(log)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ActionWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ActionWorker(const ActionWorker&) = delete;
    ActionWorker& operator=(const ActionWorker&) = delete;

    // What the poster calls: an action the desktop has is queued (and answered as taken), any
    // other answered at once with the reason.
    EventPoster::ActionRunner runner() {
        return [this](wire::MacAction action) -> std::optional<std::string> {
            if (!desktopActionFor(action))
                return std::string("this desktop has no ") +
                       (action == wire::MacAction::dictation ? "dictation" : "such action");
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(action);
            }
            wake_.notify_all();
            return std::nullopt;
        };
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "quillmere.action");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            const auto action = queue_.front();
            queue_.pop_front();
            lock.unlock();
            const auto why = actions_->perform(*desktopActionFor(action));
            if (why) {
                const auto name = std::string(coding::enumName(action));
                if (told_.insert(name + ":" + *why).second && log_)
                    log_("input: the action " + name + " is not done here: " + *why);
            }
            lock.lock();
        }
    }

    std::unique_ptr<platform_desktop::DesktopActions> actions_;
    EventPoster::Log log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<wire::MacAction> queue_;
    bool stopping_ = false;
    std::set<std::string> told_;  // the worker's own
    std::thread thread_;
};

}  // namespace qm::host::services
