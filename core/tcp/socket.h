// One TCP connection endpoint: the eleven states, send and receive queues, retransmission,
// congestion control, delayed acknowledgements, keep-alive, time-out and zero-window probes.
// Sans-I/O: segments come in through process(), leave through dispatch(), time is passed in.
// Owned by a Stack (stack.h) and used on the stack owner's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tcp/assembler.h"
#include "core/tcp/bbr.h"
#include "core/tcp/cubic.h"
#include "core/tcp/ring_buffer.h"
#include "core/tcp/rtt.h"
#include "core/tcp/segment.h"
#include "core/tcp/seq.h"

namespace quillmere_net::tcp {

using Instant = std::chrono::steady_clock::time_point;

enum class State : std::uint8_t {
    Closed = 0,
    Listen = 1,
    SynSent = 2,
    SynReceived = 3,
    Established = 4,
    FinWait1 = 5,
    FinWait2 = 6,
    CloseWait = 7,
    Closing = 8,
    LastAck = 9,
    TimeWait = 10,
};
// "CLOSED", "LISTEN", "SYN-SENT", ... "TIME-WAIT".
const char* state_name(State state);

// How a connection paces itself: by the model of the path's rate and round trip (the default;
// random loss does not slow it down), or by CUBIC's loss-driven window.
enum class CongestionControl : std::uint8_t { bbr, cubic };

struct SocketConfig {
    std::size_t rx_buffer = 65536;  // receive queue limit, bytes (storage grows lazily)
    std::size_t tx_buffer = 65536;  // send queue limit, bytes
    bool nagle = false;
    Duration ack_delay = std::chrono::milliseconds(5);  // zero: acknowledge at once
    // The longest the peer is taken to hold back its acknowledgement of a lone segment (a stack
    // like this one: its ack_delay). A tail-loss probe of a lone segment waits this much longer;
    // a peer that delays more costs such a segment a needless probe now and then.
    Duration peer_ack_delay = std::chrono::milliseconds(5);
    std::optional<Duration> keep_alive;  // idle time before a keep-alive probe, and between probes
    // With a connect, unacknowledged data or a keep-alive probe outstanding, the connection is
    // aborted when the peer sends nothing for this long.
    std::optional<Duration> timeout;
    CongestionControl congestion = CongestionControl::bbr;
};

// Receives the segments a socket sends (the stack turns them into packets).
class SegmentSink {
public:
    virtual void emit(const Segment& segment) = 0;
    // True once the sink takes no more new data this round: a socket stops sending fresh data
    // (acknowledgements, resends and control segments still go) and continues when polled again.
    virtual bool full() const { return false; }

protected:
    ~SegmentSink() = default;
};

class Socket {
public:
    static constexpr Duration time_wait = std::chrono::seconds(10);
    static constexpr std::size_t batch_ack_bytes = 65536;
    // Nothing from the peer for this long while data waits for it: an outage (see peer_heard).
    static constexpr Duration outage = std::chrono::seconds(1);

    // `store`, when given, lends the queues' storage (see RingStore) and must outlive the socket.
    Socket(const SocketConfig& config, std::size_t mss, RingStore* store = nullptr);

    State state() const { return state_; }
    const SocketConfig& config() const { return config_; }
    Endpoint local() const { return local_; }
    // The peer, once known (connect, or a SYN on a listening socket).
    std::optional<Endpoint> remote() const;

    // --- Application side ---
    bool listen(Endpoint local);
    bool connect(Endpoint local, Endpoint remote, Seq iss, Instant now);
    // Orderly close: a FIN follows the queued data. Listen and Syn-Sent go straight to Closed.
    void close();
    // Abort: Closed at once, a reset goes out on the next dispatch when the peer is known.
    void abort();
    // Queues bytes for sending in Established and Close-Wait; returns the count taken.
    std::optional<std::size_t> send(std::span<const std::uint8_t> data);
    // Copies received bytes out; nullopt when the socket cannot receive (nothing more will come
    // and the queue is empty).
    std::optional<std::size_t> recv(std::span<std::uint8_t> out);
    std::size_t recv_queue() const { return rx_.size(); }
    std::size_t send_queue() const { return tx_.size(); }
    // Of the send queue, the bytes never sent yet (the rest are in flight, waiting for their
    // acknowledgement).
    std::size_t unsent() const;
    bool may_send() const;
    bool may_recv() const;
    void set_nagle(bool on) { config_.nagle = on; }
    // Memory actually held by the queues (they grow on demand).
    std::size_t allocated() const { return rx_.allocated() + tx_.allocated(); }

