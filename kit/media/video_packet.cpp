/*
 * Writes a VideoPacket as one flat record and reads it back. Both directions follow one field
 * order: a flags byte, an 8-byte time, 2-byte width and height, on keyframes a counted list of
 * length-prefixed parameter sets, then the sample data. Any change to the order must be made in
 * both methods.
 */
#include "kit/media/video_packet.h"

#include <algorithm>

#include "kit/wire/wire_reader.h"

namespace qm::media {

namespace {
std::uint16_t clampSize(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xffff)); }
}  // namespace

Bytes VideoPacket::serialized() const {
    Bytes out;
    // 13 is 1 flags byte, 8 of time and 2 + 2 of size; parameter sets are not reserved for.
    out.reserve(13 + sampleData.size());
    wire::put8(out, std::uint8_t((codec == Codec::h264 ? 2 : 0) | (isKeyframe ? 1 : 0)));
    wire::put64(out, ptsMicros);
    wire::put16(out, clampSize(width));
    wire::put16(out, clampSize(height));
    if (isKeyframe) {
        // The count is written as 0 and patched after the loop, because skipped sets must not be
        // counted: three sets with one of 70000 bytes give 2.
        const std::size_t countAt = out.size();
        wire::put8(out, 0);
        std::uint8_t count = 0;
        for (const Bytes& set : parameterSets) {
            if (count == 0xff) break;
            if (set.size() > 0xffff) continue;
            wire::put16(out, static_cast<std::uint16_t>(set.size()));
            out.insert(out.end(), set.begin(), set.end());
            ++count;
        }
        out[countAt] = count;
    }
    out.insert(out.end(), sampleData.begin(), sampleData.end());
    return out;
}

Expected<VideoPacket, VideoPacket::ParseError> VideoPacket::parse(std::span<const std::uint8_t> body) {
    const auto truncated = unexpected(ParseError::truncated);
    wire::WireReader reader(body);
    auto flags = reader.u8();
    auto pts = reader.u64();
    auto width = reader.u16();
    auto height = reader.u16();
    if (!flags || !pts || !width || !height) return truncated;
    VideoPacket packet;
    packet.isKeyframe = (*flags & 1) != 0;
    packet.codec = (*flags & 2) ? Codec::h264 : Codec::hevc;
    packet.ptsMicros = *pts;
    packet.width = *width;
    packet.height = *height;
    if (packet.isKeyframe) {
        auto count = reader.u8();
        if (!count) return truncated;
        for (int i = 0; i < *count; ++i) {
            auto length = reader.u16();
            if (!length) return truncated;
            auto set = reader.bytes(*length);
            if (!set) return truncated;
            packet.parameterSets.push_back(std::move(*set));
        }
    }
    // The sample data carries no length, so the body must end where the record ends; extra bytes
    // would become part of it.
    packet.sampleData = reader.rest();
    return packet;
}

}  // namespace qm::media
