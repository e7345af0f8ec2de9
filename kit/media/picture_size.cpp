/*
 * Finds the coded width and height in an H.264 or HEVC sequence parameter set by walking its bit
 * fields in order. The size sits behind fields of variable length, so each earlier one must be
 * consumed exactly, even where its value is unused. Failure in the bit reader is sticky: the
 * parsers read on and check ok() before they return a size, and loops with a count from the stream
 * also stop on it.
 */
#include "kit/media/picture_size.h"

#include "kit/media/nal_units.h"

namespace qm::media {
namespace {

// Reads a parameter set's fields (emulation prevention removed) most significant bit first;
// every read past the end fails and leaves the reader failed.
class SequenceBits {
public:
    explicit SequenceBits(Bytes bytes) : bytes_(std::move(bytes)) {}

    bool ok() const { return ok_; }

    std::uint32_t bits(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }
    void skip(std::size_t count) {
        // position_ never passes the end, so the subtraction cannot wrap.
        if (!ok_ || count > bytes_.size() * 8 - position_) {
            ok_ = false;
            return;
        }
        position_ += count;
    }
    // Unsigned Exp-Golomb; values beyond 32 bits fail.
    std::uint32_t ue() {
        // The zeros before the first 1 tell how many bits follow it: 00101 has two zeros and then
        // 01, so the value is 3 + 1 = 4. At most 31 zeros are taken, which keeps the result within
        // 32 bits.
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 31) ok_ = false;
        }
        if (!ok_) return 0;
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
        return ok_ ? std::uint32_t(value) : 0;
    }
    // A signed value is as long as an unsigned one, so skipping it needs no sign mapping.
    void se() { (void)ue(); }

private:
    std::uint32_t bit() {
        if (!ok_ || position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }

    Bytes bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Profiles whose parameter set carries the chroma format, bit depths and scaling lists ahead of
// the size.
bool hasChromaFields(std::uint32_t profile) {
    switch (profile) {
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
        case 139: case 134: case 135:
            return true;
        default:
            return false;
    }
}

// Entries are coded as differences from the one before. Once next becomes 0 the remaining entries
// take no bits, so the values must be tracked just to know how far to read.
void skipScalingList(SequenceBits& in, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && in.ok(); ++j) {
        if (next != 0) {
            const std::uint32_t code = in.ue();
            // se(v): 1, 2, 3, 4 ... stand for 1, -1, 2, -2 ...
            const std::int64_t delta = (code & 1) ? std::int64_t(code / 2) + 1 : -std::int64_t(code / 2);
            // Adding 256 before the second remainder keeps negative sums in 0 to 255: 8 with a
            // delta of -10 gives 254.
            next = int(((last + delta) % 256 + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

std::optional<PictureSize> h264Size(std::span<const std::uint8_t> unit) {
    if (unit.size() < 2 || (unit[0] & 0x1f) != 7) return std::nullopt;
    SequenceBits in(nal::unescape(unit.subspan(1)));
    const std::uint32_t profile = in.bits(8);
    in.skip(16);  // constraint flags, level
    in.ue();      // seq_parameter_set_id
    if (hasChromaFields(profile)) {
        const std::uint32_t chroma = in.ue();
        if (chroma == 3) in.skip(1);
        in.ue();  // luma bit depth
        in.ue();  // chroma bit depth
        in.skip(1);
        if (in.bits(1)) {
            const int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && in.ok(); ++i) {
                // The first six lists are 4x4, the others 8x8.
                if (in.bits(1)) skipScalingList(in, i < 6 ? 16 : 64);
            }
        }
    }
    in.ue();  // log2_max_frame_num_minus4
    const std::uint32_t orderType = in.ue();
    if (orderType == 0) {
        in.ue();
    } else if (orderType == 1) {
        in.skip(1);
        in.se();
        in.se();
        const std::uint32_t cycle = in.ue();
        // The standard allows at most 255 entries here.
        if (cycle > 255) return std::nullopt;
        for (std::uint32_t i = 0; i < cycle && in.ok(); ++i) in.se();
    }
    in.ue();  // max_num_ref_frames
    in.skip(1);
    const std::int64_t widthInMacroblocks = std::int64_t(in.ue()) + 1;
    const std::int64_t heightInMapUnits = std::int64_t(in.ue()) + 1;
    const bool framesOnly = in.bits(1) != 0;
    if (!in.ok()) return std::nullopt;
    // Without framesOnly a map unit spans two macroblock rows: 120 macroblocks by 34 map units
    // gives 1920x1088.
    return PictureSize{widthInMacroblocks * 16, heightInMapUnits * 16 * (framesOnly ? 1 : 2)};
}

std::optional<PictureSize> hevcSize(std::span<const std::uint8_t> unit) {
    if (unit.size() < 3 || ((unit[0] >> 1) & 0x3f) != 33) return std::nullopt;
    // The HEVC header takes two bytes, the H.264 one a single byte.
    SequenceBits in(nal::unescape(unit.subspan(2)));
    in.skip(4);  // sps_video_parameter_set_id
    // Three bits give at most 7, within the arrays of eight below.
    const std::uint32_t subLayers = in.bits(3);
    in.skip(1);
    // profile_tier_level: the general profile and level, then what each sub-layer carries.
    in.skip(96);
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = in.bits(1) != 0;
        levelPresent[i] = in.bits(1) != 0;
    }
    // The flag pairs are padded to eight: three sub-layers leave 2 * (8 - 3) = 10 bits.
    if (subLayers > 0) in.skip(2 * (8 - subLayers));
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) in.skip(88);
        if (levelPresent[i]) in.skip(8);
    }
    in.ue();  // sps_seq_parameter_set_id
    if (in.ue() == 3) in.skip(1);  // chroma_format_idc, separate_colour_plane_flag
    const std::int64_t width = in.ue();
    const std::int64_t height = in.ue();
    if (!in.ok()) return std::nullopt;
    return PictureSize{width, height};
}

}  // namespace

std::optional<PictureSize> sequencePictureSize(VideoPacket::Codec codec, std::span<const std::uint8_t> unit) {
    return codec == VideoPacket::Codec::h264 ? h264Size(unit) : hevcSize(unit);
}

}  // namespace qm::media
