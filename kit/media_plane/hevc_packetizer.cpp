/*
 * Turns HEVC NAL units into RTP payloads, and groups or repacks units for a decoder. payloads()
 * walks the units in order: small parameter sets wait in a list that flush() writes out, and units
 * too large for one payload go to fragment(). Both writers advance don_, which carries on from one
 * payloads() call to the next. NalUnit values are views, so the caller's buffer must outlive them.
 * The remaining functions keep no state.
 */
#include "kit/media_plane/hevc_packetizer.h"

#include <algorithm>
#include <array>

#include "kit/media/nal_units.h"
#include "platform/bytes/byte_order.h"

namespace qm::mediaplane {

namespace {
// The type is bits 1 to 6 of the first byte, so 0x40 gives 32. The unit must not be empty.
int nalType(NalUnit u) { return (u[0] >> 1) & 0x3F; }
}  // namespace

void HEVCPacketizer::flush(std::vector<NalUnit>& held, std::vector<media::Bytes>& out) {
    if (held.empty()) return;
    media::Bytes p;
    if (held.size() == 1) {
        const NalUnit u = held.front();
        if (donl == HEVCDONLMode::none) {
            p.assign(u.begin(), u.end());
        } else {
            // The order number goes between the two header bytes and the body, making the payload
            // two bytes longer than the unit. payloads() counts these bytes as overhead.
            p = {u[0], u[1]};
            bytes::append16(p, don_);
            p.insert(p.end(), u.begin() + 2, u.end());
        }
        ++don_;
    } else {
        // 0x60 puts type 48, an aggregation packet, in the type bits. The layer and temporal bits
        // are taken from the first held unit.
        p = {static_cast<std::uint8_t>((held.front()[0] & 0x01) | 0x60), held.front()[1]};
        if (donl != HEVCDONLMode::none) bytes::append16(p, don_);
        for (std::size_t i = 0; i < held.size(); ++i) {
            // After the first unit, a one-byte difference precedes each size. Zero means the next
            // consecutive order number, which is why don_ later advances by the number of units
            // held.
            if (donl == HEVCDONLMode::rfc7798 && i > 0) p.push_back(0);
            bytes::append16(p, static_cast<std::uint16_t>(held[i].size()));
            p.insert(p.end(), held[i].begin(), held[i].end());
        }
        // With three sets held and don_ at 10, the RFC mode moves to 13 and the other modes to 11,
        // as the packet then counts as one.
        don_ = static_cast<std::uint16_t>(don_ + (donl == HEVCDONLMode::rfc7798 ? held.size() : 1));
    }
    out.push_back(std::move(p));
    held.clear();
}

void HEVCPacketizer::fragment(NalUnit unit, std::vector<media::Bytes>& out) {
    const int type = nalType(unit);
    // Room left after two header bytes, one fragment byte and an optional order number: with
    // maxPayload 1200 that is 1197, or 1195 with the number. In the RFC mode later fragments keep
    // the two bytes free though only the first carries a number.
    const std::size_t c =
        static_cast<std::size_t>(maxPayload) - 3 - (donl == HEVCDONLMode::none ? 0 : 2);
    // The unit's own header is not sent. Its type travels in the fragment byte and its other bits
    // in the payload header.
    const NalUnit data = unit.subspan(2);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min(c, data.size() - at);
        const bool first = at == 0;
        const bool last = at + n == data.size();
        // 0x62 marks type 49, a fragmentation unit. In the third byte 0x80 flags the start and
        // 0x40 the end, so a unit of type 19 gives 0x93, then 0x13, and finally 0x53.
        media::Bytes p{static_cast<std::uint8_t>((unit[0] & 0x81) | 0x62), unit[1],
                       static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type)};
        if (donl == HEVCDONLMode::apple || (donl == HEVCDONLMode::rfc7798 && first)) bytes::append16(p, don_);
        p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.push_back(std::move(p));
        at += n;
    }
    // One number covers the whole unit, however many fragments it took.
    ++don_;
}

