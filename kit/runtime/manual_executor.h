// An executor for tests: nothing runs until the test says so, and time is virtual. Continuous
// and wall time move together with advance(); the wall clock alone jumps with setWallTime(),
// as when the user sets the clock. Work and timers run on the thread that calls runReady() or
// advance(); post and the timer calls may come from any thread (guarded by one mutex, never held
// while work runs).
#pragma once

#include "kit/runtime/executor.h"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qm::runtime {

class ManualExecutor final : public Executor {
public:
    // Virtual continuous time starts at zero; wall time at `wallStart`.
    explicit ManualExecutor(WallTime wallStart = defaultWallStart());

    void post(std::function<void()> work) override;
    TimerHandle postAfter(Duration delay, std::function<void()> work) override;
    TimerHandle postAtWallTime(WallTime date, std::function<void()> work) override;
    ContinuousTime now() const override;
    WallTime wallNow() const override;
    bool isCurrent() const override;

    // Runs posted work, and the work it posts, until none is ready; the number of items run.
    std::size_t runReady();
    // Moves both clocks forward by `by`, stopping at each timer's due time in order to run it
    // and the work that follows from it.
    void advance(Duration by);
    // Sets the wall clock alone (it may go back); wall one-shots whose date has come run.
    void setWallTime(WallTime date);
    // Timers not yet run or cancelled.
    std::size_t pendingTimers() const;

    // 2026-01-01 00:00:00 UTC.
    static WallTime defaultWallStart();

private:
    struct Timed {
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    // Moves timers that are due at the current times into the ready queue. Caller holds mutex_.
    void collectDueLocked();

    mutable std::mutex mutex_;
    ContinuousTime now_{};
    WallTime wall_;
    std::deque<std::function<void()>> ready_;
    std::multimap<ContinuousTime, Timed> continuousTimers_;
    std::multimap<WallTime, Timed> wallTimers_;
    std::atomic<std::thread::id> runner_{};
};

}  // namespace qm::runtime
