/*
 * Runs posted jobs and a repeating tick on one thread, between a setup and a teardown on that same
 * thread. Callers change the queue, the tick and the stop flag under mutex_ and then wake run,
 * which takes waiting jobs before a tick that is due.
 */
#include "host/accessibility/accessibility_thread.h"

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
        tick_ = nullptr;
    }
    wake_.notify_all();
    thread_.join();
}

void AccessibilityThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void AccessibilityThread::startTicking(std::chrono::milliseconds interval, std::function<void()> tick) {
    {
        std::lock_guard lock(mutex_);
        tick_ = std::move(tick);
        interval_ = interval;
        nextTick_ = std::chrono::steady_clock::now();
    }
    wake_.notify_all();
}

void AccessibilityThread::stopTicking(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        tick_ = nullptr;
        if (then && !stopping_) jobs_.push_back(std::move(then));
    }
    wake_.notify_all();
}

void AccessibilityThread::run() {
    if (setup_) setup_();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Unlocked while the job runs, so that the job itself may post or stop the tick
            // without deadlock.
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (tick_ && std::chrono::steady_clock::now() >= nextTick_) {
            // A copy, because stopTicking may clear tick_ while this one runs unlocked.
            auto tick = tick_;
            // Counted from now, so missed ticks are not made up: after a 2500 ms tick at a 1000 ms
            // interval, one follows, not two.
            nextTick_ = std::chrono::steady_clock::now() + interval_;
            lock.unlock();
            tick();
            lock.lock();
            continue;
        }
        if (tick_) wake_.wait_until(lock, nextTick_);
        else wake_.wait(lock);
    }
    lock.unlock();
    if (teardown_) teardown_();
}

}  // namespace qm::host
