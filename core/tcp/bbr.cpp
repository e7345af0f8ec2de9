#include "core/tcp/bbr.h"

#include <algorithm>
#include <cmath>

namespace quillmere_net::tcp {

// --- Delivery rate ---

void DeliveryRate::on_send(Seq start, Seq end, Instant now, std::size_t in_flight) {
    if (in_flight == 0) first_at_ = delivered_at_ = now;
    if (!(start < end) || (!sent_.empty() && !(sent_.back().end <= start))) return;  // not new data
    sent_.push_back({start, end, now, now, first_at_, delivered_at_, delivered_, app_limited_until_ != 0, false, false});
}

void DeliveryRate::on_resend(Seq start, Seq end, Instant now) {
    auto it = std::lower_bound(sent_.begin(), sent_.end(), start, [](const Sent& s, Seq x) { return s.end <= x; });
    for (; it != sent_.end() && it->start < end; ++it) {
        it->resent = true;
        it->last_at = now;
    }
}

DeliveryRate::Sample DeliveryRate::on_ack(Seq una, std::span<const std::pair<Seq, Seq>> blocks, Instant now,
                                          std::chrono::microseconds min_rtt) {
    Sample out;
    // The newest segment sent of those this acknowledgement reports delivered for the first time.
    std::optional<Sent> newest;
    const auto consider = [&](Sent& s) {
        if (s.delivered_already) return;
        s.delivered_already = true;
        out.newly += std::size_t(s.end - s.start);
        if (!newest || newest->end < s.end) newest = s;
        const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_at);
        if (s.resent && rtt < min_rtt) return;
        if (!out.newest_sent || s.last_at > *out.newest_sent) {
            out.newest_sent = s.last_at;
            out.newest_rtt = rtt;
        }
    };
    for (const auto& [left, right] : blocks) {
        if (!(left < right) || right <= una) continue;
        auto it = std::lower_bound(sent_.begin(), sent_.end(), left, [](const Sent& s, Seq x) { return s.start < x; });
        for (; it != sent_.end() && it->end <= right; ++it) consider(*it);
    }
    while (!sent_.empty() && sent_.front().end <= una) {
        consider(sent_.front());
        sent_.pop_front();
    }
    delivered_ += out.newly;
    out.delivered = delivered_;
    if (!newest) return out;
    const Sent& p = *newest;
    delivered_at_ = now;
    if (app_limited_until_ != 0 && delivered_ > app_limited_until_) app_limited_until_ = 0;
    first_at_ = p.at;
    out.prior_delivered = p.delivered;
    out.app_limited = p.app_limited;
    if (!p.resent) out.rtt = std::chrono::duration_cast<std::chrono::microseconds>(now - p.at);
    const auto interval = std::max(p.at - p.first_at, now - p.delivered_at);
    if (interval > std::chrono::microseconds(0) && interval >= min_rtt && delivered_ > p.delivered) {
        out.rate = double(delivered_ - p.delivered) / std::chrono::duration<double>(interval).count();
    }
    return out;
}

void DeliveryRate::on_app_limited(std::size_t in_flight) {
    app_limited_until_ = std::max<std::uint64_t>(delivered_ + in_flight, 1);
}

// --- The model ---

