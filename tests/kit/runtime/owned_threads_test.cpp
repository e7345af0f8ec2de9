#include "kit/runtime/owned_threads.h"

#include "kit/runtime/manual_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OwnedThreads, ReportsReachTheExecutorUntilClosedThenStopTheWorkAndAreWaitedFor) {
    auto executor = std::make_unique<ManualExecutor>();
    auto owner = std::make_unique<OwnedThreads>(*executor);
    int reports = 0;

    // An ordinary piece of work: its report runs on the executor, and its thread is joined once it ended.
    owner->start([&] { owner->post([&] { ++reports; }); });
    for (int i = 0; i < 2000 && reports == 0; ++i) {
        executor->runReady();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(reports, 1);
    for (int i = 0; i < 2000 && owner->running() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(owner->running(), 0u);

    // Long work still running when its owner goes: the stop flag ends it, the owner's end waits
    // for it, and the report it makes after that reaches nothing, not even a gone executor.
    std::promise<void> begun;
    bool sawStop = false, ended = false;
    owner->start([&, flag = &owner->stopFlag(), poster = owner.get()] {
        begun.set_value();
        while (!flag->load()) std::this_thread::sleep_for(1ms);
        sawStop = true;
        std::this_thread::sleep_for(50ms);  // the executor is asked to go meanwhile
        poster->post([&] { ++reports; });
        ended = true;
    });
    begun.get_future().wait();
    std::thread goAway([&] {
        std::this_thread::sleep_for(10ms);
        executor.reset();
    });
    owner->close();
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(ended) << "close() returned before its thread ended";
    goAway.join();
    EXPECT_EQ(reports, 1);

    // Once closed, nothing more starts.
    bool ran = false;
    owner->start([&] { ran = true; });
    EXPECT_EQ(owner->running(), 0u);
    owner.reset();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace qm::runtime
