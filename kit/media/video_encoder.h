// Turns captured frames into video packets with libavcodec (H.264 through x264, HEVC through
// x265), tuned for live screen sharing: real-time settings, no frame reordering, Main profile, a
// keyframe at least every 10 s of presentation time and on request, a bounded number of frames in
// flight, and constant quality under a bit rate cap that may change while it runs.
// Threads: every method may be called from any thread. Each encoder encodes on its own worker
// thread and calls `onPacket` there; sessions are torn down on one shared background thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "kit/media/media_time.h"
#include "kit/media/pixel_buffer.h"
#include "kit/coding/expected.h"
#include "kit/media/video_packet.h"

namespace qm::media {

class EncoderSession;
struct EncoderState;

class VideoEncoder {
public:
    struct EncoderError {
        enum class Kind { create, encode };
        Kind kind;
        std::int32_t status;  // libavcodec error code, or 0 when there is none
        friend bool operator==(const EncoderError&, const EncoderError&) = default;
    };
    using PacketHandler = std::function<void(VideoPacket)>;

    // Opens and prepares an encoding session. `maxPendingFrames` below 1 counts as 1.
    static Expected<std::unique_ptr<VideoEncoder>, EncoderError> create(int width, int height, int fps,
                                                                     int bitrate, int maxPendingFrames,
                                                                     VideoPacket::Codec codec,
                                                                     PacketHandler onPacket);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // Submits a frame. True when it was taken, false when it was dropped (too many frames in
    // flight, or after shutdown). A picture of another size is scaled to the encoder's size.
    Expected<bool, EncoderError> encode(std::shared_ptr<const PixelBuffer> frame, MediaTime pts);

    // Sets the bit rate (bits per second) the frames that follow may not exceed. HEVC restarts
    // its stream with a keyframe to change it, so there the change waits for the next keyframe
    // while the stream stays well below both rates.
    void setBitrate(int bitrate);

    // Called on the encoder's thread each time a frame in flight is done with (encoded, or dropped
    // at shutdown) and its place is free for the next. Set it before the first frame.
    void setSlotFreedHandler(std::function<void()> handler);

    // Makes the next accepted frame a keyframe. The request stays armed until a frame actually
    // comes out as a keyframe.
    void requestKeyframe();

    // Returns once every submitted frame has been encoded and delivered. Does nothing when
    // called from `onPacket`.
    void flush();

    // Ends the session; later `encode` calls return false. Frames not yet encoded are dropped.
    void shutdown();

    // The longest stretch between two keyframes: 10 s. QM_VIDEO_KEYFRAME_INTERVAL_S (whole seconds,
    // 1-3600) sets another for measuring what the periodic keyframe costs; it is read once.
    static std::chrono::microseconds maxKeyframeInterval();

    int width() const { return width_; }
    int height() const { return height_; }

private:
    VideoEncoder(int width, int height, std::shared_ptr<EncoderState> state);

    const int width_;
    const int height_;
    std::shared_ptr<EncoderState> state_;
};

}  // namespace qm::media
