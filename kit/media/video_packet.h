// One compressed video frame as it travels between devices: codec, presentation time, picture
// size, the parameter sets on keyframes, and the frame's NAL units with 4-byte big-endian lengths.
// Plain value; safe to pass between threads once built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/coding/expected.h"

namespace qm::media {

using Bytes = std::vector<std::uint8_t>;

struct VideoPacket {
    enum class Codec { hevc, h264 };
    enum class ParseError { truncated };

    bool isKeyframe = false;
    Codec codec = Codec::hevc;
    std::uint64_t ptsMicros = 0;
    int width = 0;
    int height = 0;
    std::vector<Bytes> parameterSets;  // keyframes only; each one NAL unit without prefix
    Bytes sampleData;                  // NAL units, each preceded by a 4-byte big-endian length

    // The record body. Width and height are clamped to 0...65535. On keyframes at most 255
    // parameter sets are written and a set longer than 65535 bytes is left out, so that the
    // count and lengths always agree with the bytes that follow them.
    Bytes serialized() const;

    // Reads one whole record body; fails with `truncated` when a field runs past the end.
    static Expected<VideoPacket, ParseError> parse(std::span<const std::uint8_t> body);

    friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};

}  // namespace qm::media
