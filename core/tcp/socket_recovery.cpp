// Loss recovery: the scoreboard of the peer's selective acknowledgements, what is taken for lost
// and in flight, the next hole to resend, and what the windows and the rate reduction let go.
#include "core/tcp/socket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillmere_net::tcp {
namespace {

// Separate ranges the scoreboard keeps (a peer's receiver keeps about as many; what lies above
// the last is then taken as not held, and at worst sent again).
constexpr std::size_t max_scoreboard_ranges = 64;

std::size_t span_of(const std::pair<Seq, Seq>& r) { return std::size_t(r.second - r.first); }

}  // namespace

void Socket::enter_recovery(Instant now) {
    in_recovery_ = true;
    recover_ = snd_max_;
    // The resends of a recovery that just ended may still be on their way (it ends when the
    // acknowledgement reaches what had been sent when it began, and data sent since can have
    // holes resent as well): the holes below the highest resent are not sent again, and a
    // resend of them lost is found as in the recovery that sent it.
    if (resends_.empty() && relost_.empty()) high_rxt_ = snd_una_;
    else high_rxt_ = seq_max(high_rxt_, snd_una_);
    recover_fs_ = std::max<std::int64_t>(std::int64_t(snd_max_ - snd_una_), 1);
    prr_delivered_ = prr_out_ = prr_allow_ = 0;
    if (!model_based()) cc_.on_congestion(now);
    retransmit_front_ = high_rxt_ == snd_una_;
    timed_.reset();
}

void Socket::take_sack_blocks(const Segment& seg) {
    // What the cumulative acknowledgement now covers leaves the scoreboard.
    std::size_t drop = 0;
    while (drop < scoreboard_.size() && scoreboard_[drop].second <= snd_una_) sacked_bytes_ -= span_of(scoreboard_[drop++]);
    scoreboard_.erase(scoreboard_.begin(), scoreboard_.begin() + std::ptrdiff_t(drop));
    if (!scoreboard_.empty() && scoreboard_.front().first < snd_una_) {
        sacked_bytes_ -= std::size_t(snd_una_ - scoreboard_.front().first);
        scoreboard_.front().first = snd_una_;
    }
    if (!sack_ok_) return;
    for (std::size_t i = 0; i < std::min<std::size_t>(seg.sack_count, max_sack_blocks); ++i) {
        Seq left = seg.sack[i].first, right = seg.sack[i].second;
        // Only what was sent and is not acknowledged yet. A block at or below the acknowledgement
        // reports a segment that arrived twice, and says nothing about holes.
        if (!(left < right) || right > snd_max_ || right <= snd_una_) continue;
        if (left < snd_una_) left = snd_una_;
        const auto it = sacked_at_or_above(left);
        if (it != scoreboard_.end() && it->first <= left && right <= it->second) continue;  // known
        // Merge with every range it overlaps or touches, on either side.
        auto first = std::lower_bound(scoreboard_.begin(), scoreboard_.end(), left,
                                      [](const std::pair<Seq, Seq>& r, Seq x) { return r.second < x; });
        auto last = first;
        while (last != scoreboard_.end() && last->first <= right) {
            left = std::min(left, last->first);
            right = seq_max(right, last->second);
            sacked_bytes_ -= span_of(*last);
            ++last;
        }
        first = scoreboard_.erase(first, last);
        scoreboard_.insert(first, {left, right});
        sacked_bytes_ += std::size_t(right - left);
        if (scoreboard_.size() > max_scoreboard_ranges) {
            sacked_bytes_ -= span_of(scoreboard_.back());
            scoreboard_.pop_back();
        }
    }
}

std::vector<std::pair<Seq, Seq>>::const_iterator Socket::sacked_at_or_above(Seq s) const {
    return std::lower_bound(scoreboard_.begin(), scoreboard_.end(), s,
                            [](const std::pair<Seq, Seq>& r, Seq x) { return r.second <= x; });
}

