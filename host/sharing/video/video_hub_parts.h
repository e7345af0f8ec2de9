// The video hub's records, shared by the files of its parts: the key that pipelines are shared
// by, a viewer, a pipeline. Internal to host/sharing/video; guarded by the hub's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "host/sharing/video/video_hub.h"
#include "kit/media/video_encoder.h"

namespace qm::host::video {

using Clock = std::chrono::steady_clock;

struct VideoHub::Key {
    wire::StreamSource source;
    Codec codec = Codec::hevc;
    bool showsCursor = true;
    friend bool operator==(const Key&, const Key&) = default;
};

struct VideoHub::Viewer {
    Channel channel;
    wire::StreamSource source;
    bool showsCursor = true;
    Codec codec = Codec::hevc;
    bool waitingForKey = true;
    // Bytes of the last keyframe sent (with those still crossing ahead of it), until it has
    // reached the viewer and the backlog is in budget.
    std::size_t keyframeDraining = 0;
    Clock::time_point keyframeSentAt{};
    wire::StreamQuality quality = wire::StreamQuality::automatic;
    Adaptation adaptation;
    bool paused = false;
    bool datagrams = false;
    // A datagram viewer's key frame went on the stream: the pictures after it follow it there,
    // in order, until it has reached the viewer, then go as datagrams again.
    bool followingKeyOnStream = false;
    Clock::time_point keySentAt{};     // when that key frame went
    Clock::time_point keySeenWaiting{};  // the last picture that found it still on its way
    // A stream viewer's last key frame, until it has reached the viewer: what it has not
    // acknowledged is then no more than what was sent after the key frame.
    bool keyOnItsWay = false;
    Clock::time_point keyOnItsWaySince{};
    Clock::time_point keySeenOnItsWay{};  // the last look that found it still on its way
    std::size_t bytesAfterKey = 0;
    bool keyCounted = false;      // a tick counted it as congestion while it was on its way
    std::size_t keyWayBytes = 0;  // unacknowledged when it went, it, and what was sent after it
    bool keyIsFirst = false;      // it is the first since the viewer started or resumed
    bool nextKeyIsFirst = true;

    Key key() const { return {source, codec, showsCursor}; }
};

struct VideoHub::Pipeline {
    Key key;
    std::shared_ptr<ScreenSource> capture;
    std::shared_ptr<media::VideoEncoder> encoder;
    std::uint64_t captureID = 0;
    std::uint64_t encoderID = 0;  // 0 exactly when there is no encoder
    int bitrate = initialBitrate;
    std::optional<CaptureGeometry> started;
    KeepAlive keepAlive;
    Clock::time_point lastKeyRequest{};  // the clock's start: long ago
    // A key frame was asked of the encoder and none has come out since: whatever asks meanwhile
    // gets that one, which comes out after it asked (another would follow it on the road).
    bool keyAwaited = false;
    // A picture came while the encoder was busy with the one before: the capture takes the next
    // as soon as the encoder is free, so the encoder starts on the newest picture there is.
    bool frameOwed = false;
};

// What a viewer of a capture that stopped or never started gets.
inline const CaptureGeometry interruptedGeometry{0, 0, SourceMode::unavailable(wire::CaptureStatus::interrupted), {}};

}  // namespace qm::host::video
