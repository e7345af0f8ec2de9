#include "core/tcp/socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quillmere_net::tcp {
namespace {

std::uint8_t window_shift_for(std::size_t buffer) {
    std::uint8_t shift = 0;
    while (shift < 14 && (buffer >> shift) > 0xffff) ++shift;
    return shift;
}

// The smallest MSS a peer may announce; a smaller one (0 above all) would leave no room for data
// and stall the connection for good.
constexpr std::size_t min_remote_mss = 88;

std::size_t remote_mss_of(const Segment& syn) {
    return std::max<std::size_t>(syn.mss.value_or(536), min_remote_mss);
}

}  // namespace

const char* state_name(State state) {
    switch (state) {
        case State::Closed: return "CLOSED";
        case State::Listen: return "LISTEN";
        case State::SynSent: return "SYN-SENT";
        case State::SynReceived: return "SYN-RECEIVED";
        case State::Established: return "ESTABLISHED";
        case State::FinWait1: return "FIN-WAIT-1";
        case State::FinWait2: return "FIN-WAIT-2";
        case State::CloseWait: return "CLOSE-WAIT";
        case State::Closing: return "CLOSING";
        case State::LastAck: return "LAST-ACK";
        case State::TimeWait: return "TIME-WAIT";
    }
    return "UNKNOWN";
}

Socket::Socket(const SocketConfig& config, std::size_t mss, RingStore* store)
    : config_(config),
      tx_(config.tx_buffer, store),
      local_mss_(mss),
      rcv_wnd_shift_(window_shift_for(config.rx_buffer)),
      rx_(config.rx_buffer, store),
      cc_(mss),
      bbr_(mss) {
    cc_.set_max_window(std::max<std::size_t>(config.tx_buffer, 4 * mss));
    bbr_.set_max_window(std::max<std::size_t>(config.tx_buffer, 4 * mss));
}

void Socket::rtt_sample(Instant now, Duration rtt) {
    rtt_.sample(rtt);
    bbr_.on_rtt(now, rtt);
}

