#include "kit/runtime/manual_executor.h"
#include "kit/runtime/serial_queue.h"
#include "kit/runtime/wall_alarm.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <string>
#include <vector>

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualExecutor, AContinuousWaitEndsAtItsVirtualTimeWithoutRealWaiting) {
    ManualExecutor executor;
    std::vector<std::string> log;
    const auto start = executor.now();
    const auto realStart = UptimeClock::now();
    executor.postAfter(300s, [&] { log.push_back("window closed at " + std::to_string((executor.now() - start) / 1s)); });
    executor.postAfter(10s, [&] {
        log.push_back("10");
        // Work posted by a timer runs at that timer's time, before later timers.
        executor.post([&] { log.push_back("posted by 10"); });
        executor.postAfter(5s, [&] { log.push_back("15"); });
    });
    executor.post([&] { log.push_back("ready"); });

    executor.advance(299s);
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "10", "posted by 10", "15"}));
    executor.advance(1s);
    EXPECT_EQ(log.back(), "window closed at 300");
    EXPECT_EQ(executor.now() - start, 300s);
    EXPECT_LT(UptimeClock::now() - realStart, 5s);
    EXPECT_EQ(executor.pendingTimers(), 0u);
}

TEST(ManualExecutor, TimersOfOneInstantRunInPostingOrderAndCancelledOnesNever) {
    ManualExecutor executor;
    std::vector<int> order;
    executor.postAfter(1s, [&] { order.push_back(1); });
    const TimerHandle cancelled = executor.postAfter(1s, [&] { order.push_back(2); });
    executor.postAfter(1s, [&] { order.push_back(3); });
    executor.postAfter(-5s, [&] { order.push_back(0); });  // a past delay is due now
    cancelled.cancel();
    EXPECT_EQ(executor.pendingTimers(), 3u);
    executor.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3}));
}

TEST(ManualExecutor, RunsOnTheCallingThreadAndTakesPostsFromOthers) {
    ManualExecutor executor;
    EXPECT_FALSE(executor.isCurrent());
    bool sawCurrent = false;
    std::thread([&] { executor.post([&] { sawCurrent = executor.isCurrent(); }); }).join();
    EXPECT_EQ(executor.runReady(), 1u);
    EXPECT_TRUE(sawCurrent);
    EXPECT_FALSE(executor.isCurrent());
}

TEST(ManualExecutor, AWallClockOneShotFiresWhenTheWallClockPassesItsDate) {
    ManualExecutor executor;
    const WallTime start = executor.wallNow();
    int fired = 0;
    executor.postAtWallTime(start + 1h, [&] { ++fired; });

    executor.setWallTime(start + 59min);
    executor.runReady();
    EXPECT_EQ(fired, 0);
    executor.setWallTime(start - 24h);  // set back: still not due
    EXPECT_EQ(fired, 0);
    executor.setWallTime(start + 2h);  // the clock jumps past the date
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(executor.now(), ContinuousTime{}) << "setting the wall clock moves no continuous time";

    // Passing time reaches a date too, and a date already past fires at once.
    executor.postAtWallTime(executor.wallNow() + 30s, [&] { ++fired; });
    executor.postAtWallTime(start, [&] { ++fired; });
    executor.runReady();
    EXPECT_EQ(fired, 2);
    executor.advance(29s);
    EXPECT_EQ(fired, 2);
    executor.advance(1s);
    EXPECT_EQ(fired, 3);
}

TEST(WallAlarms, ARealOneShotASecondAheadFiresOnTimeAndACancelledOneNever) {
    std::promise<WallTime> firedAt;
    auto fired = firedAt.get_future();
    const WallTime date = wallNow() + 1s;
    std::atomic<bool> cancelledFired{false};
    const auto cancelled = WallAlarms::shared().schedule(date - 500ms, [&] { cancelledFired = true; });
    WallAlarms::shared().schedule(date, [&] { firedAt.set_value(wallNow()); });
    EXPECT_TRUE(WallAlarms::shared().cancel(cancelled));
    EXPECT_FALSE(WallAlarms::shared().cancel(cancelled));

    ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
    const WallTime at = fired.get();
    EXPECT_GE(at, date);
    EXPECT_LT(at - date, 1s);
    EXPECT_FALSE(cancelledFired);
}

TEST(WallAlarms, MovingTheTestOffsetReachesAFarDateAtOnce) {
    std::promise<void> firedPromise;
    auto fired = firedPromise.get_future();
    const auto continuousBefore = continuousNow();
    WallAlarms::shared().schedule(wallNow() + 24h, [&] { firedPromise.set_value(); });
    EXPECT_EQ(fired.wait_for(200ms), std::future_status::timeout);
    ClockOffset::advance(25h);
    EXPECT_EQ(fired.wait_for(5s), std::future_status::ready);
    EXPECT_GE(continuousNow() - continuousBefore, 25h) << "continuous time moves with the offset";
}

TEST(SerialQueue, RunsInOrderOnAThreadNamedAfterTheLabel) {
    std::vector<int> order;
    std::string threadName;
    {
        SerialQueue queue("quillmere.logfile");
        for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
        queue.post([&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            threadName = name;
        });
        queue.drain();
        EXPECT_EQ(order.size(), 100u);
        queue.post([&order] { order.push_back(100); });  // posted before destruction: still runs
    }
    ASSERT_EQ(order.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(threadName, "quillmere.logfi");
}

}  // namespace
}  // namespace qm::runtime
