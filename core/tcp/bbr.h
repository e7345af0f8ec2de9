// Model-based congestion control of one connection: the path's bottleneck rate (the most the
// peer took per second over the last ten round trips) and its round trip without a queue (the
// least seen over ten seconds) set the pace segments leave at and how much may be in flight
// (about twice their product). Loss alone moves neither, so a link that drops a percent of its
// packets at random is kept full where a loss-based window would settle far below it.
// Also here: the delivery-rate samples it is fed, taken from what each acknowledgement reports.
// Value types, no threads; time is passed in.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "core/tcp/seq.h"

namespace quillmere_net::tcp {

// Measures the rate the peer takes data at: each segment sent remembers how much had been
// delivered by then and when; the newest of those an acknowledgement reports delivered gives the
// bytes delivered since over the time between (the longer of the sending and the acknowledging
// stretch, so a burst of acknowledgements after a pause does not read as a faster path).
class DeliveryRate {
public:
    using Instant = std::chrono::steady_clock::time_point;

    struct Sample {
        std::size_t newly = 0;              // bytes this acknowledgement reported delivered
        std::uint64_t delivered = 0;        // bytes delivered in all, this acknowledgement included
        std::uint64_t prior_delivered = 0;  // of those, the ones delivered when the newest reported segment left
        std::optional<double> rate;         // bytes a second; none when the interval says nothing
        std::optional<std::chrono::microseconds> rtt;  // of the newest reported segment, sent once
        bool app_limited = false;           // that segment left while the sender had nothing more to send
        // The latest moment a segment this acknowledgement reported delivered was sent (its last
        // sending; a resend reported sooner than the least round trip after it left is taken for
        // its first sending's arrival and not counted), and that segment's round trip: whatever
        // was sent before that moment and is still missing a round trip later was lost.
        std::optional<Instant> newest_sent;
        std::chrono::microseconds newest_rtt{0};
    };

    // A segment [start, end) leaves for the first time, with `in_flight` bytes in the network before it.
    void on_send(Seq start, Seq end, Instant now, std::size_t in_flight);
    // A segment starting at `start` leaves again: its rate sample would measure the wrong send.
    void on_resend(Seq start, Seq end, Instant now);
    // An acknowledgement up to `una` naming `blocks` held beyond it. Each segment counts as
    // delivered once, however often it is reported (or forgotten by the sender after a time-out).
    // `min_rtt` is the least round trip known (an interval shorter than that is a burst of
    // reports, no rate).
    Sample on_ack(Seq una, std::span<const std::pair<Seq, Seq>> blocks, Instant now, std::chrono::microseconds min_rtt);
    // The sender had nothing more to send with `in_flight` bytes in the network: samples of what
    // leaves until those are delivered measure the application, not the path.
    void on_app_limited(std::size_t in_flight);
    std::uint64_t delivered() const { return delivered_; }

private:
    struct Sent {
        Seq start, end;
        Instant at;
        Instant last_at;        // its latest sending
        Instant first_at;       // send time of the newest delivered segment when this one left
        Instant delivered_at;   // when the delivered count last grew, as this one left
        std::uint64_t delivered;
        bool app_limited;
        bool resent;
        bool delivered_already;  // reported held above a hole
    };
    std::deque<Sent> sent_;  // in sequence order
    std::uint64_t delivered_ = 0;
    Instant delivered_at_{};
    Instant first_at_{};
    std::uint64_t app_limited_until_ = 0;  // delivered count that ends the application-limited stretch
};

class Bbr {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::microseconds;

    enum class Mode : std::uint8_t { startup, drain, probe_bandwidth, probe_rtt };

    explicit Bbr(std::size_t mss);

    struct Ack {
        DeliveryRate::Sample sample;
        std::size_t newly_delivered = 0;  // bytes this acknowledgement reported delivered
        std::size_t in_flight = 0;        // bytes in the network after it
        std::size_t prior_in_flight = 0;  // and before it
        bool recovering = false;          // in loss recovery (holes being resent) after it
        bool after_timeout = false;       // the front is being sent again after a time-out
    };
    void on_ack(Instant now, const Ack& ack);
    // A retransmission time-out fired: one segment in flight until acknowledgements come back,
    // then the window from before.
    void on_timeout();
    // The peer was heard again after time-outs through a silence: the window from before it,
    // and the rate found again from there.
    void on_outage_over();

    std::size_t window() const;
    // Bytes a second segments should leave at; zero before anything is known (no pacing).
    double pacing_rate() const { return pacing_rate_; }
    double bandwidth() const;  // bytes a second
    std::optional<Duration> min_rtt() const { return min_rtt_; }
    Mode mode() const { return mode_; }
    void set_mss(std::size_t mss);
    void set_max_window(std::size_t bytes) { max_window_ = bytes; }
    // The handshake's round trip: the pace before any rate is measured.
    void on_rtt(Instant now, Duration rtt);

private:
    std::size_t in_flight_target(double gain) const;
    void update_bandwidth(const Ack& ack);
    void update_cycle(Instant now, const Ack& ack);
    void check_full_bandwidth(const Ack& ack);
    void update_min_rtt(Instant now, const Ack& ack);
    void set_pacing_rate(double gain);
    void set_window(const Ack& ack);
    void enter_probe_bandwidth(Instant now);
    double pacing_gain() const;
    double window_gain() const;

    static constexpr std::size_t bandwidth_rounds = 10;
    double mss_;
    double window_;  // bytes
    std::size_t max_window_ = std::size_t(64) << 20;
    double pacing_rate_ = 0;
    Mode mode_ = Mode::startup;
    // The highest rate of each of the last rounds, by round number.
    std::array<std::pair<std::uint64_t, double>, bandwidth_rounds> bandwidth_{};
    std::uint64_t round_ = 0;
    std::uint64_t next_round_delivered_ = 0;
    bool round_start_ = false;
    std::optional<Duration> min_rtt_;
    Instant min_rtt_at_{};
    std::optional<Duration> first_rtt_;
    // Startup ends once three rounds in a row did not raise the rate by a quarter.
    bool full_bandwidth_ = false;
    bool path_measured_ = false;  // a rate sample not held back by the application
    // The most a light stream carries while the road measured lower than the estimate.
    std::optional<double> carry_cap_;
    // More in flight than the path holds and the round trip doubled: the queue is ours.
    bool own_queue(const Ack& ack) const;
    double full_bandwidth_rate_ = 0;
    int full_bandwidth_rounds_ = 0;
    // The bandwidth probe's eight phases of a round trip each.
    int cycle_ = 0;
    Instant cycle_at_{};
    // The window before a recovery, a time-out or a round-trip probe, restored after it.
    double prior_window_ = 0;
    bool was_recovering_ = false;
    bool conservation_ = false;
    std::optional<Instant> probe_rtt_done_;
    bool probe_rtt_round_done_ = false;
};

}  // namespace quillmere_net::tcp