void Socket::pace(Instant now, std::size_t bytes) {
    if (!paced()) return;
    constexpr Duration catch_up = std::chrono::milliseconds(1);
    const Instant from = std::max(next_send_, now - catch_up);
    // Each segment also carries 40 bytes of headers.
    const double seconds = double(bytes + 40) / bbr_.pacing_rate();
    next_send_ = from + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

std::optional<Endpoint> Socket::remote() const {
    if (!has_remote_) return std::nullopt;
    return remote_;
}

bool Socket::synchronized() const {
    return state_ != State::Closed && state_ != State::Listen && state_ != State::SynSent;
}

bool Socket::may_send() const { return state_ == State::Established || state_ == State::CloseWait; }

bool Socket::may_recv() const {
    switch (state_) {
        case State::Listen:
        case State::SynSent:
        case State::SynReceived:
        case State::Established:
        case State::FinWait1:
        case State::FinWait2: return true;
        default: return false;
    }
}

void Socket::enter(State s, Instant now) {
    state_ = s;
    if (s == State::TimeWait) {
        time_wait_until_ = now + time_wait;
        rto_at_.reset();
        persist_at_.reset();
    }
    if (s == State::Closed) {
        rto_at_.reset();
        persist_at_.reset();
        ack_at_.reset();
        keep_alive_at_.reset();
        time_wait_until_.reset();
        ack_now_ = false;
        ack_count_due_ = false;
        retransmit_front_ = false;
    }
}

void Socket::reset_connection() { enter(State::Closed, Instant{}); }

bool Socket::listen(Endpoint local) {
    if (state_ != State::Closed || local.port == 0) return false;
    local_ = local;
    has_remote_ = false;
    state_ = State::Listen;
    return true;
}

bool Socket::connect(Endpoint local, Endpoint remote, Seq iss, Instant now) {
    if (state_ != State::Closed || local.port == 0 || remote.port == 0 || remote.address == 0) return false;
    local_ = local;
    remote_ = remote;
    has_remote_ = true;
    iss_ = iss;
    snd_una_ = snd_nxt_ = snd_max_ = iss;
    tx_base_ = iss + 1;
    silence_from_ = now;
    if (config_.keep_alive) keep_alive_at_ = now + *config_.keep_alive;
    state_ = State::SynSent;
    return true;
}

void Socket::close() {
    switch (state_) {
        case State::Listen:
        case State::SynSent: enter(State::Closed, Instant{}); break;
        case State::SynReceived:
        case State::Established:
            fin_queued_ = true;
            state_ = State::FinWait1;
            break;
        case State::CloseWait:
            fin_queued_ = true;
            state_ = State::LastAck;
            break;
        default: break;
    }
}

void Socket::abort() {
    if (synchronized() && state_ != State::TimeWait) rst_pending_ = true;
    enter(State::Closed, Instant{});
}

std::optional<std::size_t> Socket::send(std::span<const std::uint8_t> data) {
    if (state_ == State::SynSent || state_ == State::SynReceived) return 0;
    if (!may_send()) return std::nullopt;
    return tx_.enqueue(data);
}

std::optional<std::size_t> Socket::recv(std::span<std::uint8_t> out) {
    if (!rx_.empty()) return rx_.dequeue(out);
    if (may_recv()) return 0;
    return std::nullopt;
}

bool Socket::matches(const Segment& seg) const {
    if (state_ == State::Closed) return false;
    if (seg.destination.port != local_.port) return false;
    if (local_.address != 0 && seg.destination.address != local_.address) return false;
    if (state_ == State::Listen) return true;
    return has_remote_ && seg.source == remote_;
}

std::uint16_t Socket::advertised_window() const {
    std::size_t free = rx_.free();
    if (!may_recv()) free = rx_.capacity();  // nothing more is taken; keep the edge where it is
    return static_cast<std::uint16_t>(std::min<std::size_t>(free >> rcv_wnd_shift_, 0xffff));
}

void Socket::fill(Segment& seg, std::uint8_t flags, Seq seq) const {
    seg.source = local_;
    seg.destination = remote_;
    seg.seq = seq;
    seg.flags = flags;
    if (flags & flag::ack) seg.ack = rcv_nxt_;
    seg.window = advertised_window();
}

void Socket::arm_rto(Instant now) {
    if (!rto_at_) rto_at_ = now + rtt_.rto();
}

bool Socket::process(const Segment& seg, Instant now, Seq iss) {
    switch (state_) {
        case State::Closed: return !seg.has(flag::rst);
        case State::Listen: {
            if (seg.has(flag::rst)) return false;
            if (seg.has(flag::ack)) return true;
            if (!seg.has(flag::syn)) return false;
            remote_ = seg.source;
            has_remote_ = true;
            local_.address = seg.destination.address;
            irs_ = seg.seq;
            rcv_nxt_ = irs_ + 1;
            iss_ = iss;
            snd_una_ = snd_nxt_ = snd_max_ = iss;
            tx_base_ = iss + 1;
            remote_mss_ = remote_mss_of(seg);
            peer_scales_ = seg.window_scale.has_value();
            snd_wnd_shift_ = peer_scales_ ? std::min<std::uint8_t>(*seg.window_scale, 14) : 0;
            if (!peer_scales_) rcv_wnd_shift_ = 0;
            sack_ok_ = seg.sack_permitted;
            snd_wnd_ = seg.window;
            max_snd_wnd_ = snd_wnd_;
            snd_wl1_ = seg.seq;
            snd_wl2_ = iss;
            cc_.set_mss(mss());
            bbr_.set_mss(mss());
            silence_from_ = now;
            if (config_.keep_alive) keep_alive_at_ = now + *config_.keep_alive;
            state_ = State::SynReceived;
            return false;
        }
        case State::SynSent: {
            if (seg.has(flag::ack) && seg.ack != iss_ + 1) return !seg.has(flag::rst);
            if (seg.has(flag::rst)) {
                if (seg.has(flag::ack)) reset_connection();
                return false;
            }
            if (!seg.has(flag::syn)) return false;
            irs_ = seg.seq;
            rcv_nxt_ = irs_ + 1;
            remote_mss_ = remote_mss_of(seg);
            peer_scales_ = seg.window_scale.has_value();
            snd_wnd_shift_ = peer_scales_ ? std::min<std::uint8_t>(*seg.window_scale, 14) : 0;
            if (!peer_scales_) rcv_wnd_shift_ = 0;
            sack_ok_ = seg.sack_permitted;
            cc_.set_mss(mss());
            bbr_.set_mss(mss());
            snd_wnd_ = seg.window;
            max_snd_wnd_ = snd_wnd_;
            snd_wl1_ = seg.seq;
            snd_wl2_ = seg.ack;
            silence_from_ = now;
            if (config_.keep_alive) keep_alive_at_ = now + *config_.keep_alive;
            adv_edge_ = rcv_nxt_;
            if (seg.has(flag::ack)) {
                snd_una_ = seg.ack;
                if (timed_) rtt_sample(now, std::chrono::duration_cast<Duration>(now - timed_->second));
                timed_.reset();
                rtt_.reset_backoff();
                rto_at_.reset();
                state_ = State::Established;
                ack_now_ = true;
            } else {
                // Both sides opened at once: answer with our SYN again, now acknowledging theirs.
                snd_nxt_ = iss_;
                rto_at_.reset();
                state_ = State::SynReceived;
            }
            return false;
        }
        default: break;
    }

    // Synchronized states: is the segment inside the receive window?
    const std::size_t len = seg.sequence_length();
    const std::size_t wnd = std::max<std::size_t>(
        std::size_t(advertised_window()) << rcv_wnd_shift_,
        adv_edge_ > rcv_nxt_ ? std::size_t(adv_edge_ - rcv_nxt_) : 0);
    const auto in_window = [&](Seq s) { return s >= rcv_nxt_ && s < rcv_nxt_ + wnd; };
    bool acceptable;
    if (len == 0) {
        acceptable = wnd == 0 ? seg.seq == rcv_nxt_ : in_window(seg.seq);
    } else {
        acceptable = wnd > 0 && (in_window(seg.seq) || in_window(seg.seq + (len - 1)));
        // A retransmitted SYN-ACK or FIN that we already have still deserves an ACK.
    }
    if (!acceptable) {
        if (!seg.has(flag::rst)) ack_now_ = true;
        return false;
    }
    if (seg.has(flag::rst)) {
        // Only an exact reset ends the connection; another in-window one gets a challenge ACK.
        if (seg.seq == rcv_nxt_) reset_connection();
        else ack_now_ = true;
        return false;
    }
    if (seg.has(flag::syn)) {
        if (state_ == State::SynReceived && seg.seq == irs_) snd_nxt_ = iss_;
        else ack_now_ = true;
        return false;
    }
    if (!seg.has(flag::ack)) return false;
    if (state_ != State::SynReceived && !acknowledgement_acceptable(seg.ack)) {
        // It acknowledges what we never sent, or lies further behind than any window the peer
        // ever gave us: not from this connection's peer as it stands. Answer with an ACK of
        // where we are and take nothing from it, neither data nor FIN nor a window.
        ack_now_ = true;
        return false;
    }

    silence_from_ = now;
    keep_alive_outstanding_ = false;
    if (config_.keep_alive) keep_alive_at_ = now + *config_.keep_alive;

    if (state_ == State::SynReceived) {
        if (seg.ack <= snd_una_ || seg.ack > snd_max_) return true;
        state_ = fin_queued_ ? State::FinWait1 : State::Established;
        adv_edge_ = rcv_nxt_ + (std::size_t(advertised_window()) << rcv_wnd_shift_);
    }
    on_ack(seg, now);
    if (state_ == State::Closed) return false;

    if (fin_queued_ && snd_una_ == fin_seq() + 1) {
        if (state_ == State::FinWait1) state_ = State::FinWait2;
        else if (state_ == State::Closing) enter(State::TimeWait, now);
        else if (state_ == State::LastAck) {
            enter(State::Closed, now);
            return false;
        }
    }
    if (state_ == State::TimeWait) {
        if (seg.has(flag::fin)) {
            ack_now_ = true;
            time_wait_until_ = now + time_wait;
        }
        return false;
    }
    if (state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2) {
        on_data(seg, now);
    } else if (seg.has(flag::fin) || !seg.payload.empty()) {
        ack_now_ = true;  // retransmission of what we already took
    }
    return false;
}

// A segment shorter than the MSS only because the windows end there, with more queued and an
// acknowledgement still to come that opens them: it would cost a packet (and its chance of loss)
// for a fraction of the payload, window after window. It waits for that acknowledgement.
bool Socket::window_bound_runt(std::size_t n, std::size_t avail, std::size_t room, std::size_t in_flight) const {
    return n < mss() && n < avail && n == room && in_flight > 0;
}

bool Socket::acknowledgement_acceptable(Seq ack) const {
    return ack <= snd_max_ && ack >= snd_una_ - max_snd_wnd_;
}

void Socket::on_ack(const Segment& seg, Instant now) {
    const bool advanced = seg.ack > snd_una_;
    const std::size_t sacked_before = sacked_bytes_;
    const std::size_t prior_in_flight = model_based() ? budget().in_flight : 0;
    std::size_t acked = 0;
    if (advanced) {
        acked = std::size_t(seg.ack - snd_una_);
        if (seg.ack > tx_base_) {
            const std::size_t n = std::min<std::size_t>(std::size_t(seg.ack - tx_base_), tx_.size());
            tx_.consume(n);
            tx_base_ += n;
        }
        snd_una_ = seg.ack;
        if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
        if (timed_ && seg.ack >= timed_->first) {
            rtt_sample(now, std::chrono::duration_cast<Duration>(now - timed_->second));
            timed_.reset();
        }
    }
    take_sack_blocks(seg);
    if (advanced) {
        tlp_at_.reset();
        tlp_outstanding_ = false;
        if (tlp_lost_edge_ && snd_una_ >= *tlp_lost_edge_) tlp_lost_edge_.reset();
    }
    if (tlp_outstanding_ && sack_ok_ && !in_recovery_ && tlp_end_ > snd_una_) {
        // The peer reports holding the probe: everything it lacks below was sent two round trips
        // or more before it, and is lost.
        const auto held = sacked_at_or_above(tlp_end_ - 1);
        if (held != scoreboard_.end() && held->first <= tlp_end_ - 1) tlp_lost_edge_ = held->first;
    }
    // Bytes this acknowledgement says arrived: newly acknowledged or newly held above a hole.
    const std::int64_t delivered = std::int64_t(acked) + std::int64_t(sacked_bytes_) - std::int64_t(sacked_before);
    const std::size_t blocks = sack_ok_ ? std::min<std::size_t>(seg.sack_count, max_sack_blocks) : 0;
    const DeliveryRate::Sample sample =
        rate_.on_ack(snd_una_, std::span(seg.sack.data(), blocks), now, bbr_.min_rtt().value_or(Duration(0)));
    if (sample.newest_sent && (!newest_delivered_sent_ || *sample.newest_sent >= *newest_delivered_sent_)) {
        newest_delivered_sent_ = sample.newest_sent;
        newest_delivered_rtt_ = sample.newest_rtt;
    }
    if (advanced) {
        rtt_.reset_backoff();
        outage_over_ = false;
        if (rto_recover_ && snd_una_ >= *rto_recover_) rto_recover_.reset();
        if (in_recovery_) {
            if (seg.ack >= recover_) {
                // Resends still on their way are kept: one of them lost starts the next recovery.
                in_recovery_ = false;
                tlp_lost_edge_.reset();
            } else if (!sack_ok_ || snd_una_ >= high_rxt_) {
                // Partial acknowledgement: what now stands at the front was sent before the
                // loss was found, and the resends behind it came back, so it is the next hole
                // (unless it was resent already).
                retransmit_front_ = true;
            }
        } else if (!model_based()) {
            cc_.on_ack(now, acked, rtt_.srtt());
        }
        dupacks_ = 0;
        rto_at_.reset();
        if (snd_una_ != snd_max_) rto_at_ = now + rtt_.rto();
        persist_at_.reset();
    } else if (seg.ack == snd_una_ && seg.payload.empty() && !seg.has(flag::fin) && snd_una_ != snd_max_ &&
               snd_wnd_ > 0 && (std::size_t(seg.window) << snd_wnd_shift_) == snd_wnd_) {
        // A duplicate only when the window is the same too: a window update (the peer's
        // application read) repeats the acknowledgement without saying anything was lost. Nor
        // while the window is shut: those are the answers to zero-window probes. Nor while the
        // front is being sent again after a time-out: the peer repeats what it held.
        if (++dupacks_ == dup_threshold && !in_recovery_ && !rto_recover_) enter_recovery(now);
    }
    // Resends out (of this recovery or the one before): the reports show which were lost again.
    // Those found lost and still waiting to go again leave the list once the peer has them.
    if (sack_ok_ && (!resends_.empty() || !relost_.empty())) find_lost_resends(now);
    // With the peer's selective acknowledgements the loss shows without counting duplicates:
    // enough of what was sent after the front arrived, or a resend lost again.
    if (sack_ok_ && !in_recovery_ && !rto_recover_ &&
        (!relost_.empty() || (!scoreboard_.empty() && flight().lost_edge > snd_una_))) {
        enter_recovery(now);
    }
    if (model_based()) {
        bbr_.on_ack(now, {sample, sample.newly, budget().in_flight, prior_in_flight,
                          in_recovery_, rto_recover_.has_value()});
    }
    set_recovery_allowance(delivered);
    if (snd_wl1_ < seg.seq || (snd_wl1_ == seg.seq && snd_wl2_ <= seg.ack)) {
        const bool was_closed = snd_wnd_ == 0;
        snd_wnd_ = std::size_t(seg.window) << snd_wnd_shift_;
        if (was_closed && snd_wnd_ > 0 && seg.ack == snd_una_ && snd_nxt_ != snd_una_) {
            // The window opened without taking the probe: the peer had no room for it. Send
            // from the first unacknowledged byte again at once rather than leaving a hole that
            // only a (backed-off) time-out would fill.
            snd_nxt_ = snd_una_;
            rtt_.reset_backoff();
            rto_at_.reset();
            timed_.reset();
        }
        max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
        snd_wl1_ = seg.seq;
        snd_wl2_ = seg.ack;
    }
}

void Socket::on_data(const Segment& seg, Instant now) {
    Seq seq = seg.seq;
    auto payload = seg.payload;
    bool stored_all = true;
    if (seq < rcv_nxt_) {
        const std::size_t skip = std::size_t(rcv_nxt_ - seq);
        payload = skip >= payload.size() ? payload.subspan(payload.size()) : payload.subspan(skip);
        seq = rcv_nxt_;
        if (!seg.payload.empty()) ack_now_ = true;  // part of it was a repeat
    }
    if (!payload.empty()) {
        const bool had_holes = !assembler_.empty();
        const std::size_t offset = std::size_t(seq - rcv_nxt_);
        const std::size_t n = rx_.write_ahead(offset, payload);
        stored_all = n == payload.size();
        if (n > 0 && assembler_.add(offset, n)) {
            const std::size_t front = assembler_.take_front();
            rx_.commit(front);
            rcv_nxt_ += front;
            if (offset > 0) sack_recent_ = seq;
            if (assembler_.empty()) sack_recent_.reset();
        } else {
            stored_all = false;
        }
        if (offset > 0 || had_holes) {
            ack_now_ = true;  // out of order, or a hole was just filled: tell the sender now
        } else if (config_.ack_delay.count() == 0 || ++unacked_segments_ >= 2) {
            ack_count_due_ = true;
        } else if (!ack_at_) {
            ack_at_ = now + config_.ack_delay;
        }
    }
    if (seg.has(flag::fin) && stored_all) remote_fin_ = seg.seq + seg.payload.size();
    if (remote_fin_ && *remote_fin_ == rcv_nxt_) deliver_fin(now);
}

void Socket::deliver_fin(Instant now) {
    remote_fin_.reset();
    rcv_nxt_ += 1;
    ack_now_ = true;
    switch (state_) {
        case State::Established: state_ = State::CloseWait; break;
        case State::FinWait1:
            state_ = State::Closing;
            break;
        case State::FinWait2: enter(State::TimeWait, now); break;
        default: break;
    }
}

void Socket::send_syn(Instant now, SegmentSink& sink) {
    Segment seg;
    const bool ack = state_ == State::SynReceived;
    fill(seg, ack ? (flag::syn | flag::ack) : flag::syn, iss_);
    seg.window = static_cast<std::uint16_t>(std::min<std::size_t>(rx_.free(), 0xffff));
    seg.mss = static_cast<std::uint16_t>(local_mss_);
    if (state_ == State::SynSent || peer_scales_) seg.window_scale = rcv_wnd_shift_;
    seg.sack_permitted = state_ == State::SynSent || sack_ok_;
    if (retransmits_ == 0) {
        // The wait for the peer starts with the first SYN, not when connect() was called: the
        // owner may call connect() long after its last poll.
        if (!timed_) timed_ = {iss_ + 1, now};
        if (state_ == State::SynSent) silence_from_ = now;
    }
    sink.emit(seg);
    snd_nxt_ = iss_ + 1;
    snd_max_ = seq_max(snd_max_, snd_nxt_);
    if (ack) adv_edge_ = rcv_nxt_ + seg.window;
    arm_rto(now);
}

void Socket::flush_ack(Instant now, SegmentSink& sink, bool batch) {
    if (!synchronized() || state_ == State::SynReceived) return;
    // Inside a batch, in-order data is acknowledged every `batch_ack_bytes` and by the poll that
    // ends the batch, not every second segment; what the sender must hear at once still goes.
    const bool count_due =
        ack_count_due_ && (!batch || unacked_segments_ * mss() >= batch_ack_bytes || config_.ack_delay.count() == 0);
    if (ack_now_ || count_due) send_ack(now, sink);
}

void Socket::send_ack(Instant now, SegmentSink& sink) {
    // The highest sequence sent, not snd_nxt_: after a time-out rewinds snd_nxt_ the peer may
    // already hold more, and an ACK below its window would be dropped as a stale segment. But
    // never past the peer's window (a zero-window probe it refused), or it drops it as well.
    const Seq window_end = snd_una_ + snd_wnd_;
    Segment seg;
    fill(seg, flag::ack, snd_max_ <= window_end ? snd_max_ : window_end);
    if (sack_ok_ && !assembler_.empty()) add_sack_blocks(seg);
    sink.emit(seg);
    adv_edge_ = rcv_nxt_ + (std::size_t(seg.window) << rcv_wnd_shift_);
    ack_now_ = false;
    ack_count_due_ = false;
    ack_at_.reset();
    unacked_segments_ = 0;
    (void)now;
}

// The range holding the latest out-of-order segment first (what the peer learns from this ACK),
// then the others from the lowest: the holes the peer should fill next lie below them.
void Socket::add_sack_blocks(Segment& seg) const {
    const auto& ranges = assembler_.ranges();
    std::size_t recent = ranges.size();
    if (sack_recent_ && *sack_recent_ > rcv_nxt_) {
        const std::size_t at = std::size_t(*sack_recent_ - rcv_nxt_);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].first <= at && at < ranges[i].second) recent = i;
        }
    }
    const auto put = [&](std::size_t i) {
        seg.sack[seg.sack_count++] = {rcv_nxt_ + ranges[i].first, rcv_nxt_ + ranges[i].second};
    };
    if (recent < ranges.size()) put(recent);
    for (std::size_t i = 0; i < ranges.size() && seg.sack_count < max_sack_blocks; ++i) {
        if (i != recent) put(i);
    }
}

