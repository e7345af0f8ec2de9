/*
 * Runs posted work and timers on the thread that created the executor, through queued calls to one
 * QObject. postAfter files its timer in the map from such a call, and runDue then runs what is due
 * and arms the Qt timer again. Wall-clock work waits in WallAlarms and joins the same queue when
 * its alarm fires. A cancelled timer isn't searched for in the map; its shared flag is read just
 * before the work would run.
 */
#include "host/shell/runtime/qt_main_executor.h"

#include "kit/runtime/wall_alarm.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <map>

namespace qm::host {

using runtime::ContinuousTime;
using runtime::Duration;
using runtime::TimerHandle;

// Timers wait in one ordered map, touched only on the main thread; one Qt timer is armed for the
// earliest of them, never further than a second ahead.
struct QtMainExecutor::Impl {
    QObject context;
    QTimer timer;
    struct Timed {
        std::function<void()> work;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::multimap<ContinuousTime, Timed> timers;
    int offsetListener = 0;

    void post(std::function<void()> work) {
        // Queued even when the caller is already on the main thread, so work never runs inside
        // post. Qt drops queued calls once context is destroyed, which is why lambdas posted here
        // may hold a bare Impl pointer.
        QMetaObject::invokeMethod(&context, std::move(work), Qt::QueuedConnection);
    }

    void runDue() {
        // Read once, so timers that fall due while the work runs can't prolong this loop; rearm
        // gives them a zero wait instead.
        const ContinuousTime now = runtime::continuousNow();
        while (!timers.empty() && timers.begin()->first <= now) {
            // Moved out and erased before it runs: the work may spin a nested event loop that
            // enters runDue again, and that must not find the same timer.
            Timed timed = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            if (!timed.cancelled->load(std::memory_order_acquire)) timed.work();
        }
        rearm();
    }

    void rearm() {
        timer.stop();
        while (!timers.empty() && timers.begin()->second.cancelled->load(std::memory_order_acquire)) {
            timers.erase(timers.begin());
        }
        if (timers.empty()) return;
        // A timer 10 s away is waited for in steps of 1 s, each timeout finding nothing due and
        // arming again. An overdue timer gives a negative difference, which becomes 0.
        const Duration wait = std::clamp<Duration>(timers.begin()->first - runtime::continuousNow(), Duration::zero(),
                                                   std::chrono::seconds(1));
        // Round up: waking a little late is harmless, waking early costs a second turn.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timer.start(static_cast<int>(ms));
    }
};

QtMainExecutor::QtMainExecutor() : impl_(std::make_shared<Impl>()) {
    impl_->timer.setSingleShot(true);
    impl_->timer.setTimerType(Qt::PreciseTimer);
    Impl* impl = impl_.get();
    QObject::connect(&impl_->timer, &QTimer::timeout, &impl_->context, [impl] { impl->runDue(); });
    std::weak_ptr<Impl> weak = impl_;
    // A changed offset can make timers due at once, so runDue is queued instead of waiting for the
    // next wake-up. The weak pointer lets a late call find the executor gone.
    impl_->offsetListener = runtime::ClockOffset::addListener([weak] {
        if (auto alive = weak.lock()) alive->post([impl = alive.get()] { impl->runDue(); });
    });
}

QtMainExecutor::~QtMainExecutor() { runtime::ClockOffset::removeListener(impl_->offsetListener); }

void QtMainExecutor::post(std::function<void()> work) { impl_->post(std::move(work)); }

TimerHandle QtMainExecutor::postAfter(Duration delay, std::function<void()> work) {
    auto [handle, flag] = TimerHandle::make();
    // Fixed before queueing, so time spent in the queue counts towards the delay. A negative delay
    // is treated as zero.
    const ContinuousTime due = runtime::continuousNow() + std::max(delay, Duration::zero());
    Impl* impl = impl_.get();
    impl_->post([impl, due, work = std::move(work), flag = flag]() mutable {
        impl->timers.emplace(due, Impl::Timed{std::move(work), std::move(flag)});
        impl->runDue();
    });
    return handle;
}

TimerHandle QtMainExecutor::postAtWallTime(runtime::WallTime date, std::function<void()> work) {
    auto [handle, flag] = TimerHandle::make();
    std::weak_ptr<Impl> weak = impl_;
    runtime::WallAlarms::shared().schedule(date, [weak, flag = flag, work = std::move(work)]() mutable {
        if (auto alive = weak.lock()) {
            alive->post([flag = std::move(flag), work = std::move(work)] {
                // Read at the last moment on the main thread, so cancelling still works after the
                // alarm has fired but before this call has its turn.
                if (!flag->load(std::memory_order_acquire)) work();
            });
        }
    });
    return handle;
}

ContinuousTime QtMainExecutor::now() const { return runtime::continuousNow(); }

runtime::WallTime QtMainExecutor::wallNow() const { return runtime::wallNow(); }

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == impl_->context.thread(); }

}  // namespace qm::host