namespace {
constexpr double model_high_gain = 2.885;  // 2 / ln 2: doubles what is sent each round trip
constexpr double model_drain_gain = 1 / model_high_gain;
constexpr double model_window_gain_probing = 2;
constexpr double model_pacing_margin = 0.99;  // a little under the rate, so no queue builds at the bottleneck
constexpr double model_cycle_gains[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr double model_initial_window = 10;  // segments
constexpr double model_min_window = 4;       // segments
constexpr auto model_min_rtt_window = std::chrono::seconds(10);
constexpr auto model_probe_rtt_time = std::chrono::milliseconds(200);
constexpr double model_probe_rtt_share = 0.5;  // of the product, in flight while the round trip is measured
}  // namespace

Bbr::Bbr(std::size_t mss) : mss_(double(mss)), window_(model_initial_window * double(mss)) {}

void Bbr::set_mss(std::size_t mss) {
    if (mss == 0) return;
    window_ = window_ / mss_ * double(mss);
    mss_ = double(mss);
}

std::size_t Bbr::window() const { return std::min(max_window_, static_cast<std::size_t>(window_)); }

double Bbr::bandwidth() const {
    double best = 0;
    for (const auto& [round, rate] : bandwidth_)
        if (rate > 0 && round_ - round < bandwidth_rounds) best = std::max(best, rate);
    return best;
}

std::size_t Bbr::in_flight_target(double gain) const {
    const double bw = bandwidth();
    if (!min_rtt_ || bw <= 0) return static_cast<std::size_t>(model_initial_window * mss_);
    return static_cast<std::size_t>(gain * bw * std::chrono::duration<double>(*min_rtt_).count());
}

double Bbr::pacing_gain() const {
    switch (mode_) {
        case Mode::startup: return model_high_gain;
        case Mode::drain: return model_drain_gain;
        case Mode::probe_bandwidth: return model_cycle_gains[cycle_];
        case Mode::probe_rtt: return 1;
    }
    return 1;
}

double Bbr::window_gain() const {
    switch (mode_) {
        case Mode::startup:
        case Mode::drain: return model_high_gain;
        case Mode::probe_bandwidth: return model_window_gain_probing;
        case Mode::probe_rtt: return 1;
    }
    return 1;
}

void Bbr::on_rtt(Instant now, Duration rtt) {
    if (rtt.count() <= 0) return;
    if (!first_rtt_) first_rtt_ = rtt;
    if (!min_rtt_ || rtt < *min_rtt_) {
        min_rtt_ = rtt;
        min_rtt_at_ = now;
    }
    if (bandwidth() <= 0) {
        const double rate = model_high_gain * window_ / std::chrono::duration<double>(*first_rtt_).count();
        pacing_rate_ = std::max(pacing_rate_, rate);
    }
}

void Bbr::on_ack(Instant now, const Ack& ack) {
    update_bandwidth(ack);
    update_cycle(now, ack);
    check_full_bandwidth(ack);
    if (mode_ == Mode::startup && full_bandwidth_) mode_ = Mode::drain;
    if (mode_ == Mode::drain && ack.in_flight <= in_flight_target(1)) enter_probe_bandwidth(now);
    update_min_rtt(now, ack);
    set_pacing_rate(pacing_gain());
    set_window(ack);
}

void Bbr::update_bandwidth(const Ack& ack) {
    round_start_ = false;
    if (ack.newly_delivered == 0) return;
    const auto& s = ack.sample;
    if (s.prior_delivered >= next_round_delivered_) {
        next_round_delivered_ = s.delivered;
        ++round_;
        round_start_ = true;
        conservation_ = false;
    }
    if (!s.rate) return;
    auto& slot = bandwidth_[round_ % bandwidth_rounds];
    const double known = bandwidth();
    // A burst the window held whole (a key frame) counts as held back by the application, but
    // one that queued at the road measures the road.
    const bool held_back = s.app_limited && !own_queue(ack);
    // The road measured clearly lower than what is known (its capacity fell): what a light
    // stream carries is at most that, until a sample reaches what is known again.
    if (!held_back && *s.rate < 0.8 * known) carry_cap_ = std::max(carry_cap_.value_or(0), *s.rate);
    else if (*s.rate >= known) carry_cap_.reset();
    // What the application held back says little, unless it still beats what is known: the
    // rate found while it sent more stays the estimate (carried into this round, so that it
    // does not age out), or a still screen's few pictures would become the road's rate and the
    // next key frame would leave at theirs.
    if (held_back && *s.rate < known) {
        const double carried = std::min(known, carry_cap_.value_or(known));
        if (slot.first != round_ || slot.second < carried) slot = {round_, carried};
        return;
    }
    if (!held_back) path_measured_ = true;
    if (slot.first != round_ || slot.second <= 0) slot = {round_, *s.rate};
    else slot.second = std::max(slot.second, *s.rate);
}

void Bbr::enter_probe_bandwidth(Instant now) {
    mode_ = Mode::probe_bandwidth;
    // Starts in a phase at the plain rate: the probe up comes after a few round trips at it.
    cycle_ = 2;
    cycle_at_ = now;
}

void Bbr::update_cycle(Instant now, const Ack& ack) {
    if (mode_ != Mode::probe_bandwidth || !min_rtt_) return;
    const bool whole = now - cycle_at_ > *min_rtt_;
    const double gain = model_cycle_gains[cycle_];
    bool next;
    if (gain > 1) next = whole && (ack.recovering || ack.prior_in_flight >= in_flight_target(gain));
    else if (gain < 1) next = whole || ack.prior_in_flight <= in_flight_target(1);
    else next = whole;
    if (next) {
        cycle_ = (cycle_ + 1) % 8;
        cycle_at_ = now;
    }
}

bool Bbr::own_queue(const Ack& ack) const {
    constexpr auto slack = std::chrono::milliseconds(10);
    return ack.sample.rtt && min_rtt_ && *ack.sample.rtt > 2 * *min_rtt_ + slack &&
           ack.prior_in_flight > in_flight_target(1);
}

void Bbr::check_full_bandwidth(const Ack& ack) {
    if (full_bandwidth_ || (ack.sample.app_limited && !own_queue(ack))) return;
    // A round trip twice the least and more (beyond what a delayed acknowledgement adds on a
    // short path): what the start sends now queues at the bottleneck, so the rate measured is
    // the path's. A stream the application holds below the path (pictures, with a burst at
    // each key frame) never shows three rounds of growth in a row, and stayed in the start:
    // each key frame went out at nearly three times the path's rate into its queue, ahead of
    // whatever follows it and of the acknowledgements of the other side's data (whose round
    // trip then varied so much that a lost input event waited for the time-out).
    constexpr auto slack = std::chrono::milliseconds(10);
    if (path_measured_ && ack.sample.rtt && min_rtt_ && *ack.sample.rtt > 2 * *min_rtt_ + slack && bandwidth() > 0) {
        full_bandwidth_ = true;
        return;
    }
    if (!round_start_) return;
    const double bw = bandwidth();
    if (bw >= full_bandwidth_rate_ * 1.25) {
        full_bandwidth_rate_ = bw;
        full_bandwidth_rounds_ = 0;
        return;
    }
    full_bandwidth_ = ++full_bandwidth_rounds_ >= 3;
}

void Bbr::update_min_rtt(Instant now, const Ack& ack) {
    const bool expired = min_rtt_ && now > min_rtt_at_ + model_min_rtt_window;
    if (ack.sample.rtt && ack.sample.rtt->count() > 0 && (!min_rtt_ || *ack.sample.rtt < *min_rtt_ || expired)) {
        min_rtt_ = *ack.sample.rtt;
        min_rtt_at_ = now;
    }
    // A stream that keeps less in flight than the probe would measures the path's own round
    // trip all along: a sample of it renews the least round trip without the probe (which would
    // hold back a key frame that came during it).
    const std::size_t floor = std::max(static_cast<std::size_t>(model_min_window * mss_), in_flight_target(model_probe_rtt_share));
    if (expired && mode_ != Mode::probe_rtt && ack.sample.rtt && ack.sample.app_limited && ack.prior_in_flight <= floor) return;
    if (expired && mode_ != Mode::probe_rtt && ack.newly_delivered > 0) {
        // Nothing shorter in ten seconds of deliveries: let the queue drain for a moment to see
        // the path's own (a peer whose window stays shut delivers nothing and is not probed).
        prior_window_ = was_recovering_ ? std::max(prior_window_, window_) : window_;
        mode_ = Mode::probe_rtt;
        probe_rtt_done_.reset();
    }
    if (mode_ != Mode::probe_rtt) return;
    if (!probe_rtt_done_ && ack.in_flight <= floor) {
        probe_rtt_done_ = now + model_probe_rtt_time;
        probe_rtt_round_done_ = false;
        next_round_delivered_ = ack.sample.delivered;
    } else if (probe_rtt_done_) {
        if (round_start_) probe_rtt_round_done_ = true;
        if (probe_rtt_round_done_ && now > *probe_rtt_done_) {
            min_rtt_at_ = now;
            window_ = std::max(window_, prior_window_);
            if (full_bandwidth_) enter_probe_bandwidth(now);
            else mode_ = Mode::startup;
        }
    }
}

void Bbr::set_pacing_rate(double gain) {
    const double bw = bandwidth();
    if (bw <= 0) return;  // on_rtt's pace holds until a rate is measured
    double rate = gain * bw * model_pacing_margin;
    // Never slower than a new connection's first round: a rate measured while little was sent
    // (a session's first small messages) must not hold a backlog back for seconds.
    if (min_rtt_ && min_rtt_->count() > 0)
        rate = std::max(rate, model_initial_window * mss_ / std::chrono::duration<double>(*min_rtt_).count());
    if (full_bandwidth_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr::set_window(const Ack& ack) {
    const double acked = double(ack.newly_delivered);
    const bool recovering = ack.recovering || ack.after_timeout;
    double w = window_;
    if (ack.recovering && !was_recovering_) {
        // The first round of a recovery sends what the peer took, no more: the holes and what
        // follows them go out as the acknowledgements come.
        prior_window_ = mode_ == Mode::probe_rtt ? std::max(prior_window_, window_) : window_;
        conservation_ = true;
        next_round_delivered_ = ack.sample.delivered;
        w = double(ack.in_flight) + acked;
    } else if (!recovering && was_recovering_) {
        w = std::max(w, prior_window_);
        conservation_ = false;
    }
    was_recovering_ = recovering;
    if (conservation_) {
        window_ = std::max({w, double(ack.in_flight) + acked, model_min_window * mss_});
        return;
    }
    const double target = double(in_flight_target(window_gain())) + 3 * mss_;
    if (full_bandwidth_) w = std::min(w + acked, target);
    // Before any rate is measured (every acknowledgement at the instant its segment left) the
    // window grows as in slow start.
    else if (w < target || double(ack.sample.delivered) < model_initial_window * mss_ || bandwidth() <= 0) w += acked;
    w = std::max(w, model_min_window * mss_);
    if (mode_ == Mode::probe_rtt) {
        w = std::min(w, std::max(model_min_window * mss_, double(in_flight_target(model_probe_rtt_share))));
    }
    window_ = std::min(w, double(max_window_) * 2);
}

void Bbr::on_outage_over() {
    window_ = std::max(window_, prior_window_);
    conservation_ = false;
    // The path after a silence may not be the one before it (another cell, another network):
    // its rate is found again, and the backlog the silence left goes out at the doubling pace.
    mode_ = Mode::startup;
    full_bandwidth_ = false;
    full_bandwidth_rate_ = 0;
    full_bandwidth_rounds_ = 0;
}

void Bbr::on_timeout() {
    prior_window_ = was_recovering_ || mode_ == Mode::probe_rtt ? std::max(prior_window_, window_) : window_;
    was_recovering_ = true;
    conservation_ = false;
    window_ = mss_;
    full_bandwidth_rate_ = 0;
    // A time-out while still doubling the rate each round: the queue overflowed past what the
    // acknowledgements repair. Once the rate measured is the path's (some sample was not held
    // back by the application), the doubling ends: a stream the application holds to less
    // would stay in it, flooding the link at every burst.
    if (mode_ == Mode::startup && path_measured_ && bandwidth() > 0) {
        full_bandwidth_ = true;
        mode_ = Mode::drain;
    }
}

}  // namespace quillmere_net::tcp
