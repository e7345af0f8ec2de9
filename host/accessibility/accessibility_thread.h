// The one thread the accessibility tree is used on: jobs run in order, and a repeating tick runs
// between them while it is on. Whatever a job learns goes back to the main executor by the job's
// own post. The destructor finishes the running job and drops the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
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
    // `tick` runs at once, then every `interval`, until stopTicking; a second start replaces it.
    void startTicking(std::chrono::milliseconds interval, std::function<void()> tick);
    // No tick runs after this returns, except one already running; `then` runs on the thread
    // after it.
    void stopTicking(std::function<void()> then = {});

private:
    void run();

    std::function<void()> setup_, teardown_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::function<void()> tick_;
    std::chrono::milliseconds interval_{1000};
    std::chrono::steady_clock::time_point nextTick_{};
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace qm::host
