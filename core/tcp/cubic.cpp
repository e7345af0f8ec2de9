#include "core/tcp/cubic.h"

#include <algorithm>
#include <cmath>

namespace quillmere_net::tcp {
namespace {
constexpr double c = 0.4;
constexpr double beta = 0.7;
constexpr double initial_window = 10;
}  // namespace

Cubic::Cubic(std::size_t mss) : mss_(double(mss)), cwnd_(initial_window), ssthresh_(1e12) {}

std::size_t Cubic::window() const {
    return std::min(max_window_, static_cast<std::size_t>(cwnd_ * mss_));
}

std::size_t Cubic::slow_start_threshold() const {
    return ssthresh_ >= 1e11 ? SIZE_MAX : static_cast<std::size_t>(ssthresh_ * mss_);
}

void Cubic::set_mss(std::size_t mss) {
    if (mss > 0) mss_ = double(mss);
}

void Cubic::on_ack(Instant now, std::size_t acked, std::chrono::microseconds srtt) {
    const double segs = double(acked) / mss_;
    const double cap = double(max_window_) / mss_ * 2;
    if (cwnd_ < ssthresh_) {
        cwnd_ = std::min(cwnd_ + segs, cap);
        return;
    }
    if (!epoch_) {
        epoch_ = now;
        if (cwnd_ < w_max_) {
            k_ = std::cbrt((w_max_ - cwnd_) / c);
        } else {
            k_ = 0;
            w_max_ = cwnd_;
        }
        w_est_ = cwnd_;
    }
    const double t = std::chrono::duration<double>(now - *epoch_ + srtt).count();
    double target = c * std::pow(t - k_, 3) + w_max_;
    w_est_ += 3 * (1 - beta) / (1 + beta) * segs / cwnd_;
    target = std::max(target, w_est_);
    target = std::min(target, cwnd_ * 1.5);
    if (target > cwnd_) {
        cwnd_ += (target - cwnd_) / cwnd_ * segs;
    } else {
        cwnd_ += 0.01 * segs / cwnd_;
    }
    cwnd_ = std::min(cwnd_, cap);
}

void Cubic::on_congestion(Instant) {
    epoch_.reset();
    // Fast convergence: a flow whose window shrank since the last loss gives room sooner.
    w_max_ = cwnd_ < w_max_ ? cwnd_ * (1 + beta) / 2 : cwnd_;
    cwnd_ = std::max(cwnd_ * beta, 2.0);
    ssthresh_ = cwnd_;
}

void Cubic::on_timeout(Instant now) {
    on_congestion(now);
    cwnd_ = 1;
}

}  // namespace quillmere_net::tcp
