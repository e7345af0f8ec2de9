// The coded picture size a sequence parameter set announces, read without a decoder, so that a
// size beyond what the receiver takes is refused before a decoder allocates anything for it.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kit/media/video_packet.h"

namespace qm::media {

struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The width and height in luma samples of the coded picture (H.264: whole macroblocks, before
// cropping; HEVC: pic_width/height_in_luma_samples) of a sequence parameter set NAL unit, header
// included and emulation prevention still in. Nothing when the unit is not a sequence parameter
// set of that codec or ends before the size.
std::optional<PictureSize> sequencePictureSize(VideoPacket::Codec codec, std::span<const std::uint8_t> unit);

}  // namespace qm::media