std::vector<media::Bytes> HEVCPacketizer::payloads(std::span<const NalUnit> units) {
    std::vector<media::Bytes> out;
    std::vector<NalUnit> held;
    const std::size_t overhead = donl == HEVCDONLMode::none ? 0 : 2;
    for (const NalUnit u : units) {
        // flush() and fragment() read both header bytes and skip past them, so shorter units must
        // be dropped here.
        if (u.size() < 2) continue;
        const int t = nalType(u);
        // Types 32 to 34 are VPS, SPS and PPS. With maxPayload 1200 they are held when under 300
        // bytes; larger ones are treated like any other unit.
        if (t >= 32 && t <= 34 && u.size() < static_cast<std::size_t>(std::max(maxPayload, 0) / 4)) {
            held.push_back(u);
            continue;
        }
        // Held sets must leave before this unit, or the payload order would no longer follow the
        // unit order.
        flush(held, out);
        // With maxPayload 1200 and an order number, a unit of 1198 bytes goes out whole and one of
        // 1199 is fragmented.
        if (u.size() + overhead <= static_cast<std::size_t>(std::max(maxPayload, 0))) {
            held.push_back(u);
            flush(held, out);
        } else {
            fragment(u, out);
        }
    }
    // Parameter sets at the end of the input have no later unit to push them out.
    flush(held, out);
    return out;
}

std::vector<NalUnit> HEVCPacketizer::nalUnits(std::span<const std::uint8_t> annexB) {
    return media::nal::splitAnnexB(annexB);
}

std::vector<std::vector<NalUnit>> HEVCPacketizer::accessUnits(std::span<const NalUnit> units) {
    std::vector<std::vector<NalUnit>> result;
    std::vector<NalUnit> current;
    bool hasSlice = false;
    for (const NalUnit u : units) {
        if (u.empty()) continue;
        const int type = (u[0] >> 1) & 0x3F;
        // A clear 0x40 bit means a type below 32, the range that holds picture slices.
        const bool slice = (u[0] & 0x40) == 0;
        // The top bit after the two-byte header marks the first slice of a picture. It opens a new
        // group only if the current one already has a slice, so leading parameter sets stay with
        // their picture.
        if (slice && u.size() >= 3 && (u[2] & 0x80) && hasSlice) {
            result.push_back(std::move(current));
            current.clear();
            hasSlice = false;
        } else if (type >= 32 && type <= 35 && hasSlice) {
            result.push_back(std::move(current));
            current.clear();
            hasSlice = false;
        }
        current.push_back(u);
        if (slice) hasSlice = true;
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

std::optional<media::VideoPacket> hevcPacket(std::span<const NalUnit> nals, std::uint64_t pts, int width, int height) {
    std::array<std::optional<NalUnit>, 3> sets;
    media::VideoPacket v;
    bool candidate = false;
    for (const NalUnit u : nals) {
        if (u.empty()) continue;
        const int t = (u[0] >> 1) & 0x3F;
        if (t >= 32 && t <= 34) {
            // A repeated set replaces the earlier one, so the last of each type is kept.
            sets[static_cast<std::size_t>(t - 32)] = u;
            continue;
        }
        media::nal::appendLengthPrefixed(v.sampleData, u);
        // Types 16 to 23 are the random-access pictures.
        if (t >= 16 && t <= 23) candidate = true;
    }
    if (v.sampleData.empty()) return std::nullopt;
    if (candidate) {
        // Array order gives VPS, SPS, PPS whatever order they arrived in. With fewer than three,
        // those found are still attached but the packet is not marked as a keyframe.
        for (const auto& s : sets)
            if (s) v.parameterSets.emplace_back(s->begin(), s->end());
        v.isKeyframe = v.parameterSets.size() == 3;
    }
    v.codec = media::VideoPacket::Codec::hevc;
    v.ptsMicros = pts;
    v.width = width;
    v.height = height;
    return v;
}

std::optional<media::VideoPacket> joinedPacket(std::span<const media::VideoPacket> strips) {
    if (strips.empty()) return std::nullopt;
    if (strips.size() == 1) return strips.front();
    media::VideoPacket v;
    v.codec = media::VideoPacket::Codec::hevc;
    v.ptsMicros = strips.front().ptsMicros;
    v.width = strips.front().width;
    v.height = strips.front().height;
    for (const auto& s : strips) v.sampleData.insert(v.sampleData.end(), s.sampleData.begin(), s.sampleData.end());
    // The first strip decides whether the picture is a keyframe, but the sets may come from a
    // later strip. If no strip has any, the result stays a non-keyframe.
    if (strips.front().isKeyframe) {
        auto withSets = std::find_if(strips.begin(), strips.end(), [](const auto& s) { return !s.parameterSets.empty(); });
        if (withSets != strips.end()) {
            v.parameterSets = withSets->parameterSets;
            v.isKeyframe = true;
        }
    }
    return v;
}

}  // namespace qm::mediaplane
