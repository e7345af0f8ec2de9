// The executor the host's model objects run on: one thread, work run one item at a time in
// posting order. Delays count continuous time (they keep running while the machine sleeps);
// a wall-clock one-shot fires once the calendar date is reached, also after the clock is set.
// The application's executor runs on Qt's event loop (host/), tests use ManualExecutor.
// post and the timer calls may be made from any thread; work always runs on the executor.
#pragma once

#include "kit/runtime/clocks.h"

#include <atomic>
#include <functional>
#include <memory>

namespace qm::runtime {

// Cancels a timer's work if it has not started yet. Copies share the timer; dropping every
// copy does not cancel it. Any thread.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}

    void cancel() const {
        if (cancelled_) cancelled_->store(true, std::memory_order_release);
    }
    bool cancelled() const { return cancelled_ && cancelled_->load(std::memory_order_acquire); }

    // The flag a timer's work checks just before it runs.
    static std::pair<TimerHandle, std::shared_ptr<std::atomic<bool>>> make() {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        return {TimerHandle(flag), flag};
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Executor {
public:
    virtual ~Executor() = default;

    virtual void post(std::function<void()> work) = 0;
    // Runs `work` once `delay` of continuous time has passed.
    virtual TimerHandle postAfter(Duration delay, std::function<void()> work) = 0;
    // Runs `work` once wall time reaches `date` (at once when it already has).
    virtual TimerHandle postAtWallTime(WallTime date, std::function<void()> work) = 0;

    virtual ContinuousTime now() const = 0;
    virtual WallTime wallNow() const = 0;
    // True while the calling thread runs this executor's work.
    virtual bool isCurrent() const = 0;
};

}  // namespace qm::runtime
