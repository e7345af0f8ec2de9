// Whether this build's software decoder handles a given HEVC format: two six-picture sample
// clips (4:2:0 Main, 4:4:4 range extensions, 256x128) and a check that decodes an Annex B stream
// and says whether every picture came out. Any thread; each call decodes on the caller's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kit/media/pixel_buffer.h"
#include "kit/media/video_packet.h"

namespace qm::mediaplane {

struct HEVCSampleClip {
    static std::span<const std::uint8_t> chroma420();
    static std::span<const std::uint8_t> chroma444();
};

struct HEVCDecodeCheck {
    // The pictures of the packets in output order; packets before the first key frame with
    // parameter sets, and those the decoder refuses, give none.
    static std::vector<media::PixelBuffer> decode(std::span<const media::VideoPacket> packets);
    // True when every access unit that makes a packet decodes to a picture; false for no packets.
    static bool decodesAll(std::span<const std::uint8_t> annexB);
};

}  // namespace qm::mediaplane
