// An instant as the session protocol carries it: seconds since 2001-01-01 00:00:00 UTC as a
// double, fractions kept, earlier instants negative. Plain value; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace qm::coding {

struct Date {
    // 2001-01-01 00:00:00 UTC in seconds since 1970-01-01 00:00:00 UTC.
    static constexpr double referenceUnixSeconds = 978307200.0;

    double secondsSinceReference = 0;

    static constexpr Date fromUnixSeconds(double seconds) { return {seconds - referenceUnixSeconds}; }
    constexpr double unixSeconds() const { return secondsSinceReference + referenceUnixSeconds; }

    static Date fromSystemClock(std::chrono::system_clock::time_point t) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        return fromUnixSeconds(static_cast<double>(ns) / 1e9);
    }
    static Date now() { return fromSystemClock(std::chrono::system_clock::now()); }

    friend constexpr bool operator==(Date a, Date b) { return a.secondsSinceReference == b.secondsSinceReference; }
    friend constexpr auto operator<=>(Date a, Date b) { return a.secondsSinceReference <=> b.secondsSinceReference; }
};

}  // namespace qm::coding
