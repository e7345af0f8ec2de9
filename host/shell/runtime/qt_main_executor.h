// The host application's main executor: work runs on the thread of Qt's event loop (the main
// thread), posted as queued calls. Delays count continuous time (CLOCK_BOOTTIME plus the test
// driver's offset): one Qt timer wakes at least once a second, so time that passed while the
// machine slept, or that a driver added, is noticed. Wall-clock one-shots come from the shared
// timerfd service (WallAlarms). Create it on the main thread after the QCoreApplication; post
// and the timer calls may then come from any thread. Qt stays behind this header.
#pragma once

#include "kit/runtime/executor.h"

#include <memory>

namespace qm::host {

class QtMainExecutor final : public runtime::Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> work) override;
    runtime::TimerHandle postAfter(runtime::Duration delay, std::function<void()> work) override;
    runtime::TimerHandle postAtWallTime(runtime::WallTime date, std::function<void()> work) override;
    runtime::ContinuousTime now() const override;
    runtime::WallTime wallNow() const override;
    bool isCurrent() const override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::host