// Sends data and the FIN as far as the windows allow. Returns whether anything left.
bool Socket::send_data(Instant now, SegmentSink& sink, bool retransmit_front) {
    bool sent = false;
    const std::size_t seg_max = mss();
    if (scratch_.size() < seg_max) scratch_.resize(seg_max);
    const auto emit_at = [&](Seq seq, std::size_t max_len, bool allow_fin) -> std::size_t {
        const std::size_t off = std::size_t(seq - tx_base_);
        // The payload is serialized straight from the send queue; only a stretch that runs
        // across the end of the ring's storage is gathered in the scratch buffer first.
        std::span<const std::uint8_t> payload;
        if (off < tx_.size()) {
            const std::size_t want = std::min(max_len, seg_max);
            payload = tx_.view(off, want);
            if (payload.empty()) {
                const std::size_t n = tx_.peek(off, std::span(scratch_.data(), want));
                payload = std::span<const std::uint8_t>(scratch_.data(), n);
            }
        }
        const std::size_t n = payload.size();
        const bool fin = allow_fin && fin_queued_ && seq + n == fin_seq();
        if (n == 0 && !fin) return 0;
        Segment seg;
        fill(seg, flag::ack | (n > 0 ? flag::psh : 0) | (fin ? flag::fin : 0), seq);
        seg.payload = payload;
        sink.emit(seg);
        adv_edge_ = rcv_nxt_ + (std::size_t(seg.window) << rcv_wnd_shift_);
        sent = true;
        pace(now, n);
        const Seq end = seq + n + (fin ? 1 : 0);
        if (seq >= snd_max_) rate_.on_send(seq, end, now, std::size_t(snd_max_ - snd_una_));
        else rate_.on_resend(seq, end, now);
        return n + (fin ? 1 : 0);
    };

    const auto spent = [&](std::size_t used) {
        if (!sack_recovery()) return;
        prr_out_ += std::int64_t(used);
        prr_allow_ = std::max<std::int64_t>(prr_allow_ - std::int64_t(used), 0);
    };
    if (retransmit_front && snd_una_ < snd_max_) {
        ++retransmits_;
        const auto held = sacked_at_or_above(snd_una_);
        const Seq end = held != scoreboard_.end() ? held->first : snd_max_;
        const std::size_t used = emit_at(snd_una_, std::size_t(end - snd_una_), true);
        if (in_recovery_) high_rxt_ = seq_max(high_rxt_, snd_una_ + used);
        if (sack_recovery() && used > 0) {
            ++scoreboard_retransmits_;
            resends_.push_back({snd_una_, snd_una_ + used, snd_max_, now});
        }
        spent(used);
        timed_.reset();
        // The front just went again: its time-out counts from now, not from the last advance
        // (the loss took a round trip to show, and the resend has another ahead of it).
        if (in_recovery_) rto_at_ = now + rtt_.rto();
        arm_rto(now);
    }

    if (std::exchange(tlp_due_, false) && probe_allowed()) {
        const Seq data_end = fin_sent() ? fin_seq() : snd_max_;
        const auto held = sacked_at_or_above(data_end - 1);
        const std::size_t off = std::size_t(snd_nxt_ - tx_base_);
        const std::size_t avail = off < tx_.size() ? tx_.size() - off : 0;
        const std::size_t outstanding = std::size_t(snd_nxt_ - snd_una_);
        const std::size_t peer_room = snd_wnd_ > outstanding ? snd_wnd_ - outstanding : 0;
        ++tail_probes_;
        tlp_outstanding_ = true;
        if (data_end > snd_una_ && held != scoreboard_.end() && held->first <= data_end - 1) {
            // The peer already holds the last segment and said nothing more for two round trips:
            // what it lacks below that was lost, and recovery resends it now.
            tlp_end_ = data_end;
            tlp_lost_edge_ = held->first;
            enter_recovery(now);
            if (model_based()) {
                const std::size_t pipe = flight().pipe;
                prr_allow_ = cwnd() > pipe ? std::int64_t(cwnd() - pipe) : 0;
            }
        } else if (snd_nxt_ == snd_max_ && avail > 0 && peer_room > 0) {
            // New data, so that its acknowledgement names what is missing before it.
            const std::size_t n = std::min({avail, peer_room, seg_max});
            const bool fin = fin_queued_ && snd_nxt_ + n == fin_seq() && n == avail;
            const std::size_t used = emit_at(snd_nxt_, n, fin);
            if (!timed_) timed_ = {snd_nxt_ + used, now};
            snd_nxt_ += used;
            snd_max_ = seq_max(snd_max_, snd_nxt_);
            tlp_end_ = snd_max_;
        } else {
            // The last segment again (with the FIN when that went).
            const std::size_t back = std::min<std::size_t>(seg_max, data_end > snd_una_ ? std::size_t(data_end - snd_una_) : 0);
            const Seq start = data_end - back;
            const std::size_t used = emit_at(start, back, fin_sent());
            ++retransmits_;
            if (timed_ && start < timed_->first) timed_.reset();
            tlp_end_ = start + used;
        }
        // The time-out counts from the probe, without backing off: the probe's answer is
        // what the next round trip brings.
        rto_at_ = now + rtt_.rto();
    }

    for (;;) {
        if (!pace_allows(now)) break;
        const Budget b = budget();
        if (b.lost_edge) {
            // Recovery sends what the rate reduction allows: the holes the scoreboard marks lost
            // first, lowest first, then new data.
            if (b.recovery_allow == 0) break;
            if (const auto hole = next_hole(*b.lost_edge)) {
                const std::size_t used = emit_at(hole->start, hole->length, fin_sent());
                if (used == 0) break;
                ++retransmits_;
                ++scoreboard_retransmits_;
                if (hole->again) {
                    relost_.front().first = hole->start + used;
                    if (!(relost_.front().first < relost_.front().second)) relost_.pop_front();
                } else {
                    high_rxt_ = hole->start + used;
                }
                resends_.push_back({hole->start, hole->start + used, snd_max_, now});
                if (hole->start == snd_una_) rto_at_ = now + rtt_.rto();
                spent(used);
                if (timed_ && hole->start < timed_->first) timed_.reset();
                arm_rto(now);
                continue;
            }
        }
        if (rto_recover_ && !relost_.empty()) {
            // After a time-out: a resend found lost again goes before the rest, as the window allows.
            if (b.room == 0) break;
            auto& [start, end] = relost_.front();
            const Seq at = start;
            const std::size_t used = emit_at(at, std::size_t(end - at), fin_sent());
            if (used == 0) break;
            ++retransmits_;
            start = at + used;
            if (!(start < end)) relost_.pop_front();
            resends_.push_back({at, at + used, snd_max_, now});
            if (at == snd_una_) rto_at_ = now + rtt_.rto();
            if (timed_ && at < timed_->first) timed_.reset();
            arm_rto(now);
            continue;
        }
        if (sink.full()) break;
        // Going over sent data again (after a time-out): what the peer says it holds is skipped.
        std::size_t gap = SIZE_MAX;
        if (snd_nxt_ < snd_max_ && !scoreboard_.empty()) {
            const auto held = sacked_at_or_above(snd_nxt_);
            if (held != scoreboard_.end()) {
                if (held->first <= snd_nxt_) {
                    snd_nxt_ = held->second;
                    continue;
                }
                gap = std::size_t(held->first - snd_nxt_);
            }
        }
        const std::size_t room = b.room;
        const std::size_t in_flight = b.in_flight;
        const std::size_t off = snd_nxt_ >= tx_base_ ? std::size_t(snd_nxt_ - tx_base_) : 0;
        const std::size_t avail = off < tx_.size() ? tx_.size() - off : 0;
        const std::size_t n = std::min({avail, room, seg_max, gap});
        const bool fin = fin_queued_ && snd_nxt_ + n == fin_seq() && n == avail;
        if (n == 0 && !fin) break;
        if (config_.nagle && n < seg_max && in_flight > 0 && !fin) break;
        if (window_bound_runt(n, avail, room, in_flight)) break;
        if (snd_una_ == snd_max_) silence_from_ = now;  // the wait for the peer starts here
        const bool fresh = snd_nxt_ >= snd_max_;
        if (!fresh) ++retransmits_;
        const std::size_t used = emit_at(snd_nxt_, n, fin);
        if (used == 0) break;
        spent(used);
        // After a time-out, what goes again is watched as any resend: lost again, it goes once
        // more as soon as what left after it shows that, not at the next (doubled) time-out.
        if (!fresh && rto_recover_ && sack_ok_) resends_.push_back({snd_nxt_, snd_nxt_ + used, snd_max_, now});
        if (fresh && !timed_) timed_ = {snd_nxt_ + used, now};
        if (fresh) {
            last_fresh_send_ = now;
            tlp_at_.reset();  // counted again from this segment
        }
        snd_nxt_ += used;
        snd_max_ = seq_max(snd_max_, snd_nxt_);
        arm_rto(now);
        if (fin) break;
    }
    if (model_based() && tx_base_ + tx_.size() <= snd_nxt_ && relost_.empty()) {
        // Everything queued has left with the window not full: what is measured until it is
        // delivered is the application's pace, not the path's.
        const std::size_t in_flight = budget().in_flight;
        if (in_flight < cwnd()) rate_.on_app_limited(in_flight);
    }
    return sent;
}