    // --- Stack side ---
    // Whether this socket takes `seg` (exact connection match, or a listening port).
    bool matches(const Segment& seg) const;
    bool is_listening() const { return state_ == State::Listen; }
    // Handles one arriving segment. `iss` is used when a listening socket takes a SYN.
    // Returns true when the stack should answer the segment with a reset.
    bool process(const Segment& seg, Instant now, Seq iss);
    // Sends the ACK that the last processed segment asked for at once (out of order, repeated,
    // or the second full segment), so that every such segment gets its own ACK: the sender's
    // duplicate-ACK count depends on it. In a `batch` of segments taken together, in-order data
    // is acknowledged every batch_ack_bytes only; the dispatch after the batch acknowledges the rest.
    void flush_ack(Instant now, SegmentSink& sink, bool batch = false);
    // The peer was heard from again after a silence (its tunnel answered): a connection that
    // heard nothing for `outage` and waits out a backed-off retransmission time-out tries at
    // once, with the window it had before the silence (what was lost was the outage's, not a
    // queue's), rather than at the next try.
    void peer_heard(Instant now);
    // Sends what is due now (data, SYN, FIN, ACKs, probes, resets) and runs the timers.
    void dispatch(Instant now, SegmentSink& sink);
    // The next instant dispatch has work to do; nullopt when nothing is scheduled.
    std::optional<Instant> poll_at() const;

