// A steady clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), for the
// channel's watchdog, drain and grace timers. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <time.h>

namespace qm::channel {

// A steady std::chrono clock over one POSIX clock.
template <clockid_t Id>
struct PosixClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<PosixClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(Id, &ts);
        return time_point(duration(std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
    }
};

using BootClock = PosixClock<CLOCK_BOOTTIME>;

}  // namespace qm::channel