Socket::Flight Socket::flight() const {
    // The lost edge: the left edge of the highest range at which enough is sacked from there up.
    Seq edge = snd_una_;
    std::size_t above = 0, ranges = 0;
    for (auto it = scoreboard_.rbegin(); it != scoreboard_.rend(); ++it) {
        above += span_of(*it);
        if (above > (dup_threshold - 1) * mss() || ++ranges >= dup_threshold) {
            edge = it->first;
            break;
        }
    }
    // A tail-loss probe the peer reported holding: what it lacks below that is lost.
    if (tlp_lost_edge_ && *tlp_lost_edge_ > edge && *tlp_lost_edge_ <= snd_max_) edge = *tlp_lost_edge_;
    // Bytes in [snd_una_, x) that the peer does not hold.
    const auto unsacked_below = [&](Seq x) {
        if (x <= snd_una_) return std::size_t(0);
        std::size_t n = std::size_t(x - snd_una_);
        for (const auto& r : scoreboard_) {
            if (r.first >= x) break;
            n -= std::size_t((r.second < x ? r.second : x) - r.first);
        }
        return n;
    };
    const std::size_t outstanding = std::size_t(snd_max_ - snd_una_);
    const std::size_t lost = unsacked_below(edge);
    // Lost bytes that were sent again are in the network once more, but for the resends found
    // lost as well, waiting to go again.
    std::size_t resent = in_recovery_ ? unsacked_below(high_rxt_ < edge ? high_rxt_ : edge) : 0;
    for (const auto& r : relost_) resent -= std::min(resent, std::size_t(r.second - r.first));
    const std::size_t held = std::min(outstanding, sacked_bytes_ + lost);
    return {edge, outstanding - held + resent};
}

std::optional<Socket::Hole> Socket::next_hole(Seq lost_edge) const {
    if (!relost_.empty()) {
        // Pruned on every acknowledgement: neither acknowledged nor held by the peer.
        const auto& [start, end] = relost_.front();
        return Hole{start, std::min<std::size_t>(std::size_t(end - start), mss()), true};
    }
    Seq s = seq_max(snd_una_, high_rxt_);
    auto it = sacked_at_or_above(s);
    if (it != scoreboard_.end() && it->first <= s) s = (it++)->second;
    if (!(s < lost_edge)) return std::nullopt;
    const Seq end = it != scoreboard_.end() ? it->first : snd_max_;
    return Hole{s, std::min<std::size_t>(std::size_t(end - s), mss()), false};
}

std::size_t Socket::sacked_above(Seq s) const {
    std::size_t n = 0;
    for (auto it = scoreboard_.rbegin(); it != scoreboard_.rend() && it->second > s; ++it) {
        n += std::size_t(it->second - (it->first > s ? it->first : s));
    }
    return n;
}

Duration Socket::reorder_window() const {
    // A quarter of the least round trip, as a path that reorders seldom moves a packet by less;
    // never more than the smoothed round trip.
    const Duration least = bbr_.min_rtt().value_or(rtt_.srtt());
    return std::clamp<Duration>(least / 4, std::chrono::milliseconds(1), std::max<Duration>(rtt_.srtt(), std::chrono::milliseconds(1)));
}

void Socket::find_lost_resends(Instant now) {
    constexpr std::size_t max_resends = 1024;
    while (resends_.size() > max_resends) resends_.pop_front();
    resend_check_at_.reset();
    const Duration wait = newest_delivered_rtt_ + reorder_window();
    // Oldest first: both what was sent after a resend and when it left only grow along the list,
    // so the first resend not lost ends the search.
    while (!resends_.empty()) {
        const Resend r = resends_.front();
        const Seq from = seq_max(r.start, snd_una_);
        const auto held = sacked_at_or_above(from);
        if (!(from < r.end) || (held != scoreboard_.end() && held->first <= from && r.end <= held->second)) {
            resends_.pop_front();  // it arrived
            continue;
        }
        // What was sent after this resend arrived and the resend did not: it was lost as well.
        // Either enough of what followed it is held, or a segment that left after it arrived and
        // the resend is later than that segment's round trip and the reorder window allow.
        const bool by_bytes = sacked_above(r.sent_max) > (dup_threshold - 1) * mss();
        const bool followed = newest_delivered_sent_ && r.at < *newest_delivered_sent_;
        if (!by_bytes && !(followed && now >= r.at + wait)) {
            if (followed) resend_check_at_ = r.at + wait;
            break;
        }
        resends_.pop_front();
        relost_.emplace_back(from, r.end);
    }
    // What has since been acknowledged or is held leaves the list of resends to repeat.
    std::deque<std::pair<Seq, Seq>> kept;
    for (auto [start, end] : relost_) {
        start = seq_max(start, snd_una_);
        const auto held = sacked_at_or_above(start);
        if (held != scoreboard_.end() && held->first <= start) start = held->second;
        if (start < end) kept.emplace_back(start, held != scoreboard_.end() && held->first > start && held->first < end ? held->first : end);
    }
    relost_.swap(kept);
}