    // Statistics for tests and diagnostics.
    std::uint64_t retransmitted_segments() const { return retransmits_; }
    // Of those, the ones sent in recovery steered by the peer's selective acknowledgements.
    std::uint64_t scoreboard_retransmits() const { return scoreboard_retransmits_; }
    // Retransmission time-outs that fired.
    std::uint64_t timeouts() const { return timeouts_; }
    // Tail-loss probes: sent, or found needless to send because the peer already held the last
    // segment (what lay below it was then taken for lost at once).
    std::uint64_t tail_probes() const { return tail_probes_; }
    std::size_t congestion_window() const { return cwnd(); }
    Duration smoothed_rtt() const { return rtt_.srtt(); }
    // Bytes a second the connection paces its segments at; zero when it does not pace.
    double pacing_rate() const { return paced() ? bbr_.pacing_rate() : 0; }
    // One line of the connection's variables, for failing tests and logs (no payload bytes).
    std::string describe(Instant now) const;

private:
    void enter(State s, Instant now);
    bool model_based() const { return config_.congestion == CongestionControl::bbr; }
    std::size_t cwnd() const { return model_based() ? bbr_.window() : cc_.window(); }
    void rtt_sample(Instant now, Duration rtt);
    // Pacing: segments leave no sooner than the model's rate allows (a millisecond's catching up
    // at most after a late poll).
    bool paced() const { return model_based() && bbr_.pacing_rate() > 0; }
    bool pace_allows(Instant now) const { return !paced() || now >= next_send_; }
    void pace(Instant now, std::size_t bytes);
    void reset_connection();
    std::uint16_t advertised_window() const;
    void fill(Segment& seg, std::uint8_t flags, Seq seq) const;
    void send_syn(Instant now, SegmentSink& sink);
    bool send_data(Instant now, SegmentSink& sink, bool retransmit_front);
    void send_probe(Instant now, SegmentSink& sink);
    // Tail-loss probe: when nothing was acknowledged for about two round trips while data is
    // outstanding, one segment goes (new data if the peer's window has room, else the last
    // segment again) so that the peer's answer shows a lost tail without waiting for the
    // retransmission time-out.
    bool probe_allowed() const;
    void arm_tail_probe(Instant now);
    void send_ack(Instant now, SegmentSink& sink);
    void add_sack_blocks(Segment& seg) const;
    void arm_rto(Instant now);
    bool acknowledgement_acceptable(Seq ack) const;
    void on_ack(const Segment& seg, Instant now);
    // Bytes are taken for lost once more than this many segments' worth above them were
    // selectively acknowledged, or this many separate ranges lie above them: the duplicate
    // acknowledgement threshold, counted in what the peer holds.
    static constexpr std::size_t dup_threshold = 3;
    void enter_recovery(Instant now);
    // The peer's selective acknowledgements, as a scoreboard of what it holds beyond snd_una_.
    void take_sack_blocks(const Segment& seg);
    bool sack_recovery() const { return in_recovery_ && sack_ok_; }
    struct Flight {
        Seq lost_edge;     // the unsacked bytes below it are taken for lost
        std::size_t pipe;  // bytes thought to be in the network
    };
    Flight flight() const;
    // The next hole to resend in recovery: a resend found lost first, else the first unsacked
    // bytes from max(snd_una_, high_rxt_) below `lost_edge` (up to the next sacked range).
    struct Hole {
        Seq start;
        std::size_t length;
        bool again;  // a resend that was lost
    };
    std::optional<Hole> next_hole(Seq lost_edge) const;
    // Resends that the peer's reports of later data show lost move to relost_: enough bytes
    // held above what had been sent when the resend left, or a segment sent after it arrived
    // and the resend is still missing a round trip and the reorder window after it left (then
    // the time of that reckoning when it lies ahead, resend_check_at_).
    void find_lost_resends(Instant now);
    // Marks the resends lost by now and lets the recovery send them (a time-based reckoning
    // fell due, no acknowledgement came with it).
    void check_resends(Instant now);
    // In recovery: what the windows let go now, after an acknowledgement that reported
    // `delivered` bytes arrived.
    void set_recovery_allowance(std::int64_t delivered);
    // How much later than the segments sent after it a resend may arrive without being lost.
    Duration reorder_window() const;
    std::size_t sacked_above(Seq s) const;
    // The sacked range holding `s`, or the first one above it (end() when none).
    std::vector<std::pair<Seq, Seq>>::const_iterator sacked_at_or_above(Seq s) const;
    struct Budget {
        std::size_t in_flight;       // bytes taken to be in the network
        std::size_t recovery_allow;  // in recovery: bytes the rate reduction lets go now
        std::size_t room;            // new data the windows let go now
        std::optional<Seq> lost_edge;  // in recovery: see Flight
    };
    Budget budget() const;
    bool window_bound_runt(std::size_t n, std::size_t avail, std::size_t room, std::size_t in_flight) const;
    void on_data(const Segment& seg, Instant now);
    void deliver_fin(Instant now);
    bool synchronized() const;
    bool may_send_data() const;
    bool window_update_due() const;
    bool can_send_now() const;
    Seq fin_seq() const { return tx_base_ + tx_.size(); }
    bool fin_sent() const { return fin_queued_ && snd_max_ > fin_seq(); }
    std::size_t mss() const { return std::min(local_mss_, remote_mss_); }

    SocketConfig config_;
    State state_ = State::Closed;
    Endpoint local_;
    Endpoint remote_;
    bool has_remote_ = false;

    // Send side.
    Seq iss_;
    Seq snd_una_;
    Seq snd_nxt_;
    Seq snd_max_;        // highest sequence sent so far (snd_nxt_ falls back on a time-out)
    Seq tx_base_;        // sequence number of tx_[0]
    Seq snd_wl1_, snd_wl2_;
    std::size_t snd_wnd_ = 0;
    std::size_t max_snd_wnd_ = 0;  // largest window the peer ever offered: how far back an ACK may lie
    std::uint8_t snd_wnd_shift_ = 0;
    bool fin_queued_ = false;
    RingBuffer tx_;
    std::size_t local_mss_;
    std::size_t remote_mss_ = 536;

