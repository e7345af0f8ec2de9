// An executor for tests of objects whose results arrive on other threads. retire() stands in for
// destroying it (as a test or the program does right after the object that used it): from then
// on every post reaching it is counted and dropped instead of queued, so a test can wait for the
// other threads to finish and check that nothing reached an executor that is gone.
#pragma once

#include "kit/runtime/manual_executor.h"

#include <atomic>
#include <functional>
#include <utility>

namespace qm::test {

class RetiringExecutor final : public runtime::Executor {
public:
    void post(std::function<void()> work) override {
        if (retired_) {
            ++latePosts_;
            return;
        }
        inner.post(std::move(work));
    }
    runtime::TimerHandle postAfter(runtime::Duration delay, std::function<void()> work) override {
        if (retired_) {
            ++latePosts_;
            return {};
        }
        return inner.postAfter(delay, std::move(work));
    }
    runtime::TimerHandle postAtWallTime(runtime::WallTime date, std::function<void()> work) override {
        if (retired_) {
            ++latePosts_;
            return {};
        }
        return inner.postAtWallTime(date, std::move(work));
    }
    runtime::ContinuousTime now() const override { return inner.now(); }
    runtime::WallTime wallNow() const override { return inner.wallNow(); }
    bool isCurrent() const override { return inner.isCurrent(); }

    // Nothing is taken after this; what is queued is not run any more.
    void retire() { retired_ = true; }
    // Posts that came after retire().
    int latePosts() const { return latePosts_; }

    runtime::ManualExecutor inner;

private:
    std::atomic<bool> retired_{false};
    std::atomic<int> latePosts_{0};
};

}  // namespace qm::test
