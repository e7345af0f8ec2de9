// Round-trip time estimate and retransmission time-out of one connection (smoothed RTT and
// variance, Karn's rule left to the caller, exponential back-off, bounded). Value type, no threads.
#pragma once

#include <chrono>

namespace quillmere_net::tcp {

using Duration = std::chrono::microseconds;

class RttEstimator {
public:
    static constexpr Duration initial_rto = std::chrono::seconds(1);
    static constexpr Duration min_rto = std::chrono::milliseconds(200);
    static constexpr Duration max_rto = std::chrono::seconds(60);
    // Back-off doubles the time-out up to this or the time-out itself, the larger: a link that
    // came back after seconds of nothing is tried again within about a second. A dead peer is
    // the connection's own time-out to find, not the back-off's.
    static constexpr Duration max_backed_off = std::chrono::seconds(1);

    // A measured round trip of a segment that was sent only once.
    void sample(Duration rtt);
    // The time-out, including back-off.
    Duration rto() const;
    // Doubles the time-out after it fired (up to max(max_backed_off, the time-out itself)).
    void backoff();
    // New data was acknowledged: the back-off ends.
    void reset_backoff() { backoff_ = 0; }
    // A time-out fired and nothing new was acknowledged since.
    bool backed_off() const { return backoff_ > 0; }
    bool has_sample() const { return has_sample_; }
    Duration srtt() const { return srtt_; }
    Duration rttvar() const { return rttvar_; }

private:
    bool has_sample_ = false;
    Duration srtt_{0};
    Duration rttvar_{0};
    int backoff_ = 0;
};

}  // namespace quillmere_net::tcp
