/*
 * Drives lease cycles on a manual executor and checks the order in which work and releases happen.
 * Cycles and releases write short event names into one log, and the tests compare the whole log.
 * Coroutine timers move only when a test advances the executor, while releases run on real
 * threads, so tests combine virtual time with polling in real time. Gates hold a cycle open at a
 * known point so that a refresh or shutdown can overtake it.
 */
#include "kit/router/router_leases.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "kit/runtime/manual_executor.h"

namespace qm::reach {
namespace {

using runtime::Task;
using coding::Uuid;

class Leases : public ::testing::Test {
public:
    // Declared before leases, which is constructed with it.
    runtime::ManualExecutor executor;
    RouterLeases leases{executor};
    std::mutex mutex;
    std::string log;  // events in order, appended from the executor and from release threads

    // Each event is followed by a space, so expected logs end with one too.
    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        log += event + " ";
    }
    std::string events() {
        std::lock_guard lock(mutex);
        return log;
    }
    // Runs the executor until `done` holds or five real seconds passed.
    bool runUntil(const std::function<bool()>& done) {
        // Measured on the real clock because release threads do not follow the executor's virtual
        // time.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            // With nothing ready, the short sleep gives release threads time to finish and hand
            // work back to the executor.
            if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Starts `task` and gives a flag that is set when it has ended.
    std::shared_ptr<bool> start(Task<void> task) {
        // Shared between the test and the coroutine, so the flag stays valid whichever of them
        // ends first.
        auto ended = std::make_shared<bool>(false);
        runtime::spawn(executor, wrap(std::move(task), ended));
        return ended;
    }
    // A static function with by-value parameters: they are moved into the coroutine frame, so
    // nothing dangles after start returns.
    static Task<void> wrap(Task<void> task, std::shared_ptr<bool> ended) {
        co_await std::move(task);
        *ended = true;
    }
};

// A cycle's work that tracks two releases and, unless told otherwise, finishes at once.
RouterLeases::Work trackingWork(Leases* t, RouterLeases& leases, const std::string& name,
                                std::shared_ptr<bool> gate = nullptr) {
    return [t, &leases, name, gate](Uuid revision) -> Task<void> {
        // The inner lambda captures nothing and takes its data as parameters, which live in the
        // coroutine frame. Captures would live in the outer closure, which may be gone when the
        // coroutine resumes.
        return [](Leases* t, RouterLeases& leases, std::string name, std::shared_ptr<bool> gate,
                  Uuid revision) -> Task<void> {
            t->note(name + ".work");
            if (gate) {
                while (!*gate) co_await runtime::sleepFor(std::chrono::milliseconds(10));
                t->note(name + (leases.isCurrent(revision) ? ".current" : ".superseded"));
                // A superseded cycle leaves before it tracks anything more.
                if (!leases.isCurrent(revision)) co_return;
            }
            leases.track([t, name] { t->note(name + ".release1"); });
            leases.track([t, name] { t->note(name + ".release2"); });
        }(t, leases, name, gate, revision);
    };
}

TEST_F(Leases, ThreeQuickRefreshesRunOnlyTheLastAfterReleasingTheFirst) {
    auto gate = std::make_shared<bool>(false);
    auto a = start(leases.refresh(trackingWork(this, leases, "A", gate)));
    // Waits until A is inside its gate loop; otherwise B could overtake it before it had started.
    ASSERT_TRUE(runUntil([&] { return events() == "A.work "; }));
    // A maps one thing before it notices it is superseded.
    leases.track([this] { note("A.early"); });
    auto b = start(leases.refresh(trackingWork(this, leases, "B")));
    auto c = start(leases.refresh(trackingWork(this, leases, "C")));
    executor.runReady();
    *gate = true;
    // Wakes A from its 10 ms sleep, so that it sees the open gate and then its lost revision.
    executor.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(runUntil([&] { return *a && *b && *c; }));
    // B never works; C releases A's mapping first, then works.
    EXPECT_EQ(events(), "A.work A.superseded A.early C.work ");
    // These are the two releases of C; A.early has already run and is no longer counted.
    EXPECT_EQ(leases.trackedCount(), 2u);
}

TEST_F(Leases, NextCycleReleasesBothEarlierMappingsBeforeItWorks) {
    auto first = start(leases.refresh(trackingWork(this, leases, "A")));
    ASSERT_TRUE(runUntil([&] { return *first; }));
    auto second = start(leases.refresh([this](Uuid) -> Task<void> {
        return [](Leases* t) -> Task<void> {
            t->note("B.work");
            co_return;
        }(this);
    }));
    ASSERT_TRUE(runUntil([&] { return *second; }));
    const auto e = events();
    // Releases of one batch have no fixed order among themselves, but both must precede the new
    // work.
    EXPECT_TRUE(e == "A.work A.release1 A.release2 B.work " || e == "A.work A.release2 A.release1 B.work ") << e;
}

TEST_F(Leases, RevisionsAndShutdown) {
    Uuid seen{};
    auto first = start(leases.refresh([&](Uuid r) -> Task<void> {
        seen = r;
        return []() -> Task<void> { co_return; }();
    }));
    ASSERT_TRUE(runUntil([&] { return *first; }));
    EXPECT_TRUE(leases.isCurrent(seen));
    EXPECT_FALSE(leases.isCurrent(Uuid::random()));

    auto idle = start(leases.shutdown());
    ASSERT_TRUE(runUntil([&] { return *idle; }));
    // Shutdown invalidates the revision, so a cycle still running can tell that it should stop.
    EXPECT_FALSE(leases.isCurrent(seen));

    // After shutdown: refresh returns at once without working; a second shutdown drains what
    // was tracked in between.
    auto late = start(leases.refresh(trackingWork(this, leases, "late")));
    ASSERT_TRUE(runUntil([&] { return *late; }));
    leases.track([this] { note("between"); });
    auto again = start(leases.shutdown());
    ASSERT_TRUE(runUntil([&] { return *again; }));
    // No "late.work" appears, so the refused refresh never called its work.
    EXPECT_EQ(events(), "between ");
}

TEST_F(Leases, ShutdownWaitsForTheCycleAndRunsWhatItTrackedAfterTheStop) {
    auto gate = std::make_shared<bool>(false);
    auto cycle = start(leases.refresh([this, gate](Uuid r) -> Task<void> {
        return [](Leases* t, std::shared_ptr<bool> gate) -> Task<void> {
            while (!*gate) co_await runtime::sleepFor(std::chrono::milliseconds(10));
            // Tracked without checking the revision, as a cycle might do when the router answers
            // just after the stop. Shutdown must still release it, or the mapping would stay on
            // the router.
            t->leases.track([t] { t->note("tracked-after-stop"); });
        }(this, gate);
    }));
    executor.runReady();
    auto down = start(leases.shutdown());
    executor.runReady();
    // The cycle is still asleep at its gate, and shutdown may not finish before it.
    EXPECT_FALSE(*down);
    *gate = true;
    executor.advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(runUntil([&] { return *down && *cycle; }));
    EXPECT_EQ(events(), "tracked-after-stop ");
}

TEST_F(Leases, ShutdownEndsAtItsCapWhenAReleaseHangs) {
    // Atomic because a release thread reads it, and shared because that thread may outlive the
    // test body.
    auto release = std::make_shared<std::atomic<bool>>(false);
    leases.track([release] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    leases.track([this] { note("quick"); });
    auto down = start(leases.shutdown());
    // The quick release finishes although the other hangs, so one blocked release does not hold up
    // the rest.
    ASSERT_TRUE(runUntil([&] { return events() == "quick "; }));
    // Stops one millisecond before the cap, so the two checks pin the limit exactly: still waiting
    // here, ended after the next step.
    executor.advance(RouterLeases::shutdownDrainCap - std::chrono::milliseconds(1));
    EXPECT_FALSE(*down);
    executor.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(runUntil([&] { return *down; }));
    *release = true;
}

}  // namespace
}  // namespace qm::reach

namespace qm::reach {
namespace {

TEST_F(Leases, KeptMappingsAreRenewedInPlaceAndReleasedAtQuit) {
    auto first = start(leases.refresh([this](Uuid) -> Task<void> {
        return [](Leases* t) -> Task<void> {
            // The second argument is the key by which a later refresh can decide to keep this
            // mapping.
            t->leases.track([t] { t->note("old-a"); }, "a");
            t->leases.track([t] { t->note("old-b"); }, "b");
            co_return;
        }(this);
    }));
    ASSERT_TRUE(runUntil([&] { return *first; }));
    // The renewal keeps "a" (and re-tracks it under the same key); "b" is released first.
    auto renewal = start(leases.refresh(
        [this](Uuid) -> Task<void> {
            return [](Leases* t) -> Task<void> {
                t->note("renew");
                // Tracking under an existing key replaces the old release without running it.
                // Otherwise old-a would remove the mapping that was just renewed.
                t->leases.track([t] { t->note("new-a"); }, "a");
                co_return;
            }(this);
        },
        [](const std::string& key) { return key == "a"; }));
    ASSERT_TRUE(runUntil([&] { return *renewal; }));
    EXPECT_EQ(events(), "old-b renew ");
    // One entry and not two, which confirms the replacement under "a".
    EXPECT_EQ(leases.trackedCount(), 1u);
    auto down = start(leases.shutdown());
    ASSERT_TRUE(runUntil([&] { return *down; }));
    EXPECT_EQ(events(), "old-b renew new-a ");
}

}  // namespace
}  // namespace qm::reach
