#include "kit/runtime/manual_executor.h"

#include <algorithm>

namespace qm::runtime {

ManualExecutor::ManualExecutor(WallTime wallStart) : wall_(wallStart) {}

WallTime ManualExecutor::defaultWallStart() { return WallTime(std::chrono::seconds(1767225600)); }

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(work));
}

TimerHandle ManualExecutor::postAfter(Duration delay, std::function<void()> work) {
    auto [handle, flag] = TimerHandle::make();
    std::lock_guard lock(mutex_);
    continuousTimers_.emplace(now_ + std::max(delay, Duration::zero()), Timed{std::move(work), flag});
    return handle;
}

TimerHandle ManualExecutor::postAtWallTime(WallTime date, std::function<void()> work) {
    auto [handle, flag] = TimerHandle::make();
    std::lock_guard lock(mutex_);
    wallTimers_.emplace(date, Timed{std::move(work), flag});
    collectDueLocked();
    return handle;
}

ContinuousTime ManualExecutor::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

WallTime ManualExecutor::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

bool ManualExecutor::isCurrent() const { return runner_.load() == std::this_thread::get_id(); }

void ManualExecutor::collectDueLocked() {
    auto take = [this](auto& timers, auto now) {
        while (!timers.empty() && timers.begin()->first <= now) {
            Timed timed = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            ready_.push_back([timed = std::move(timed)] {
                if (!timed.cancelled->load(std::memory_order_acquire)) timed.work();
            });
        }
    };
    take(continuousTimers_, now_);
    take(wallTimers_, wall_);
}

std::size_t ManualExecutor::runReady() {
    const auto previous = runner_.exchange(std::this_thread::get_id());
    std::size_t count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex_);
            if (ready_.empty()) break;
            work = std::move(ready_.front());
            ready_.pop_front();
        }
        work();
        ++count;
    }
    runner_.store(previous);
    return count;
}

void ManualExecutor::advance(Duration by) {
    runReady();
    ContinuousTime target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(by, Duration::zero());
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // The next stop: the earliest continuous timer or wall one-shot before the target.
            ContinuousTime next = target;
            if (!continuousTimers_.empty()) next = std::min(next, continuousTimers_.begin()->first);
            if (!wallTimers_.empty()) {
                const auto untilWall = wallTimers_.begin()->first - wall_;
                next = std::min(next, now_ + std::chrono::duration_cast<Duration>(untilWall));
            }
            next = std::max(next, now_);
            wall_ += std::chrono::duration_cast<WallClock::duration>(next - now_);
            now_ = next;
            collectDueLocked();
            if (ready_.empty() && now_ >= target) break;
        }
        runReady();
    }
}

void ManualExecutor::setWallTime(WallTime date) {
    {
        std::lock_guard lock(mutex_);
        wall_ = date;
        collectDueLocked();
    }
    runReady();
}

std::size_t ManualExecutor::pendingTimers() const {
    std::lock_guard lock(mutex_);
    auto live = [](const auto& timers) {
        return std::count_if(timers.begin(), timers.end(),
                             [](const auto& entry) { return !entry.second.cancelled->load(); });
    };
    return static_cast<std::size_t>(live(continuousTimers_) + live(wallTimers_));
}

}  // namespace qm::runtime
