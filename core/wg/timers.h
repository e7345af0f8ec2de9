// The protocol's fixed times and counts, and the per-tunnel record of when things last
// happened that the timer update reads. Plain values; no clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quillmere_net::wg {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
inline constexpr std::chrono::seconds rekey_after_time{120};
inline constexpr std::chrono::seconds reject_after_time{180};
inline constexpr std::chrono::seconds rekey_attempt_time{90};
inline constexpr std::chrono::seconds rekey_timeout{5};
inline constexpr std::chrono::milliseconds rekey_timeout_jitter_max{333};
inline constexpr std::chrono::seconds keepalive_timeout{10};
// A responder refuses initiations from one peer that come closer together than this.
inline constexpr std::chrono::milliseconds initiation_min_interval{20};
// Sessions are wiped after this long without a new handshake.
inline constexpr std::chrono::seconds zero_keys_after = 3 * reject_after_time;

// When things last happened on one tunnel. Absent means never (or since the last reset).
struct TimerState {
    std::optional<Instant> handshake_started;     // first initiation of the attempt in flight
    std::optional<Instant> initiation_sent;       // latest initiation of that attempt
    Duration retry_jitter{};                      // added to rekey_timeout for this attempt
    std::optional<Instant> session_derived;       // latest completed handshake
    std::optional<Instant> last_sent;             // any authenticated message sent
    std::optional<Instant> last_data_sent;        // transport data that was not a keepalive
    std::optional<Instant> last_received;         // any authenticated message received
    std::optional<Instant> last_data_received;    // transport data that was not a keepalive
    std::optional<Instant> last_initiation_consumed;
    bool rekey_requested_on_receive = false;      // the "session getting old" handshake was asked
};

// Whether `last` is absent or at least `d` before `now`.
inline bool elapsed(const std::optional<Instant>& last, Instant now, Duration d) {
    return !last || now - *last >= d;
}

}  // namespace quillmere_net::wg
