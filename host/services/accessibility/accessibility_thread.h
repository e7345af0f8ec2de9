// The one thread the accessibility tree is used on: jobs run in order, delayed jobs when their
// time comes, and a repeating tick between them while it is on. While it has nothing to do it
// waits the way setup chose: on its own, or in the tree's wait for the bus's notices, so that the
// notices are handled as they come. Whatever a job learns goes back to the main executor by the
// job's own post. The destructor finishes the running job and drops the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace qm::host {

class AccessibilityThread {
public:
    // `setup` runs first on the thread (opening the tree there); `teardown` last.
    AccessibilityThread(std::function<void()> setup, std::function<void()> teardown);
    ~AccessibilityThread();
    AccessibilityThread(const AccessibilityThread&) = delete;
    AccessibilityThread& operator=(const AccessibilityThread&) = delete;

    void post(std::function<void()> job);
    // Runs `job` once `delay` has passed, between the other jobs.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> job);
    // `tick` runs at once, then every `interval`, until stopTicking; a second start replaces it.
    void startTicking(std::chrono::milliseconds interval, std::function<void()> tick);
    // No tick runs after this returns, except one already running; `then` runs on the thread
    // after it.
    void stopTicking(std::function<void()> then = {});

    // How the thread waits from now on while it has nothing to do (for setup, on the thread):
    // `wait` blocks at most the time given (forever without one) and returns early when `wake` is
    // called from another thread. Until then, and when `wait` is empty, it waits on its own.
    void waitWith(std::function<void(std::optional<std::chrono::milliseconds>)> wait, std::function<void()> wake);

private:
    void run();
    void wakeLocked();

    std::function<void()> setup_, teardown_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
    std::function<void()> tick_;
    std::chrono::milliseconds interval_{1000};
    std::chrono::steady_clock::time_point nextTick_{};
    std::function<void(std::optional<std::chrono::milliseconds>)> idleWait_;
    std::function<void()> idleWake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qm::host
