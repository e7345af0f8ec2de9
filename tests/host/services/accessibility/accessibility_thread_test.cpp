#include "host/services/accessibility/accessibility_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

// A wait of the tree's kind: it returns when woken or when its limit passes, and counts both.
struct NoticeWait {
    std::mutex mutex;
    std::condition_variable woken;
    bool signalled = false;
    std::atomic<int> waits{0}, wakes{0};

    void wait(std::optional<std::chrono::milliseconds> limit) {
        ++waits;
        std::unique_lock lock(mutex);
        if (limit) woken.wait_for(lock, *limit, [&] { return signalled; });
        else woken.wait(lock, [&] { return signalled; });
        signalled = false;
    }
    void wake() {
        ++wakes;
        std::lock_guard lock(mutex);
        signalled = true;
        woken.notify_all();
    }
};

TEST(AccessibilityThread, DelayedJobsRunInTheirOrderAndAWaitOfTheTreesKindIsWoken) {
    auto notices = std::make_shared<NoticeWait>();
    std::unique_ptr<AccessibilityThread> thread;
    thread = std::make_unique<AccessibilityThread>([] {}, [] {});
    thread->post([&thread, notices] {
        thread->waitWith([notices](std::optional<std::chrono::milliseconds> limit) { notices->wait(limit); },
                         [notices] { notices->wake(); });
    });

    std::mutex mutex;
    std::vector<int> order;
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    thread->postAfter(120ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
        done.set_value();
    });
    thread->postAfter(40ms, [&] {
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GT(notices->waits.load(), 0) << "the idle thread waits in the tree's wait";

    // A job posted while the thread waits without a limit runs at once.
    std::promise<void> ran;
    std::this_thread::sleep_for(50ms);
    const auto posted = std::chrono::steady_clock::now();
    thread->post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 1s);
    thread.reset();  // the destructor wakes the wait too
}

}  // namespace
}  // namespace qm::host
