#include "kit/runtime/manual_executor.h"
#include "kit/runtime/task.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> sleepThenAnswer(Duration wait, int answer, std::vector<std::string>& log) {
    const bool slept = co_await sleepFor(wait);
    log.push_back(slept ? "child slept" : "child cancelled");
    co_return slept ? answer : -1;
}

Task<int> failing() {
    co_await sleepFor(1s);
    throw std::runtime_error("child failed");
}

TEST(Task, SleepsOnVirtualTimeAndReturnsValuesAndErrorsToItsAwaiter) {
    ManualExecutor executor;
    std::vector<std::string> log;
    spawn(executor, [](ManualExecutor& ex, std::vector<std::string>& log) -> Task<void> {
        log.push_back("started at " + std::to_string(ex.now().time_since_epoch() / 1s));
        const int answer = co_await sleepThenAnswer(300s, 42, log);
        log.push_back("answer " + std::to_string(answer) + " at " + std::to_string(ex.now().time_since_epoch() / 1s));
        try {
            co_await failing();
        } catch (const std::runtime_error& error) {
            log.push_back(error.what());
        }
    }(executor, log));
    EXPECT_TRUE(log.empty()) << "spawn only posts the first step";
    executor.advance(299s);
    EXPECT_EQ(log, (std::vector<std::string>{"started at 0"}));
    executor.advance(2s);
    EXPECT_EQ(log, (std::vector<std::string>{"started at 0", "child slept", "answer 42 at 300", "child failed"}));
    EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(Task, CancellingEndsTheWaitOfTheInnermostTaskAtOnce) {
    ManualExecutor executor;
    std::vector<std::string> log;
    const TaskHandle handle = spawn(executor, [](std::vector<std::string>& log) -> Task<void> {
        const int answer = co_await sleepThenAnswer(300s, 42, log);
        log.push_back("answer " + std::to_string(answer));
        log.push_back(co_await isCancelled() ? "sees cancelled" : "not cancelled");
        // A sleep after cancellation does not wait at all.
        log.push_back(co_await sleepFor(1h) ? "slept again" : "no second sleep");
    }(log));
    executor.advance(10s);
    std::thread([&] { handle.cancel(); }).join();
    executor.runReady();
    EXPECT_EQ(log, (std::vector<std::string>{"child cancelled", "answer -1", "sees cancelled", "no second sleep"}));
    EXPECT_EQ(executor.now().time_since_epoch(), 10s);
    EXPECT_EQ(executor.pendingTimers(), 0u) << "the cancelled sleep's timer is cancelled too";
}

TEST(Task, WaitsForAWallClockDateAcrossAClockJump) {
    ManualExecutor executor;
    bool reached = false;
    const WallTime date = executor.wallNow() + 48h;
    spawn(executor, [](WallTime date, bool& reached) -> Task<void> {
        reached = co_await sleepUntilWall(date);
    }(date, reached));
    executor.advance(1h);
    EXPECT_FALSE(reached);
    executor.setWallTime(date + 1s);
    EXPECT_TRUE(reached);
}

TEST(Task, ACallbackAnswerFromAnotherThreadResumesOnTheExecutorAndALateOneIsDropped) {
    ManualExecutor executor;
    std::optional<std::string> first;
    bool resumedOnExecutor = false;
    std::thread worker;
    std::promise<void> go;
    spawn(executor, [](ManualExecutor& ex, std::thread& worker, std::shared_future<void> go,
                       std::optional<std::string>& first, bool& onExecutor) -> Task<void> {
        first = co_await awaitCallback<std::string>([&worker, go](std::function<void(std::string)> done) {
            worker = std::thread([done, go] {
                go.wait();
                done("from the worker");
            });
        });
        onExecutor = ex.isCurrent();
    }(executor, worker, go.get_future().share(), first, resumedOnExecutor));
    executor.runReady();
    go.set_value();
    worker.join();
    EXPECT_FALSE(first.has_value()) << "the answer waits for the executor";
    executor.runReady();
    EXPECT_EQ(first, "from the worker");
    EXPECT_TRUE(resumedOnExecutor);

    std::function<void(int)> late;
    std::optional<std::optional<int>> second;
    const TaskHandle handle = spawn(executor, [](std::function<void(int)>& late,
                                                 std::optional<std::optional<int>>& second) -> Task<void> {
        second = co_await awaitCallback<int>([&late](std::function<void(int)> done) { late = std::move(done); });
    }(late, second));
    executor.runReady();
    handle.cancel();
    executor.runReady();
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value()) << "cancelled before the answer: nothing";
    late(7);
    EXPECT_EQ(executor.runReady(), 0u) << "a late answer resumes nothing";
}

TEST(Task, AWeakOwnerThatIsGoneMakesTheTimerDoNothing) {
    // The way model objects hold themselves in timers: weakly, so that a timer outliving its
    // owner finds it gone and does nothing.
    struct Owner {
        int fired = 0;
    };
    ManualExecutor executor;
    auto owner = std::make_shared<Owner>();
    int ranWithoutOwner = 0;
    spawn(executor, [](std::weak_ptr<Owner> weak, int& ranWithoutOwner) -> Task<void> {
        co_await sleepFor(15s);
        if (auto self = weak.lock()) {
            ++self->fired;
        } else {
            ++ranWithoutOwner;
        }
    }(owner, ranWithoutOwner));
    executor.advance(1s);
    owner.reset();
    executor.advance(15s);
    EXPECT_EQ(ranWithoutOwner, 1);
}

}  // namespace
}  // namespace qm::runtime
