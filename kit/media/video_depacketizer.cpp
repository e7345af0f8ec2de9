/*
 * Renews the stored format from a keyframe's parameter sets before testing whether output is
 * withheld, so that same keyframe already yields a sample; later packets reuse the format.
 */
#include "kit/media/video_depacketizer.h"

#include <limits>
#include <new>

namespace qm::media {

namespace {
// Reported when the sample's bytes cannot be allocated.
constexpr std::int32_t blockAllocationFailed = -12702;
}  // namespace

Expected<std::optional<VideoSample>, VideoDepacketizer::DepacketizeError> VideoDepacketizer::sampleBuffer(
    const VideoPacket& packet, bool displayImmediately) {
    using Kind = DepacketizeError::Kind;
    if (packet.isKeyframe && !packet.parameterSets.empty()) {
        auto made = VideoFormatDescription::make(packet.codec, packet.parameterSets);
        // Returning here leaves the previous format and the waiting flag as they were.
        if (!made) return unexpected(DepacketizeError{Kind::format, made.error()});
        // A new object, not a change in place: samples already handed out keep the format they
        // were made with.
        format_ = std::make_shared<const VideoFormatDescription>(std::move(made).value());
        needsKeyframe_ = false;
    }
    if (!format_ || needsKeyframe_) return std::optional<VideoSample>{};

    VideoSample sample;
    try {
        sample.data = packet.sampleData;
    } catch (const std::bad_alloc&) {
        return unexpected(DepacketizeError{Kind::block, blockAllocationFailed});
    }
    sample.format = format_;
    // A peer may send any 64-bit time; clamp before it becomes a signed time value.
    const std::uint64_t maxTime = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    // Unclamped, a time of 2^64-1 would turn into -1; here it becomes 2^63-1.
    sample.presentationTime = MediaTime::micros(std::int64_t(std::min(packet.ptsMicros, maxTime)));
    if (displayImmediately) sample.displayImmediately = true;
    if (!packet.isKeyframe) sample.notSync = true;
    return std::optional<VideoSample>(std::move(sample));
}

}  // namespace qm::media
