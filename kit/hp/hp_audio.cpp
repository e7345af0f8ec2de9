/*
 * Opens a two-channel AAC-ELD decoder from the header's constants and the caller's magic cookie.
 */
#include "kit/hp/hp_audio.h"

namespace qm::hp {

std::unique_ptr<media::AACDecoder> HPAudio::decoder(std::span<const std::uint8_t> magicCookie) {
    return media::AACDecoder::create(sampleRate, 2, media::AACFormat::eld(framesPerPacket), magicCookie);
}

}  // namespace qm::hp
