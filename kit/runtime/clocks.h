// The host's clocks, each defined once. Continuous time (CLOCK_BOOTTIME) keeps counting while
// the machine sleeps and measures every window and timeout; uptime (CLOCK_MONOTONIC) stops
// during sleep; wall time is the calendar date. A process-wide offset lets a test driver move
// continuous and wall time forward together without sleeping; executors read time through it.
// Any thread.
#pragma once

#include "kit/runtime/boot_clock.h"

#include <chrono>
#include <functional>
#include <time.h>

namespace qm::runtime {

using Duration = std::chrono::nanoseconds;
using ContinuousClock = channel::BootClock;
using ContinuousTime = ContinuousClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

using UptimeClock = channel::PosixClock<CLOCK_MONOTONIC>;

// The test driver's offset, added to continuous and wall readings of the real executors.
// Zero unless a driver moved it; it only moves forward.
class ClockOffset {
public:
    static Duration current();
    // Moves both clocks forward; listeners run on the calling thread, without a lock held.
    static void advance(Duration by);
    // Called after every advance (a real executor re-checks its timers). The returned id
    // removes the listener.
    static int addListener(std::function<void()> listener);
    static void removeListener(int id);
};

// Continuous and wall time as the real executors see them (the real clocks plus the offset).
ContinuousTime continuousNow();
WallTime wallNow();

}  // namespace qm::runtime