std::string Socket::describe(Instant now) const {
    const auto rel = [&](std::optional<Instant> t) {
        return t ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*t - now).count()) + "ms"
                 : std::string("-");
    };
    return std::string(state_name(state_)) + " una=" + std::to_string(snd_una_ - iss_) +
           " nxt=" + std::to_string(snd_nxt_ - iss_) + " max=" + std::to_string(snd_max_ - iss_) +
           " tx=" + std::to_string(tx_.size()) + " swnd=" + std::to_string(snd_wnd_) +
           " cwnd=" + std::to_string(cwnd()) + " rcv_nxt=" + std::to_string(rcv_nxt_ - irs_) +
           " rx=" + std::to_string(rx_.size()) + " holes=" + std::to_string(assembler_.range_count()) +
           " rto=" + rel(rto_at_) + " ack=" + rel(ack_at_) + " persist=" + rel(persist_at_) +
           " ka=" + rel(keep_alive_at_) + " recovery=" + std::to_string(in_recovery_) +
           " dupacks=" + std::to_string(dupacks_) + " rexmit=" + std::to_string(retransmits_) +
           " sacked=" + std::to_string(sacked_bytes_) + "/" + std::to_string(scoreboard_.size()) +
           " srtt=" + std::to_string(rtt_.srtt().count()) + "us" +
           (model_based() ? " bw=" + std::to_string(std::int64_t(bbr_.bandwidth() * 8 / 1000)) + "kbit/s pace=" +
                                std::to_string(std::int64_t(bbr_.pacing_rate() * 8 / 1000)) + "kbit/s mode=" +
                                std::to_string(int(bbr_.mode()))
                          : std::string());
}

