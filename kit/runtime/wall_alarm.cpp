#include "kit/runtime/wall_alarm.h"

#include "kit/runtime/thread_name.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::runtime {

namespace {

void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
}

}  // namespace

struct WallAlarms::Impl {
    std::mutex mutex;
    std::uint64_t nextId = 1;
    // Ordered by date, then by scheduling order.
    std::map<std::pair<WallTime, std::uint64_t>, std::function<void()>> alarms;
    std::map<std::uint64_t, WallTime> dateOf;
    int timer = -1;
    int wake = -1;

    void nudge() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }

    // Arms the timer for the earliest alarm in real (offset-free) time, or disarms it.
    void armLocked() const {
        itimerspec spec{};
        if (!alarms.empty()) {
            const auto realDate = alarms.begin()->first.first -
                                  std::chrono::duration_cast<WallClock::duration>(ClockOffset::current());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(realDate.time_since_epoch()).count();
            if (ns <= 0) ns = 1;  // zero would disarm: the date is long past, fire at once
            spec.it_value.tv_sec = ns / 1'000'000'000;
            spec.it_value.tv_nsec = ns % 1'000'000'000;
        }
        ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
    }

    void run() {
        setCurrentThreadName("quillmere.wallclock");
        pollfd fds[2] = {{timer, POLLIN, 0}, {wake, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) continue;
            // ECANCELED from the timer means the clock was set: the re-arm below handles it.
            if (fds[0].revents) drain(timer);
            if (fds[1].revents) drain(wake);
            std::vector<std::function<void()>> due;
            {
                std::lock_guard lock(mutex);
                const WallTime now = wallNow();
                while (!alarms.empty() && alarms.begin()->first.first <= now) {
                    dateOf.erase(alarms.begin()->first.second);
                    due.push_back(std::move(alarms.begin()->second));
                    alarms.erase(alarms.begin());
                }
                armLocked();
            }
            for (auto& fire : due) fire();
        }
    }
};

WallAlarms& WallAlarms::shared() {
    static WallAlarms* instance = new WallAlarms();  // lives as long as its thread
    return *instance;
}

WallAlarms::WallAlarms() : impl_(new Impl) {
    impl_->timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ClockOffset::addListener([impl = impl_] { impl->nudge(); });
    std::thread([impl = impl_] { impl->run(); }).detach();
}

std::uint64_t WallAlarms::schedule(WallTime date, std::function<void()> fire) {
    std::lock_guard lock(impl_->mutex);
    const std::uint64_t id = impl_->nextId++;
    impl_->alarms.emplace(std::make_pair(date, id), std::move(fire));
    impl_->dateOf.emplace(id, date);
    impl_->nudge();
    return id;
}

bool WallAlarms::cancel(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->dateOf.find(id);
    if (it == impl_->dateOf.end()) return false;
    impl_->alarms.erase({it->second, id});
    impl_->dateOf.erase(it);
    impl_->nudge();
    return true;
}

}  // namespace qm::runtime
