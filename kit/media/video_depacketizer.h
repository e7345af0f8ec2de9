// Turns received video packets into decoder-ready samples: keeps the format from the last
// keyframe that carried parameter sets and withholds samples until such a keyframe has come.
// Value type; used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kit/media/media_time.h"
#include "kit/coding/expected.h"
#include "kit/media/video_format.h"
#include "kit/media/video_packet.h"

namespace qm::media {

// One compressed frame ready for a decoder: its format, its bytes (4-byte NAL lengths), its
// timing and the attachments a display layer reads. Stands where the platform's sample buffers
// stood.
struct VideoSample {
    std::shared_ptr<const VideoFormatDescription> format;
    Bytes data;
    MediaTime presentationTime;
    MediaTime duration = MediaTime::invalid();
    MediaTime decodeTime = MediaTime::invalid();
    std::optional<bool> notSync;             // absent on keyframes
    std::optional<bool> displayImmediately;  // present only when asked for
};

class VideoDepacketizer {
public:
    struct DepacketizeError {
        enum class Kind { format, block, sample };
        Kind kind;
        std::int32_t status;
        friend bool operator==(const DepacketizeError&, const DepacketizeError&) = default;
    };

    // A sample for the packet, nothing while a keyframe with parameter sets is awaited, or an
    // error. Presentation times beyond the signed 64-bit range are clamped to its maximum.
    Expected<std::optional<VideoSample>, DepacketizeError> sampleBuffer(const VideoPacket& packet,
                                                                       bool displayImmediately);

    // Withholds samples again until the next keyframe that carries parameter sets.
    void resetUntilKeyframe() { needsKeyframe_ = true; }

    const std::shared_ptr<const VideoFormatDescription>& formatDescription() const { return format_; }
    bool needsKeyframe() const { return needsKeyframe_; }

private:
    std::shared_ptr<const VideoFormatDescription> format_;
    bool needsKeyframe_ = true;
};

}  // namespace qm::media