bool Socket::may_send_data() const {
    switch (state_) {
        case State::Established:
        case State::CloseWait:
        case State::FinWait1:
        case State::Closing:
        case State::LastAck: return true;
        default: return false;
    }
}

bool Socket::window_update_due() const {
    if (!may_recv() || state_ == State::SynSent || state_ == State::SynReceived) return false;
    const Seq edge = rcv_nxt_ + (std::size_t(advertised_window()) << rcv_wnd_shift_);
    if (edge <= adv_edge_) return false;
    const std::size_t grown = std::size_t(edge - adv_edge_);
    return grown >= std::min(rx_.capacity() / 2, mss());
}

bool Socket::can_send_now() const {
    if (!may_send_data()) return false;
    const Budget b = budget();
    if (b.lost_edge) {
        if (b.recovery_allow == 0) return false;
        if (next_hole(*b.lost_edge)) return true;
    }
    if (rto_recover_ && !relost_.empty()) return b.room > 0;
    const std::size_t in_flight = b.in_flight;
    const std::size_t room = b.room;
    const std::size_t off = snd_nxt_ >= tx_base_ ? std::size_t(snd_nxt_ - tx_base_) : 0;
    const std::size_t avail = off < tx_.size() ? tx_.size() - off : 0;
    const std::size_t n = std::min({avail, room, mss()});
    const bool fin = fin_queued_ && snd_nxt_ + n == fin_seq() && n == avail;
    if (n == 0 && !fin) return false;
    if (config_.nagle && n < mss() && in_flight > 0 && !fin) return false;
    if (window_bound_runt(n, avail, room, in_flight)) return false;
    return true;
}

std::size_t Socket::unsent() const {
    const auto sent = snd_max_ - snd_una_;
    const std::size_t inFlight = sent > 0 ? std::min(tx_.size(), std::size_t(sent)) : 0;
    return tx_.size() - inFlight;
}

}  // namespace quillmere_net::tcp
