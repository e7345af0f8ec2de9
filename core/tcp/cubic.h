// CUBIC congestion control of one connection: the congestion window in bytes, grown by slow
// start and then along a cubic curve around the window of the last loss. Time is passed in.
// Value type, no threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quillmere_net::tcp {

class Cubic {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit Cubic(std::size_t mss);

    std::size_t window() const;
    std::size_t slow_start_threshold() const;
    void set_mss(std::size_t mss);
    // Caps the window (the peer can take no more than its receive buffer anyway).
    void set_max_window(std::size_t bytes) { max_window_ = bytes; }

    // `acked` new bytes were acknowledged; `srtt` is the current smoothed round trip.
    void on_ack(Instant now, std::size_t acked, std::chrono::microseconds srtt);
    // Loss found by duplicate acknowledgements: multiplicative decrease, new cubic epoch.
    void on_congestion(Instant now);
    // Retransmission time-out: as on_congestion, then back to one segment.
    void on_timeout(Instant now);

private:
    double mss_;
    double cwnd_;        // segments
    double ssthresh_;    // segments
    double w_max_ = 0;   // segments at the last loss
    double w_est_ = 0;   // window a standard TCP would have (the TCP-friendly region)
    double k_ = 0;       // seconds until the curve is back at w_max_
    std::optional<Instant> epoch_;
    std::size_t max_window_ = std::size_t(64) << 20;
};

}  // namespace quillmere_net::tcp
