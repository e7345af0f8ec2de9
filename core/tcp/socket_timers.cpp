// What the clock brings a connection: the segments due at a moment (dispatch: a reset, the
// handshake, a time-out's resends, the tail-loss probe, window probes, keep-alives, delayed
// acknowledgements, then data as far as the windows and the pace allow), the probes themselves,
// a peer heard again after a silence, and the next moment anything is due (poll_at).
#include "core/tcp/socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillmere_net::tcp {
namespace {

void earliest(std::optional<Instant>& acc, std::optional<Instant> t) {
    if (t && (!acc || *t < *acc)) acc = t;
}

}  // namespace

void Socket::dispatch(Instant now, SegmentSink& sink) {
    if (rst_pending_) {
        rst_pending_ = false;
        Segment seg;
        fill(seg, flag::rst | flag::ack, snd_max_);
        seg.window = 0;
        sink.emit(seg);
        return;
    }
    if (state_ == State::Closed || state_ == State::Listen) return;
    if (state_ == State::TimeWait) {
        if (time_wait_until_ && now >= *time_wait_until_) {
            enter(State::Closed, now);
            return;
        }
        if (ack_now_) send_ack(now, sink);
        return;
    }

    // Before the first SYN nothing is outstanding yet (snd_max_ still at iss_).
    const bool outstanding = state_ == State::SynReceived || snd_una_ != snd_max_ || keep_alive_outstanding_;
    if (config_.timeout && outstanding && now >= silence_from_ + *config_.timeout) {
        abort();
        dispatch(now, sink);
        return;
    }

    bool probe_again = false;
    if (rto_at_ && now >= *rto_at_) {
        const bool outage_over = std::exchange(outage_over_, false);
        rto_at_.reset();
        ++retransmits_;
        ++timeouts_;
        rtt_.backoff();
        timed_.reset();
        if (state_ == State::SynSent || state_ == State::SynReceived) {
            snd_nxt_ = iss_;
        } else {
            snd_nxt_ = snd_una_;
            // With the peer's window shut what timed out was a probe, which its owner had no
            // room for: that says nothing about the path, so the congestion window stays.
            if (snd_wnd_ > 0) {
                if (model_based() && outage_over) bbr_.on_outage_over();
                else if (model_based()) bbr_.on_timeout();
                else cc_.on_timeout(now);
            }
            in_recovery_ = false;
            retransmit_front_ = false;
            // What the peer said it held is no longer trusted (it may have dropped it); its next
            // acknowledgements say again what it holds.
            scoreboard_.clear();
            sacked_bytes_ = 0;
            resends_.clear();
            relost_.clear();
            resend_check_at_.reset();
            high_rxt_ = snd_una_;
            rto_recover_ = snd_max_;
            tlp_at_.reset();
            tlp_outstanding_ = false;
            tlp_lost_edge_.reset();
            probe_again = snd_wnd_ == 0;
            dupacks_ = 0;
            --retransmits_;  // counted again as the segments go out
        }
    }
    if (state_ == State::SynSent || state_ == State::SynReceived) {
        if (snd_nxt_ == iss_) send_syn(now, sink);
        if (state_ == State::SynReceived && ack_now_) send_ack(now, sink);
        return;
    }

    if (resend_check_at_ && now >= *resend_check_at_) check_resends(now);
    if (tlp_at_ && now >= *tlp_at_) {
        tlp_at_.reset();
        tlp_due_ = probe_allowed();
    }
    const bool retransmit = retransmit_front_;
    retransmit_front_ = false;
    bool sent = send_data(now, sink, retransmit);
    arm_tail_probe(now);

    // Zero window: probe with one byte once nothing else is in flight; a probe that timed out
    // is sent again (the peer may have dropped it for want of room).
    const bool unsent = tx_base_ + tx_.size() > snd_nxt_;
    if (snd_wnd_ == 0 && unsent && may_send_data()) {
        if (probe_again && snd_nxt_ == snd_una_) {
            send_probe(now, sink);
            sent = true;
        } else if (snd_una_ == snd_max_) {
            if (!persist_at_) {
                persist_at_ = now + rtt_.rto();
            } else if (now >= *persist_at_) {
                persist_at_.reset();
                send_probe(now, sink);
                sent = true;
            }
        }
    }

    if (config_.keep_alive && keep_alive_at_ && now >= *keep_alive_at_) {
        keep_alive_at_ = now + *config_.keep_alive;
        if (snd_una_ == snd_max_) {
            if (!keep_alive_outstanding_) silence_from_ = now;
            keep_alive_outstanding_ = true;
            Segment seg;
            fill(seg, flag::ack, snd_una_ - 1);
            sink.emit(seg);
        }
    }

    bool ack_due = ack_now_ || ack_count_due_ || (ack_at_ && now >= *ack_at_) || window_update_due();
    if (sent && !ack_now_) ack_due = false;  // the data segments carried it
    if (ack_due) send_ack(now, sink);
    if (sent) {
        ack_now_ = false;
        ack_count_due_ = false;
        ack_at_.reset();
        unacked_segments_ = 0;
    }
}

