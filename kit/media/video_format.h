// The decoder set-up that a keyframe's parameter sets describe: codec, the sets in order, and
// the matching decoder configuration record (4-byte NAL unit lengths). Stands where the
// platform's video format description stood. Immutable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/media/video_packet.h"

namespace qm::media {

class VideoFormatDescription {
public:
    // Status reported when the parameter sets do not describe a decodable stream.
    static constexpr std::int32_t invalidParameterSets = -12710;

    // Builds a description from parameter sets in the order the encoder listed them: H.264 needs
    // a sequence and a picture parameter set, HEVC a video, a sequence and a picture one.
    static Expected<VideoFormatDescription, std::int32_t> make(VideoPacket::Codec codec,
                                                             std::span<const Bytes> parameterSets);

    VideoPacket::Codec codec() const { return codec_; }
    const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
    static constexpr int nalUnitLengthSize() { return 4; }

    // The avcC (H.264) or hvcC (HEVC) record a decoder takes as its configuration.
    const Bytes& decoderConfiguration() const { return configuration_; }

    friend bool operator==(const VideoFormatDescription&, const VideoFormatDescription&) = default;

private:
    VideoPacket::Codec codec_ = VideoPacket::Codec::h264;
    std::vector<Bytes> parameterSets_;
    Bytes configuration_;
};

}  // namespace qm::media
