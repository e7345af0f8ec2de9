/*
 * Decides picture by picture whether a phone would decode what it was given, using the packet's
 * time and the order count parsed from its HEVC slice header. Parameter sets are kept between
 * packets, because a slice header can't be parsed up to its count without them. The time check
 * comes first, so a stale packet changes no state; only then are the count and any key frame
 * considered. A detected gap sets a flag that holds back later pictures and allows key frame
 * requests until a key frame with parameter sets arrives.
 */
#include "tests/tools/phone/picture_order.h"

#include "kit/media/nal_units.h"

namespace qm::test::phone {
namespace {

using media::VideoPacket;

// Bits of an unescaped NAL unit, most significant first; reads past the end fail the reader.
class Bits {
public:
    explicit Bits(media::Bytes bytes, std::size_t skipBytes) : bytes_(std::move(bytes)), at_(skipBytes * 8) {}
    bool ok() const { return ok_; }
    std::uint32_t u(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= bytes_.size() * 8) {
                ok_ = false;
                return 0;
            }
            // Bit 10, for instance, is in byte 1 and is shifted down by 5.
            value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }
    void skip(std::size_t n) {
        at_ += n;
        if (at_ > bytes_.size() * 8) ok_ = false;
    }
    // Exp-Golomb, unsigned.
    std::uint32_t ue() {
        // The prefix is limited to 31 zeros, which keeps the shift below within 32 bits. The bits
        // 00101 give two zeros, then 3 + 1 = 4.
        int zeros = 0;
        while (ok_ && u(1) == 0)
            if (++zeros > 31) ok_ = false;
        if (!ok_) return 0;
        return (std::uint32_t(1) << zeros) - 1 + u(zeros);
    }

private:
    media::Bytes bytes_;
    std::size_t at_;
    bool ok_ = true;
};

constexpr int sequenceSet = 33, pictureSet = 34;
constexpr int idrWithLeading = 19, idrAlone = 20;

bool isRandomAccessType(int type) { return type >= 16 && type <= 23; }

}  // namespace

std::optional<std::uint32_t> PictureOrder::orderCount(const VideoPacket& packet) {
    if (packet.codec != VideoPacket::Codec::hevc) return std::nullopt;
    for (const auto& set : packet.parameterSets) {
        const int type = media::nal::unitType(packet.codec, set);
        if (type == sequenceSet) {
            Bits bits(media::nal::unescape(set), 2);
            bits.u(4);
            const int subLayers = int(bits.u(3));
            bits.u(1);
            bits.skip(88 + 8);  // the general profile, tier and level
            bool profile[8] = {}, level[8] = {};
            // The flags for all sub-layers come before any of their data, so they are collected
            // first and the sizes skipped afterwards.
            for (int i = 0; i < subLayers; ++i) {
                profile[i] = bits.u(1);
                level[i] = bits.u(1);
            }
            // With any sub-layers present, the flag pairs are padded to eight: 2 sub-layers leave
            // 12 bits to skip.
            if (subLayers > 0) bits.skip(std::size_t(2 * (8 - subLayers)));
            for (int i = 0; i < subLayers; ++i) bits.skip((profile[i] ? 88 : 0) + (level[i] ? 8 : 0));
            bits.ue();
            const auto chroma = bits.ue();
            // The flag exists in the stream only when chroma is 3; reading it otherwise would
            // shift every later field.
            const bool separate = chroma == 3 && bits.u(1);
            bits.ue();
            bits.ue();
            if (bits.u(1))
                for (int i = 0; i < 4; ++i) bits.ue();
            bits.ue();
            bits.ue();
            const auto log2 = bits.ue() + 4;
            // A set that fails to parse leaves the previous values in place.
            if (bits.ok() && log2 <= 16) sequence_ = {int(log2), separate};
        } else if (type == pictureSet) {
            Bits bits(media::nal::unescape(set), 2);
            bits.ue();
            bits.ue();
            bits.u(1);
            const bool outputFlag = bits.u(1);
            const int extra = int(bits.u(3));
            if (bits.ok()) picture_ = {true, outputFlag, extra};
        }
    }
    const auto units = media::nal::splitLengthPrefixed(packet.sampleData);
    if (!units) return std::nullopt;
    for (auto unit : *units) {
        const int type = media::nal::unitType(packet.codec, unit);
        if (type < 0 || type > 31 || unit.size() < 3) continue;  // not a slice
        Bits bits(media::nal::unescape(unit), 2);
        if (bits.u(1) == 0) continue;  // not the picture's first slice
        // IDR slices carry no count in their header; it is zero by definition, so no parameter
        // sets are needed here.
        if (type == idrWithLeading || type == idrAlone) return 0;
        if (!picture_.read || sequence_.log2MaxOrderCount == 0) return std::nullopt;
        if (isRandomAccessType(type)) bits.u(1);
        bits.ue();
        bits.u(picture_.extraSliceHeaderBits);
        bits.ue();
        if (picture_.outputFlagPresent) bits.u(1);
        if (sequence_.separateColourPlanes) bits.u(2);
        const auto count = bits.u(sequence_.log2MaxOrderCount);
        if (!bits.ok()) return std::nullopt;
        return count;
    }
    return std::nullopt;
}

PictureOrder::Verdict PictureOrder::take(const VideoPacket& packet) {
    // A picture no newer than the last one shown came late (or twice).
    if (lastPts_ && packet.ptsMicros <= *lastPts_) return Verdict::stale;
    const auto count = orderCount(packet);
    if (packet.isKeyframe && !packet.parameterSets.empty()) {
        needsKeyframe_ = false;
        lastPts_ = packet.ptsMicros;
        lastCount_ = count;
        return Verdict::show;
    }
    if (needsKeyframe_) return Verdict::waiting;
    // Without both counts, as with H.264, only the time decides.
    if (count && lastCount_ && sequence_.log2MaxOrderCount > 0) {
        // Newer than the last one shown (its time says so), so anything but the next count means
        // pictures are missing between them: a run of them, or a key frame that started again.
        const std::uint32_t range = std::uint32_t(1) << sequence_.log2MaxOrderCount;
        // Adding the range handles the wrap: with 8 bits, 255 then 0 gives (0 + 256 - 255) % 256 =
        // 1. Counts 1 then 3 give 2, a loss.
        const std::uint32_t step = (*count + range - *lastCount_) % range;
        if (step != 1) {
            // The last time and count stay those of the picture last shown.
            needsKeyframe_ = true;
            return Verdict::lost;
        }
    }
    lastPts_ = packet.ptsMicros;
    lastCount_ = count;
    return Verdict::show;
}

bool PictureOrder::shouldRequestKeyframe(std::chrono::steady_clock::time_point now) {
    if (!needsKeyframe_) return false;
    // A key frame's arrival doesn't reset this time, so the interval also holds across separate
    // losses.
    if (lastRequest_ && now - *lastRequest_ < keyframeRequestInterval) return false;
    lastRequest_ = now;
    return true;
}

}  // namespace qm::test::phone
