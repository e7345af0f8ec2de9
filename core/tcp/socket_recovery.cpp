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
    high_rxt_ = snd_una_;
    recover_fs_ = std::max<std::int64_t>(std::int64_t(snd_max_ - snd_una_), 1);
    prr_delivered_ = prr_out_ = prr_allow_ = 0;
    resends_.clear();
    relost_.clear();
    if (!model_based()) cc_.on_congestion(now);
    retransmit_front_ = true;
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
    // Lost bytes that were sent again are in the network once more.
    const std::size_t resent = in_recovery_ ? unsacked_below(high_rxt_ < edge ? high_rxt_ : edge) : 0;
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

void Socket::find_lost_resends() {
    constexpr std::size_t max_resends = 1024;
    while (resends_.size() > max_resends) resends_.pop_front();
    while (!resends_.empty()) {
        const Resend r = resends_.front();
        if (r.end > snd_una_ && sacked_above(r.sent_max) <= (dup_threshold - 1) * mss()) break;
        resends_.pop_front();
        if (r.end <= snd_una_) continue;
        // What was sent after this resend arrived and the resend did not: it was lost as well.
        relost_.emplace_back(seq_max(r.start, snd_una_), r.end);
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
    const std::size_t in_flight = sack_ok_ && !rto_recover_ && !scoreboard_.empty() ? flight().pipe : outstanding;
    const std::size_t window = cwnd();
    return {in_flight, 0, std::min(peer_room, window > in_flight ? window - in_flight : 0), std::nullopt};
}

}  // namespace quillmere_net::tcp
