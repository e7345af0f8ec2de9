#include "host/services/accessibility/accessibility_thread.h"

#include <algorithm>

namespace qm::host {

AccessibilityThread::AccessibilityThread(std::function<void()> setup, std::function<void()> teardown)
    : setup_(std::move(setup)), teardown_(std::move(teardown)) {
    thread_ = std::thread([this] { run(); });
}

AccessibilityThread::~AccessibilityThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        delayed_.clear();
        tick_ = nullptr;
        wakeLocked();
    }
    thread_.join();
}

// The waker is safe to call from any thread and after the tree has gone; it only tells the wait
// to return, so calling it under the lock cannot deadlock.
void AccessibilityThread::wakeLocked() {
    wake_.notify_all();
    if (idleWake_) idleWake_();
}

void AccessibilityThread::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    wakeLocked();
}

void AccessibilityThread::postAfter(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    wakeLocked();
}

void AccessibilityThread::startTicking(std::chrono::milliseconds interval, std::function<void()> tick) {
    std::lock_guard lock(mutex_);
    tick_ = std::move(tick);
    interval_ = interval;
    nextTick_ = std::chrono::steady_clock::now();
    wakeLocked();
}

void AccessibilityThread::stopTicking(std::function<void()> then) {
    std::lock_guard lock(mutex_);
    tick_ = nullptr;
    if (then && !stopping_) jobs_.push_back(std::move(then));
    wakeLocked();
}

void AccessibilityThread::waitWith(std::function<void(std::optional<std::chrono::milliseconds>)> wait,
                                   std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    idleWait_ = wait && wake ? std::move(wait) : nullptr;
    idleWake_ = idleWait_ ? std::move(wake) : nullptr;
}

void AccessibilityThread::run() {
    if (setup_) setup_();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (!delayed_.empty() && delayed_.begin()->first <= now) {
            auto job = std::move(delayed_.begin()->second);
            delayed_.erase(delayed_.begin());
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (tick_ && now >= nextTick_) {
            auto tick = tick_;
            nextTick_ = now + interval_;
            lock.unlock();
            tick();
            lock.lock();
            continue;
        }
        std::optional<std::chrono::steady_clock::time_point> until;
        if (tick_) until = nextTick_;
        if (!delayed_.empty()) until = until ? std::min(*until, delayed_.begin()->first) : delayed_.begin()->first;
        if (idleWait_) {
            auto wait = idleWait_;
            std::optional<std::chrono::milliseconds> limit;
            if (until)
                limit = std::chrono::ceil<std::chrono::milliseconds>(std::max(*until - now, std::chrono::steady_clock::duration{}));
            lock.unlock();
            wait(limit);
            lock.lock();
        } else if (until) {
            wake_.wait_until(lock, *until);
        } else {
            wake_.wait(lock);
        }
    }
    idleWait_ = nullptr;
    idleWake_ = nullptr;
    lock.unlock();
    if (teardown_) teardown_();
}

}  // namespace qm::host
