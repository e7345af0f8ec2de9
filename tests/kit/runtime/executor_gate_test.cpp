#include "kit/runtime/executor_gate.h"

#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qm::runtime {
namespace executor_gate_test {

using namespace std::chrono_literals;

// An executor whose post can be held half-way, to catch a close() that does not wait for it.
class HeldExecutor final : public Executor {
public:
    void post(std::function<void()> work) override {
        entered.set_value();
        release.get_future().wait();
        inner.post(std::move(work));
        left = true;
    }
    TimerHandle postAfter(Duration delay, std::function<void()> work) override { return inner.postAfter(delay, std::move(work)); }
    TimerHandle postAtWallTime(WallTime date, std::function<void()> work) override {
        return inner.postAtWallTime(date, std::move(work));
    }
    ContinuousTime now() const override { return inner.now(); }
    WallTime wallNow() const override { return inner.wallNow(); }
    bool isCurrent() const override { return inner.isCurrent(); }

    ManualExecutor inner;
    std::promise<void> entered, release;
    std::atomic<bool> left{false};
};

TEST(ExecutorGate, PostsUntilClosedAndCloseWaitsForAPostOnItsWay) {
    ManualExecutor executor;
    auto gate = ExecutorGate::make(executor);
    int ran = 0;
    EXPECT_TRUE(gate->post([&] { ++ran; }));
    executor.runReady();
    EXPECT_EQ(ran, 1);

    // Closed: the work is dropped on the poster's thread, with what it holds.
    gate->close();
    EXPECT_TRUE(gate->closed());
    auto held = std::make_shared<int>(0);
    EXPECT_FALSE(gate->post([&ran, held] { ++ran; }));
    EXPECT_EQ(held.use_count(), 1);
    executor.runReady();
    EXPECT_EQ(ran, 1);

    // A post under way when the owner closes: close() returns only once the executor has it.
    HeldExecutor slow;
    auto slowGate = ExecutorGate::make(slow);
    std::thread poster([&] { slowGate->post([] {}); });
    slow.entered.get_future().wait();
    auto closing = std::async(std::launch::async, [&] {
        slowGate->close();
        return slow.left.load();
    });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "close() did not wait for the post";
    slow.release.set_value();
    EXPECT_TRUE(closing.get());
    poster.join();
    EXPECT_FALSE(slowGate->post([] {}));
}

}  // namespace executor_gate_test
}  // namespace qm::runtime
