// One-shots at a calendar date for the real executors. One thread ("quillmere.wallclock")
// waits on a CLOCK_REALTIME timerfd armed with TFD_TIMER_ABSTIME|TFD_TIMER_CANCEL_ON_SET for the
// earliest date, and re-arms it whenever the clock is set or the test driver's offset moves, so
// a date is met whether time passes or jumps. Callbacks run on that thread and must only hand
// work on (to an executor). Any thread may schedule or cancel.
#pragma once

#include "kit/runtime/clocks.h"

#include <cstdint>
#include <functional>

namespace qm::runtime {

class WallAlarms {
public:
    // The process-wide service; its thread starts on first use and lives as long as the process.
    static WallAlarms& shared();

    // Calls `fire` once wallNow() (with the offset) reaches `date`; an id for cancel().
    std::uint64_t schedule(WallTime date, std::function<void()> fire);
    // Drops a scheduled alarm that has not fired; false when there is none.
    bool cancel(std::uint64_t id);

    struct Impl;

private:
    WallAlarms();
    Impl* impl_;
};

}  // namespace qm::runtime