void Socket::check_resends(Instant now) {
    resend_check_at_.reset();
    if (!sack_ok_ || resends_.empty()) return;
    find_lost_resends(now);
    // After a time-out the resends found lost go first as the window allows (send_data).
    if (relost_.empty() || rto_recover_) return;
    if (!in_recovery_) enter_recovery(now);
    set_recovery_allowance(0);
}

void Socket::set_recovery_allowance(std::int64_t delivered) {
    if (!sack_recovery()) return;
    if (model_based()) {
        // The model's window, less what is in the network, goes now: the holes first.
        const std::size_t pipe = flight().pipe;
        prr_allow_ = cwnd() > pipe ? std::int64_t(cwnd() - pipe) : 0;
        return;
    }
    // Proportional rate reduction: in recovery what goes out follows what the peer took, so
    // that the window comes down to the reduced one over the round trip rather than in one
    // burst into a queue that just overflowed, and back up to it (one segment ahead at most)
    // where the losses took more than the reduction.
    if (delivered > 0) prr_delivered_ += delivered;
    const std::int64_t pipe = std::int64_t(flight().pipe);
    const std::int64_t ssthresh = std::int64_t(cc_.window());
    std::int64_t allow;
    if (pipe > ssthresh) {
        allow = (prr_delivered_ * ssthresh + recover_fs_ - 1) / recover_fs_ - prr_out_;
    } else {
        allow = std::min(ssthresh - pipe,
                         std::max(prr_delivered_ - prr_out_, std::max<std::int64_t>(delivered, 0)) + std::int64_t(mss()));
    }
    prr_allow_ = std::max<std::int64_t>(allow, 0);
}

Socket::Budget Socket::budget() const {
    const std::size_t outstanding = std::size_t(snd_nxt_ - snd_una_);
    const std::size_t peer_room = snd_wnd_ > outstanding ? snd_wnd_ - outstanding : 0;
    if (sack_recovery()) {
        const Flight f = flight();
        const std::size_t allow = prr_allow_ > 0 ? std::size_t(prr_allow_) : 0;
        return {f.pipe, allow, std::min(allow, peer_room), f.lost_edge};
    }
    // What the peer holds beyond a hole has left the network: as it reports more, more new data
    // may go (so a small window still brings in enough reports to find the hole).
    std::size_t in_flight = sack_ok_ && !rto_recover_ && !scoreboard_.empty() ? flight().pipe : outstanding;
    if (sack_ok_ && rto_recover_) {
        // After a time-out what went before it is taken for lost and sent again from the front:
        // what is in the network is what went since, less what the peer holds of it and the
        // resends found lost again.
        std::size_t out = 0;
        for (const auto& r : scoreboard_) {
            if (r.first >= snd_nxt_) break;
            out += std::size_t((r.second < snd_nxt_ ? r.second : snd_nxt_) - r.first);
        }
        for (const auto& r : relost_) out += std::size_t(r.second - r.first);
        in_flight = outstanding - std::min(outstanding, out);
    }
    const std::size_t window = cwnd();
    return {in_flight, 0, std::min(peer_room, window > in_flight ? window - in_flight : 0), std::nullopt};
}

}  // namespace quillmere_net::tcp