    // Receive side.
    Seq irs_;
    Seq rcv_nxt_;
    std::uint8_t rcv_wnd_shift_ = 0;
    bool peer_scales_ = false;
    // Both sides offered selective acknowledgements: our pure ACKs then name the out-of-order
    // ranges we hold, so that the peer resends only the holes, and the peer's name what it
    // holds of ours (scoreboard_), so that we do the same.
    bool sack_ok_ = false;
    RingBuffer rx_;
    Assembler assembler_;
    std::optional<Seq> sack_recent_;  // start of the latest out-of-order segment held
    std::optional<Seq> remote_fin_;  // where the peer's FIN sits, when it came early
    Seq adv_edge_;                   // right edge of the window last advertised

    // Timers and recovery.
    RttEstimator rtt_;
    Cubic cc_;
    Bbr bbr_;
    DeliveryRate rate_;
    Instant next_send_{};
    std::optional<Instant> rto_at_;
    std::optional<std::pair<Seq, Instant>> timed_;  // segment being timed (Karn: never a resend)
    std::optional<Instant> ack_at_;                 // delayed ACK due
    bool ack_now_ = false;
    bool ack_count_due_ = false;  // in-order data owes an ACK (every second segment)
    std::size_t unacked_segments_ = 0;
    unsigned dupacks_ = 0;
    bool in_recovery_ = false;
    Seq recover_;
    // Sequence ranges [left, right) the peer said it holds beyond snd_una_: sorted, disjoint,
    // within what was sent. Cleared by a time-out (a receiver may drop what it held).
    std::vector<std::pair<Seq, Seq>> scoreboard_;
    std::size_t sacked_bytes_ = 0;
    Seq high_rxt_;  // in recovery, the end of the highest hole resent
    // Proportional rate reduction in recovery: what was outstanding when it began, what the
    // peer took since, what went out since, and what may go now (bytes).
    std::int64_t recover_fs_ = 1, prr_delivered_ = 0, prr_out_ = 0, prr_allow_ = 0;
    // Holes resent in this recovery, oldest first, with the highest sequence sent at the time:
    // once the peer holds enough sent after that, the resend was lost too and goes again.
    struct Resend {
        Seq start, end, sent_max;
        Instant at;
    };
    std::deque<Resend> resends_;
    std::deque<std::pair<Seq, Seq>> relost_;
    // The latest sending of a segment the peer reported delivered, and that segment's round
    // trip: what was sent before then and is still missing after about that round trip was lost.
    std::optional<Instant> newest_delivered_sent_;
    Duration newest_delivered_rtt_{0};
    std::optional<Instant> resend_check_at_;
    // After a time-out everything up to here is being sent again from the front; duplicate
    // ACKs of that are no new loss.
    std::optional<Seq> rto_recover_;
    std::uint64_t scoreboard_retransmits_ = 0;
    std::uint64_t timeouts_ = 0;
    // The tail-loss probe: when it is due, whether one is outstanding (at most one until the
    // acknowledgement advances or the time-out fires), the range it carried, and, once the peer
    // reported holding it, the left edge of what it holds there: what lies unsacked below was
    // lost.
    std::optional<Instant> tlp_at_;
    Instant last_fresh_send_{};  // when new data last left
    bool tlp_due_ = false;
    bool tlp_outstanding_ = false;
    Seq tlp_end_;
    std::optional<Seq> tlp_lost_edge_;
    std::uint64_t tail_probes_ = 0;
    bool retransmit_front_ = false;
    bool outage_over_ = false;  // the time-out due now was brought forward by peer_heard
    std::optional<Instant> persist_at_;
    Instant silence_from_{};  // start of the peer's silence that the time-out measures
    std::optional<Instant> keep_alive_at_;
    bool keep_alive_outstanding_ = false;
    std::optional<Instant> time_wait_until_;
    bool rst_pending_ = false;
    std::uint64_t retransmits_ = 0;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace quillmere_net::tcp
