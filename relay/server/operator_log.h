// What the relay tells its operator: counts of every kind of refusal and time-out, one line per
// kind at most every `gap` (the first at once, later ones with the count since the last line),
// and a summary line of the counters on request. Never sees a room name. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qm::relay {

enum class Event : std::uint8_t {
    not_upgrade,        // 426
    wrong_path,         // 404
    no_room,            // 401
    bad_role,           // 400
    bad_request,        // 400, the request could not be read
    headers_too_large,  // 431
    full,               // 503, --max-links reached
    over_budget,        // 503, the queued bytes reached the budget's mark
    stopping,           // 503, the relay is stopping
    address_links,      // 429, an address holds its most links
    address_rate,       // 429, an address upgrades too fast
    busy,               // connection closed unanswered: too many handshakes at once
    tls_failed,         // the TLS handshake failed
    handshake_timeout,  // TLS or the upgrade request took too long
    idle_timeout,       // a link sent nothing, not even pongs
    write_stall,        // a link's oldest queued message waited too long
    partner_wait,       // a link waited too long for its partner
    oversized,          // a link sent a message over --max-message
    bad_knock,          // a knock refused: wrong request, no capability or an unreadable body
    knocks_full,        // 503, the knock book holds its most capabilities
    address_knocks,     // 429, an address started its most live knock capabilities
    reading_over_budget,  // a link closed: the message it was sending did not fit the memory budget
    board_refused,      // 400/401, a note board request unreadable or without a valid proof
    board_full,         // 507, a zone at its quota
    board_failed,       // 503, the note board is off or its database failed
    board_rate,         // 429, an address makes note board requests too fast
};
inline constexpr std::size_t event_kinds = 26;

// The event's short key ("refused-429-links") and what it means, for log lines.
const char* event_key(Event event);
const char* event_text(Event event);

class OperatorLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;
    OperatorLog(Sink sink, std::chrono::milliseconds gap = std::chrono::seconds(10));

    void note(Event event, Clock::time_point now);
    std::uint64_t count(Event event) const;
    // "key=count" of every event that happened, space-separated.
    std::string counts_text() const;
    void write(const std::string& line) const;

private:
    struct Kind {
        std::atomic<std::uint64_t> count{0};
        std::uint64_t at_last_line = 0;
        Clock::time_point last_line{};
        bool written = false;
    };
    Sink sink_;
    std::chrono::milliseconds gap_;
    std::mutex mutex_;
    std::array<Kind, event_kinds> kinds_;
};

}  // namespace qm::relay
