/*
 * Rebuilds HEVC access units from RTP packets, with separate state for each SSRC. push() checks
 * the sequence, finishes the old unit if the timestamp changed, lets handlePayload add the NAL
 * units, and finishes again on the marker bit. A stream marked broken keeps that mark until
 * finish() discards the unit and reports the loss. HEVCTileOrderer then holds the units of one
 * picture until a newer timestamp arrives.
 */
#include "kit/media_plane/hevc_depacketizer.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "kit/media/nal_units.h"
#include "platform/bytes/byte_order.h"

namespace qm::mediaplane {

namespace {
int nalType(std::uint8_t b0) { return (b0 >> 1) & 0x3F; }
}  // namespace

// Parameter sets (types 32 to 34) go to the stream's map, not the sample, and are stored even
// while the unit is broken. They outlive the access unit, so a later keyframe can use them.
void HEVCDepacketizer::addUnit(Stream& s, const std::uint8_t* data, std::size_t size) {
    const int type = nalType(data[0]);
    if (type >= 32 && type <= 34) {
        s.parameterSets[static_cast<std::uint8_t>(type)] = media::Bytes(data, data + size);
        return;
    }
    if (s.broken) return;  // the unit is lost anyway; keep nothing more of it
    if (s.sample.size() + 4 + size > maxAccessUnitBytes) {
        s.broken = true;
        return;
    }
    if (s.sample.capacity() == 0 && s.lastSize > 0) s.sample.reserve(s.lastSize);
    media::nal::appendLengthPrefixed(s.sample, std::span(data, size));
    ++s.units;
    // The mask tests the top three bits of the type and so matches types 16 to 23: type 19 has
    // first byte 0x26, and 0x26 & 0x70 is 0x20.
    if ((data[0] & 0x70) == 0x20) s.randomAccess = true;
}

void HEVCDepacketizer::dropFragment(Stream& s) {
    if (!s.fragmentAt) return;
    s.sample.resize(*s.fragmentAt);
    s.fragmentAt.reset();
}

// Needs fragmentAt to be set. The unit starts 4 bytes after it, behind the space kept for the
// length.
void HEVCDepacketizer::endFragment(Stream& s) {
    const std::size_t at = *s.fragmentAt;
    s.fragmentAt.reset();
    const std::size_t size = s.sample.size() - at - 4;
    const std::uint8_t* unit = s.sample.data() + at + 4;
    const int type = nalType(unit[0]);
    if (type >= 32 && type <= 34) {
        // Copied before the resize, since unit points into the sample.
        s.parameterSets[static_cast<std::uint8_t>(type)] = media::Bytes(unit, unit + size);
        s.sample.resize(at);
        return;
    }
    for (int i = 0; i < 4; ++i) s.sample[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    ++s.units;
    if ((unit[0] & 0x70) == 0x20) s.randomAccess = true;
}

void HEVCDepacketizer::handlePayload(Stream& s, const media::Bytes& p) {
    if (p.size() < 2) {
        s.broken = true;
        return;
    }
    const int type = nalType(p[0]);
    if (type == 50) return;
    if (type == 48) {
        // Offset of the first size field: 2 payload header bytes, plus 2 for a DONL.
        std::size_t m = donl_ == HEVCDONLMode::none ? 2 : 4;
        for (bool first = true;; first = false) {
            if (p.size() < m + 2) return;
            if (!first && donl_ == HEVCDONLMode::rfc7798) {
                m += 1;
                if (p.size() < m + 2) return;
            }
            const std::size_t size = bytes::be16(p.data() + m);
            // Units already added from this packet stay in the sample, but the broken mark makes
            // finish() discard them all.
            if (size == 0 || m + 2 + size > p.size()) {
                s.broken = true;
                return;
            }
            addUnit(s, p.data() + m + 2, size);
            m += 2 + size;
        }
    }
    if (type == 49) {
        if (p.size() < 3) {
            s.broken = true;
            return;
        }
        const std::uint8_t fu = p[2];
        const bool start = (fu & 0x80) != 0;
        const bool end = (fu & 0x40) != 0;
        // 2 payload header bytes and 1 fragment header byte, plus 2 where a DONL follows.
        const std::size_t h = (donl_ == HEVCDONLMode::apple || (donl_ == HEVCDONLMode::rfc7798 && start)) ? 5 : 3;
        if (p.size() < h) {
            s.broken = true;
            return;
        }
        if (start) {
            dropFragment(s);  // an unfinished earlier fragment is replaced
            // Kept as an offset, not a pointer, because the sample may reallocate as fragments
            // arrive.
            s.fragmentAt = s.sample.size();
            if (s.sample.capacity() == 0 && s.lastSize > 0) s.sample.reserve(s.lastSize);
            // Four zero bytes hold the place of the length, then the NAL header is rebuilt with
            // the real type from the fragment header: 0x93 (start, type 19) gives 0x26 when the
            // other bits of p[0] are clear.
            s.sample.insert(s.sample.end(), {0, 0, 0, 0, static_cast<std::uint8_t>((p[0] & 0x81) | ((fu << 1) & 0x7E)), p[1]});
        } else if (!s.fragmentAt) {
            // The start fragment was lost, so the unit cannot be rebuilt.
            s.broken = true;
            return;
        }
        if (s.sample.size() + (p.size() - h) > maxAccessUnitBytes) {
            s.broken = true;
            dropFragment(s);
            return;
        }
        s.sample.insert(s.sample.end(), p.begin() + static_cast<std::ptrdiff_t>(h), p.end());
        if (end) endFragment(s);
        return;
    }
    if (donl_ == HEVCDONLMode::none) {
        addUnit(s, p.data(), p.size());
    } else if (p.size() > 3) {
        // Bytes 2 and 3 are the DONL. A parameter set needs a contiguous copy without them; other
        // units skip that copy below.
        if (nalType(p[0]) >= 32 && nalType(p[0]) <= 34) {
            media::Bytes unit{p[0], p[1]};
            unit.insert(unit.end(), p.begin() + 4, p.end());
            addUnit(s, unit.data(), unit.size());
        } else if (!s.broken) {
            // The unit without its DONL, written straight into the sample.
            const std::size_t size = p.size() - 2;
            if (s.sample.size() + 4 + size > maxAccessUnitBytes) {
                s.broken = true;
                return;
            }
            const std::uint8_t prefix[] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                           static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), p[0], p[1]};
            s.sample.insert(s.sample.end(), prefix, prefix + 6);
            s.sample.insert(s.sample.end(), p.begin() + 4, p.end());
            ++s.units;
            if ((p[0] & 0x70) == 0x20) s.randomAccess = true;
        }
    } else {
        s.broken = true;
    }
}

