// Round-trip time estimate and retransmission time-out of one connection (smoothed RTT and
// variance, Karn's rule left to the caller, exponential back-off). Value type, no threads.
#pragma once

#include <chrono>

namespace quillmere_net::tcp {

using Duration = std::chrono::microseconds;

class RttEstimator {
public:
    static constexpr Duration initial_rto = std::chrono::seconds(1);
    static constexpr Duration min_rto = std::chrono::milliseconds(200);
    static constexpr Duration max_rto = std::chrono::seconds(60);

    // A measured round trip of a segment that was sent only once.
    void sample(Duration rtt);
    // The time-out, including back-off.
    Duration rto() const;
    // Doubles the time-out after it fired (up to max_rto).
    void backoff();
    // New data was acknowledged: the back-off ends.
    void reset_backoff() { backoff_ = 0; }
    bool has_sample() const { return has_sample_; }
    Duration srtt() const { return srtt_; }

private:
    bool has_sample_ = false;
    Duration srtt_{0};
    Duration rttvar_{0};
    int backoff_ = 0;
};

}  // namespace quillmere_net::tcp
