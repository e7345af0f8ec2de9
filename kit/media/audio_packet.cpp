/*
 * Puts the presentation time ahead of the AAC bytes, most significant byte first, and splits them
 * again.
 */
#include "kit/media/audio_packet.h"

namespace qm::media::AudioPacket {

std::vector<std::uint8_t> encode(std::uint64_t pts, std::span<const std::uint8_t> aac) {
    std::vector<std::uint8_t> out;
    out.reserve(8 + aac.size());
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(pts >> shift));
    out.insert(out.end(), aac.begin(), aac.end());
    return out;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> body) {
    if (body.size() < 9) return std::nullopt;
    Decoded d;
    // Each step shifts the earlier bytes up, so body[0] ends in the top eight bits, as encode
    // wrote it.
    for (int i = 0; i < 8; ++i) d.pts = (d.pts << 8) | body[i];
    d.aac.assign(body.begin() + 8, body.end());
    return d;
}

}  // namespace qm::media::AudioPacket
