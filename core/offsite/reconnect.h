// When a relay link dials the service again: the delay after a failed connection doubles from
// 1 s to 30 s; a link that had been ready comes back after 100 ms; a room taken over by another
// link ("Replaced") waits the current delay. A value driven by the link task; any thread.
#pragma once

#include <chrono>

namespace quillmere_net::offsite {

using Duration = std::chrono::steady_clock::duration;

// The link task's clock settings; tests shorten them.
struct LinkTiming {
    Duration first_delay = std::chrono::seconds(1);
    Duration longest_delay = std::chrono::seconds(30);
    Duration after_ready = std::chrono::milliseconds(100);
    // A connection that lasted this long resets the delay even if it never got "ready".
    Duration long_enough = std::chrono::seconds(10);
    Duration connect_limit = std::chrono::seconds(12);
    Duration keepalive = std::chrono::seconds(20);
    Duration idle_limit = std::chrono::seconds(60);
};

class Reconnect {
public:
    explicit Reconnect(const LinkTiming& timing) : timing_(timing), delay_(timing.first_delay) {}

    // The connection could not be made: the wait before the next try.
    Duration failed();
    // A connection ended: the wait before the next try.
    Duration ended(bool was_ready, bool replaced, Duration lasted);
    Duration current_delay() const { return delay_; }

private:
    Duration take_and_double();

    LinkTiming timing_;
    Duration delay_;
};

}  // namespace quillmere_net::offsite