bool Socket::probe_allowed() const {
    return may_send_data() && snd_una_ != snd_max_ && !tlp_outstanding_ && !in_recovery_ && !rto_recover_ &&
           !rtt_.backed_off() && rtt_.has_sample() && snd_wnd_ > 0 && !keep_alive_outstanding_;
}

void Socket::arm_tail_probe(Instant now) {
    if (!probe_allowed()) {
        tlp_at_.reset();
        return;
    }
    if (tlp_at_) return;
    // Two round trips, or the time-out's own reckoning without its floor where the round trip
    // varies more (acknowledgements that wait behind the peer's own traffic), a few
    // milliseconds at least; with a lone segment out the peer may hold its acknowledgement back
    // as well. A probe due no sooner than the time-out is left to it.
    Duration pto = std::max({2 * rtt_.srtt(), rtt_.srtt() + 4 * rtt_.rttvar(), Duration(std::chrono::milliseconds(10))});
    if (std::size_t(snd_max_ - snd_una_) <= mss()) pto += config_.peer_ack_delay;
    // Counted from the last new segment: its acknowledgement is the one that is late.
    const Instant at = std::max(last_fresh_send_ + pto, now);
    if (rto_at_ && at >= *rto_at_) return;
    tlp_at_ = at;
}

void Socket::peer_heard(Instant now) {
    if (!rto_at_ || *rto_at_ <= now || !rtt_.backed_off() || !synchronized() || state_ == State::TimeWait) return;
    if (snd_una_ == snd_max_ && !keep_alive_outstanding_) return;
    // Only after an outage: this connection heard nothing from the peer for a second or more.
    // A lossy link's shorter gaps are the time-out's to repair (resending everything in flight
    // with the old window at each of them would flood the link).
    if (now - silence_from_ < outage) return;
    rto_at_ = now;
    outage_over_ = true;
}

void Socket::send_probe(Instant now, SegmentSink& sink) {
    std::uint8_t byte = 0;
    tx_.peek(std::size_t(snd_nxt_ - tx_base_), std::span(&byte, 1));
    Segment seg;
    fill(seg, flag::ack, snd_nxt_);
    seg.payload = std::span<const std::uint8_t>(&byte, 1);
    if (snd_una_ == snd_max_) silence_from_ = now;
    sink.emit(seg);
    if (snd_nxt_ >= snd_max_) last_fresh_send_ = now;
    snd_nxt_ += 1;
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    // Each probe that times out backs the time-out off once, where it fires; backing off here
    // as well made every probe wait four times as long as the one before.
    arm_rto(now);
}

std::optional<Instant> Socket::poll_at() const {
    constexpr Instant immediately{};
    if (rst_pending_) return immediately;
    if (state_ == State::Closed || state_ == State::Listen) return std::nullopt;
    if (state_ == State::TimeWait) return ack_now_ ? immediately : time_wait_until_;
    if (state_ == State::SynSent || state_ == State::SynReceived) {
        if (snd_nxt_ == iss_ || ack_now_) return immediately;
        std::optional<Instant> at = rto_at_;
        if (config_.timeout) earliest(at, silence_from_ + *config_.timeout);
        return at;
    }
    if (ack_now_ || ack_count_due_ || retransmit_front_ || window_update_due()) return immediately;
    if (can_send_now()) return paced() ? std::max(immediately, next_send_) : immediately;
    std::optional<Instant> at;
    earliest(at, rto_at_);
    earliest(at, tlp_at_);
    earliest(at, resend_check_at_);
    earliest(at, ack_at_);
    const bool outstanding = snd_una_ != snd_max_ || keep_alive_outstanding_;
    if (config_.timeout && outstanding) earliest(at, silence_from_ + *config_.timeout);
    if (config_.keep_alive) earliest(at, keep_alive_at_);
    const bool unsent = tx_base_ + tx_.size() > snd_nxt_;
    if (snd_wnd_ == 0 && unsent && snd_una_ == snd_max_ && may_send_data()) {
        earliest(at, persist_at_ ? *persist_at_ : immediately);
    }
    return at;
}

}  // namespace quillmere_net::tcp