// The subtraction is unsigned, so an SSRC below the base wraps to a huge value and gets tile 0.
// With base 1000, SSRC 1003 is tile 3.
int HEVCDepacketizer::tileOf(std::uint32_t ssrc) const {
    if (!baseSSRC_) return 0;
    const std::uint32_t d = ssrc - *baseSSRC_;
    return d <= 15 ? static_cast<int>(d) : 0;
}

// Needs the timestamp to be set. Returns nothing for a broken unit or one that held only parameter
// sets. Afterwards the per-unit state is reset, while parameter sets, last sequence and last size
// carry over.
std::optional<HEVCAccessUnit> HEVCDepacketizer::finish(Stream& s, std::uint32_t ssrc) {
    std::optional<HEVCAccessUnit> result;
    dropFragment(s);  // a unit whose last fragment never came is not part of it
    if (s.broken) {
        ++lostAccessUnits_;
        if (onLoss) onLoss(ssrc);
    } else if (s.units > 0) {
        HEVCAccessUnit u;
        u.ssrc = ssrc;
        u.tile = tileOf(ssrc);
        u.rtpTimestamp = *s.timestamp;
        media::VideoPacket& v = u.packet;
        v.codec = media::VideoPacket::Codec::hevc;
        if (s.randomAccess) {
            // The order 32, 33, 34 is fixed here whatever the arrival order. A random access unit
            // with fewer than all three is still delivered, but not as a keyframe.
            for (std::uint8_t t : {32, 33, 34})
                if (auto it = s.parameterSets.find(t); it != s.parameterSets.end()) v.parameterSets.push_back(it->second);
            v.isKeyframe = v.parameterSets.size() == 3;
        }
        s.lastSize = s.sample.size();
        v.sampleData = std::move(s.sample);
        const double rate = (clockRate > 0 && std::isfinite(clockRate)) ? clockRate : 90000.0;
        // A timestamp of 180000 at 90000 Hz becomes 2000000 microseconds.
        v.ptsMicros = static_cast<std::uint64_t>(static_cast<double>(*s.timestamp) / rate * 1'000'000.0);
        v.width = width;
        v.height = height;
        result = std::move(u);
    }
    // A fresh buffer has no capacity, which is what makes the next unit reserve lastSize.
    s.sample = media::Bytes();
    s.units = 0;
    s.randomAccess = false;
    s.broken = false;
    s.timestamp.reset();
    return result;
}

