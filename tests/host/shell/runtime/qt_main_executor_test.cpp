/*
 * Runs the executor on a real Qt event loop and checks posts from another thread, delays with
 * cancellation, sleeping tasks and wall-clock timers. Nothing posted runs by itself: the test
 * thread has to turn the loop, which runUntil does until a condition holds or its limit passes.
 * Because the callbacks run on that same thread, they write to the test's local variables without
 * locks.
 */
#include "host/shell/runtime/qt_main_executor.h"

#include "kit/runtime/task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <thread>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

class QtMainExecutorTest : public ::testing::Test {
protected:
    // QCoreApplication keeps references to argc and argv, so they are declared before it: they are
    // then built first and destroyed last.
    int argc = 1;
    char name[16] = "executor-test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};

    // Runs the event loop until `done` or the limit; false on the limit.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        const auto end = runtime::UptimeClock::now() + limit;
        // The condition is tested before the loop is turned, so one that already holds returns
        // true without handling an event.
        while (!done()) {
            if (runtime::UptimeClock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }
};

TEST_F(QtMainExecutorTest, RunsPostsFromAnyThreadOnTheMainThreadInOrder) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isCurrent());
    std::vector<int> order;
    bool allOnMain = true;
    std::thread([&] {
        EXPECT_FALSE(executor.isCurrent());
        for (int i = 0; i < 50; ++i) {
            // i is captured by value because the loop has moved on when the callback runs. The
            // thread is joined before the event loop turns, so the posts must also outlive the
            // thread that made them.
            executor.post([&, i] {
                allOnMain = allOnMain && executor.isCurrent();
                order.push_back(i);
            });
        }
    }).join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST_F(QtMainExecutorTest, DelaysCountContinuousTimeAndTheDriverOffsetEndsALongWindowAtOnce) {
    QtMainExecutor executor;
    std::vector<std::string> fired;
    const auto start = executor.now();
    executor.postAfter(150ms, [&] { fired.push_back("150ms"); });
    // Due before the 150 ms entry: if cancelling did not work, "cancelled" would be in the list
    // first and the comparison below would fail.
    const auto cancelled = executor.postAfter(100ms, [&] { fired.push_back("cancelled"); });
    cancelled.cancel();
    // The list is passed as a parameter, not captured: a coroutine does not keep its lambda's
    // captures alive, and this lambda is gone at the end of the statement while the task still
    // sleeps.
    runtime::spawn(executor, [](std::vector<std::string>& fired) -> runtime::Task<void> {
        if (co_await runtime::sleepFor(300s)) fired.push_back("300s window");
    }(fired));
    ASSERT_TRUE(runUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<std::string>{"150ms"});
    EXPECT_GE(executor.now() - start, 150ms);

    // The uptime clock is read because the offset does not move it, so the last check measures the
    // real time that passed while 301 seconds were skipped, enough to end the 300 second sleep.
    const auto before = runtime::UptimeClock::now();
    runtime::ClockOffset::advance(301s);
    ASSERT_TRUE(runUntil([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired.back(), "300s window");
    EXPECT_LT(runtime::UptimeClock::now() - before, 1s) << "the offset is noticed without waiting for the next tick";
}

TEST_F(QtMainExecutorTest, AWallClockOneShotASecondAheadFiresOnTheMainThread) {
    QtMainExecutor executor;
    const auto date = executor.wallNow() + 1s;
    // The default value stands for "not fired yet" and is what the wait below looks for.
    runtime::WallTime firedAt{};
    bool onMain = false;
    executor.postAtWallTime(date, [&] {
        firedAt = executor.wallNow();
        onMain = executor.isCurrent();
    });
    ASSERT_TRUE(runUntil([&] { return firedAt != runtime::WallTime{}; }));
    EXPECT_GE(firedAt, date);
    EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace qm::host
