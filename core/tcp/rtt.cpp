#include "core/tcp/rtt.h"

#include <algorithm>

namespace quillmere_net::tcp {

void RttEstimator::sample(Duration rtt) {
    if (rtt.count() < 0) return;
    if (!has_sample_) {
        srtt_ = rtt;
        rttvar_ = rtt / 2;
        has_sample_ = true;
        return;
    }
    const Duration err = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rttvar_ = (rttvar_ * 3 + err) / 4;
    srtt_ = (srtt_ * 7 + rtt) / 8;
}

Duration RttEstimator::rto() const {
    Duration base = initial_rto;
    if (has_sample_) {
        // The clock granularity term is 1 ms: our clock is microseconds, but peers delay ACKs.
        base = srtt_ + std::max<Duration>(std::chrono::milliseconds(1), rttvar_ * 4);
        base = std::clamp(base, min_rto, max_rto);
    }
    const Duration cap = std::max(max_backed_off, base);
    Duration rto = base;
    for (int i = 0; i < backoff_ && rto < cap; ++i) rto *= 2;
    return std::min(rto, cap);
}

void RttEstimator::backoff() {
    if (backoff_ < 16) ++backoff_;
}

}  // namespace quillmere_net::tcp
