// A rational media time (value / timescale seconds) with an invalid state, as frames and samples
// carry it. Plain value type; no thread affinity.
#pragma once

#include <cstdint>

namespace qm::media {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;  // units per second; 0 marks an invalid time

    static constexpr MediaTime invalid() { return MediaTime{}; }
    static constexpr MediaTime micros(std::int64_t us) { return MediaTime{us, 1'000'000}; }

    constexpr bool isValid() const { return timescale > 0; }
    double seconds() const { return isValid() ? double(value) / double(timescale) : 0.0; }

    // Whole microseconds, truncated toward zero, saturated to the 64-bit range; 0 when invalid.
    std::int64_t toMicros() const {
        if (!isValid()) return 0;
        __int128 us = static_cast<__int128>(value) * 1'000'000 / timescale;
        if (us > INT64_MAX) return INT64_MAX;
        if (us < INT64_MIN) return INT64_MIN;
        return static_cast<std::int64_t>(us);
    }

    friend constexpr bool operator==(const MediaTime&, const MediaTime&) = default;
};

}  // namespace qm::media
