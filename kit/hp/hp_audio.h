// The high-performance session's audio format: AAC-ELD stereo at 48 kHz, 480 frames per packet,
// RTP payload type 101, and the decoder for its packets. Constants and one factory; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "kit/media/aac_codec.h"

namespace qm::hp {

struct HPAudio {
    static constexpr std::uint8_t payloadType = 101;
    static constexpr double sampleRate = 48000.0;
    static constexpr std::uint32_t framesPerPacket = 480;
    static constexpr std::array<std::uint8_t, 4> audioSpecificConfig{0xF8, 0xE6, 0x50, 0x00};

    // A decoder to 32-bit float planar stereo at 48 kHz, or nothing when the codec refuses.
    static std::unique_ptr<media::AACDecoder> decoder(std::span<const std::uint8_t> magicCookie);
};

}  // namespace qm::hp
