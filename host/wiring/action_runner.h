// The event poster's way to do the devices' named actions: each the desktop's own (its
// DesktopActions), by the action, done on a thread of their own ("quillmere.action") one at a
// time in the order asked, so that the host's main executor never waits for a desktop's answer
// (logind's lock may take seconds). Shared by the phones' input and the viewing computers'; the
// reason for an action not done goes back to who asked, as a note among a phone's prompts.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "host/services/input/event_poster.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/input_types.h"
#include "kit/wire/session_types.h"
#include "platform/desktop_backend/desktop_actions.h"

namespace qm::channel {
class SecureChannel;
}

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

// The title of the note a device is shown for an action of its own this desktop did not do.
inline std::string notDoneTitle(wire::MacAction action) {
    using M = wire::MacAction;
    const char* what = "This action";
    switch (action) {
        case M::missionControl: what = "The overview"; break;
        case M::appExpose: what = "Showing the application's windows"; break;
        case M::spotlight: what = "Search"; break;
        case M::launchpad: what = "The application list"; break;
        case M::showDesktop: what = "Showing the desktop"; break;
        case M::nextSpace: what = "The next workspace"; break;
        case M::previousSpace: what = "The previous workspace"; break;
        case M::lockScreen: what = "Locking the screen"; break;
        case M::closeWindow: what = "Closing the window"; break;
        case M::minimizeWindow: what = "Minimising the window"; break;
        case M::hideApp: what = "Hiding the application"; break;
        case M::quitApp: what = "Quitting the application"; break;
        case M::forceQuit: what = "Force quit"; break;
        case M::notificationCenter: what = "The notification list"; break;
        case M::doNotDisturb: what = "Do not disturb"; break;
        case M::dictation: what = "Dictation"; break;
        default: break;
    }
    return std::string(what) + " isn't available";
}

// That note, among the device's prompts: the reason, and one button to dismiss it. Its id is
// the host's own, never a dialog's.
inline wire::MacPrompt notDonePrompt(wire::MacAction action, const std::string& why) {
    wire::MacPrompt prompt;
    prompt.id = "quillmere.action." + std::string(coding::enumName(action));
    prompt.app = "Quillmere Host";
    prompt.title = notDoneTitle(action);
    prompt.message = why;
    prompt.buttons = {"OK"};
    prompt.defaultButton = "OK";
    return prompt;
}

// The desktop's actions, done in the order asked on the worker's thread. An action the desktop
// does not do is logged there, once for each reason, as the poster logs what it drops
// ("input: the action … is not done here: …"), and answered to its asker through `notDone`.
// Going, it waits for the action under way and drops those still waiting.
class ActionWorker {
public:
    // Who asked for an action: a phone's channel, or none (a viewing computer's, told nothing).
    using Asker = std::weak_ptr<channel::SecureChannel>;
    // Hears each action not done, with its asker and the reason: on the worker's thread, or on
    // the caller's for an action no desktop has.
    using NotDone = std::function<void(const Asker&, wire::MacAction, const std::string&)>;

    ActionWorker(std::unique_ptr<platform_desktop::DesktopActions> actions, EventPoster::Log log,
                 NotDone notDone = {})
        : actions_(std::move(actions)), log_(std::move(log)), notDone_(std::move(notDone)) {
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
    // other answered at once with the reason. `asking` says, as the poster calls, who asks.
    EventPoster::ActionRunner runner(std::function<Asker()> asking = {}) {
        return [this, asking = std::move(asking)](wire::MacAction action) -> std::optional<std::string> {
            Asker asker = asking ? asking() : Asker();
            if (!desktopActionFor(action)) {
                auto why = std::string("this desktop has no ") +
                           (action == wire::MacAction::dictation ? "dictation" : "such action");
                if (notDone_) notDone_(asker, action, why);
                return why;
            }
            {
                std::lock_guard lock(mutex_);
                queue_.push_back({action, std::move(asker)});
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
            auto [action, asker] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const auto why = actions_->perform(*desktopActionFor(action));
            if (why) {
                const auto name = std::string(coding::enumName(action));
                if (told_.insert(name + ":" + *why).second && log_)
                    log_("input: the action " + name + " is not done here: " + *why);
                if (notDone_) notDone_(asker, action, *why);
            }
            lock.lock();
        }
    }

    std::unique_ptr<platform_desktop::DesktopActions> actions_;
    EventPoster::Log log_;
    NotDone notDone_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<wire::MacAction, Asker>> queue_;
    bool stopping_ = false;
    std::set<std::string> told_;  // the worker's own
    std::thread thread_;
};

}  // namespace qm::host::services