void HEVCDepacketizer::pruneIdle() {
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (pushes_ - it->second.lastPush > idlePacketsBeforePrune)
            it = streams_.erase(it);
        else
            ++it;
    }
}

std::vector<HEVCAccessUnit> HEVCDepacketizer::push(const RTPPacket& packet) {
    ++pushes_;
    // Pruning comes before the reference below is taken, so it cannot erase the stream in use.
    if (pushes_ % 4096 == 0) pruneIdle();
    std::vector<HEVCAccessUnit> result;
    Stream& s = streams_[packet.ssrc];
    s.lastPush = pushes_;
    // The base moves down when an SSRC 1 to 15 below it appears: base 1003 and SSRC 1001 give base
    // 1001. Higher SSRCs wrap to a large difference and leave it alone.
    if (!baseSSRC_ || (*baseSSRC_ - packet.ssrc >= 1 && *baseSSRC_ - packet.ssrc <= 15)) baseSSRC_ = packet.ssrc;
    // The cast lets 65535 be followed by 0. A repeated or reordered packet counts as a break just
    // like a missing one.
    if (s.lastSequence && packet.sequence != static_cast<std::uint16_t>(*s.lastSequence + 1)) {
        s.broken = true;
        dropFragment(s);
    }
    s.lastSequence = packet.sequence;
    // Covers a unit whose marker packet never came. It must run before the new payload is added,
    // or two units would mix.
    if (s.timestamp && *s.timestamp != packet.timestamp)
        if (auto u = finish(s, packet.ssrc)) result.push_back(std::move(*u));
    s.timestamp = packet.timestamp;
    handlePayload(s, packet.payload);
    if (packet.marker)
        if (auto u = finish(s, packet.ssrc)) result.push_back(std::move(*u));
    return result;
}

bool HEVCTileOrderer::startsNewPicture(const HEVCAccessUnit& unit) const {
    // The signed difference survives timestamp wraparound: 0x100 after 0xFFFFFF00 gives 512 and is
    // newer. An equal or older timestamp joins the held picture.
    return !pending_.empty() && static_cast<std::int32_t>(unit.rtpTimestamp - pending_.front().rtpTimestamp) > 0;
}

std::vector<HEVCAccessUnit> HEVCTileOrderer::push(HEVCAccessUnit unit) {
    std::vector<HEVCAccessUnit> result;
    if (startsNewPicture(unit)) result = flush();
    pending_.push_back(std::move(unit));
    return result;
}

// The last picture comes out only through a direct call, as no newer unit follows it. Units of the
// same tile keep their arrival order.
std::vector<HEVCAccessUnit> HEVCTileOrderer::flush() {
    std::vector<HEVCAccessUnit> out = std::move(pending_);
    pending_.clear();
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.tile < b.tile; });
    return out;
}

std::size_t HEVCTileOrderer::heldStrips() const {
    std::set<std::uint32_t> ssrcs;
    for (const auto& u : pending_) ssrcs.insert(u.ssrc);
    return ssrcs.size();
}

}  // namespace qm::mediaplane
