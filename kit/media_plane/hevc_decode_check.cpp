/*
 * Runs HEVC packets through the depacketizer and software decoder and collects the pictures.
 * decodesAll first cuts an Annex B stream into access units and packets, then compares the number
 * of pictures with the number of packets. A packet that fails is skipped, so it shows up only as a
 * shortfall.
 */
#include "kit/media_plane/hevc_decode_check.h"

#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media_plane/hevc_packetizer.h"

namespace qm::mediaplane {

std::vector<media::PixelBuffer> HEVCDecodeCheck::decode(std::span<const media::VideoPacket> packets) {
    std::vector<media::PixelBuffer> frames;
    media::VideoDepacketizer depacketizer;
    media::VideoDecoder decoder;
    for (const auto& packet : packets) {
        auto sample = depacketizer.sampleBuffer(packet, false);
        if (!sample || !*sample) continue;
        auto pictures = decoder.decode(**sample);
        if (!pictures) continue;
        for (auto& p : *pictures) frames.push_back(std::move(p));
    }
    return frames;
}

bool HEVCDecodeCheck::decodesAll(std::span<const std::uint8_t> annexB) {
    const auto units = HEVCPacketizer::nalUnits(annexB);
    std::vector<media::VideoPacket> packets;
    std::uint64_t pts = 0;
    for (const auto& au : HEVCPacketizer::accessUnits(units))
        if (auto p = hevcPacket(au, pts++, 0, 0)) packets.push_back(std::move(*p));
    // Without this, an empty stream would compare 0 with 0 and pass.
    if (packets.empty()) return false;
    return decode(packets).size() == packets.size();
}

}  // namespace qm::mediaplane
