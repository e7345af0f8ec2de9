// The host's one owner of capture and encoder pipelines. Viewers (channels) that watch the same
// source with the same codec and cursor setting share one ScreenSource and one VideoEncoder;
// encoded packets are serialized once and fanned out within each viewer's send budget; each
// viewer on automatic quality is adapted once a second from ping round trips and its backlog.
//
// Threads: every method may be called from any thread and none waits for a capture or an encoder.
// Pipeline changes (attach, clean-up, resync) run one after another on the hub's own serial
// thread; their results come back through callbacks on that thread. Capture and encoder
// callbacks hold the hub and their pipeline weakly and carry the capture's and the encoder's
// ids, so output of a replaced or freed stage goes nowhere. Lock order: hub, then channel (sends
// happen outside the hub lock).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/sharing/video/bitrate_policy.h"
#include "host/sharing/video/screen_source.h"
#include "host/sharing/video/video_channel.h"
#include "kit/media/video_packet.h"

namespace qm::runtime {
class SerialQueue;
}

namespace qm::host::video {

struct CaptureGeometry {
    int width = 0;
    int height = 0;
    SourceMode mode = SourceMode::unavailable(wire::CaptureStatus::interrupted);
    Rect inputBounds;
};

struct VideoHubEnvironment {
    GrabberOpener openGrabber;                          // the screen's capture
    std::function<bool()> screenCaptureAllowed;         // the permission probe; absent: allowed
    std::function<std::uint32_t()> mainDisplay;         // the main display's id
    std::function<Rect()> mainBounds;                   // its bounds (absent: empty)
    std::function<void(std::string_view)> log;          // the host log
    std::function<std::uint64_t()> uptimeNanos;         // absent: the monotonic clock
    int maxCaptureWidth = 3024;
    int framesPerSecond = 60;
    // The windows every display capture leaves out (the screen cover's and the private ones);
    // absent: none. The hub only reads it; the grabbers read it for every frame.
    std::shared_ptr<const platform_capture::WindowExclusion> exclusion;
    // Which of these window numbers exist on the screen's server now; absent: all of them.
    std::function<std::optional<std::set<std::uint32_t>>(const std::set<std::uint32_t>&)> existingWindows;
};

class VideoHub : public std::enable_shared_from_this<VideoHub> {
public:
    using Channel = std::shared_ptr<VideoChannel>;
    using KeepAlive = std::shared_ptr<void>;
    using Codec = media::VideoPacket::Codec;

    static std::shared_ptr<VideoHub> make(VideoHubEnvironment environment);
    ~VideoHub();
    VideoHub(const VideoHub&) = delete;
    VideoHub& operator=(const VideoHub&) = delete;

    // Called with every channel that watched a capture the screen took away.
    void setOnCaptureInterrupted(std::function<void(const Channel&)> callback);

    // The channel becomes a viewer of the main display, cursor shown, on automatic quality; a
    // viewer without video starts paused. Replaces an earlier record of the channel.
    void addViewer(const Channel& channel, bool video, Codec codec);
    // Starts or joins the pipeline of the channel's key for `source`; `done` gets the geometry on
    // the hub's thread. `keepAlive` is held as long as that pipeline lives.
    void attach(const Channel& channel, const wire::StreamSource& source, KeepAlive keepAlive,
                std::function<void(CaptureGeometry)> done);
    void removeViewer(const Channel& channel);
    void setVideoPaused(bool paused, const Channel& channel);
    // The source (and keep-alive object) to attach the channel to again after a change of its
    // cursor setting; nothing when the setting was already so or the channel has no viewer.
    std::optional<std::pair<wire::StreamSource, KeepAlive>> setCursorVisible(const Channel& channel, bool visible);
    // Datagram mode for the channel. Turning it on is refused (false, nothing changes) when the
    // channel's transport does not encrypt underneath; the video then stays in sealed records.
    bool setDatagrams(bool on, const Channel& channel);
    void setQuality(const Channel& channel, wire::StreamQuality quality);
    void recordPong(const Channel& channel, std::uint64_t value);
    void recordPong(const Channel& channel, std::uint64_t value, std::uint64_t now);
    // Key frame (and a replay of the still screen) for the channel's pipeline / every pipeline.
    void requestKeyframe(const Channel& channel);
    void requestKeyframes();
    // The viewer itself asked for a key frame. A datagram viewer asks when a picture did not
    // arrive and it can show nothing more until a key frame: that counts as loss at the next
    // adaptation tick, and the pictures before the key frame are not sent to it. Then as
    // requestKeyframe(channel), unless the key frame last sent to it is still on its way.
    void keyframeAsked(const Channel& channel);
    bool isStreaming(const Channel& channel);

    // Makes every running display capture leave out the exclusion's windows, as one link of the
    // hub's chain; `done` gets (on the hub's thread) the private windows now confirmed left out,
    // or nothing on failure: a capture that cannot leave windows out (it is then held, sending no
    // picture, until an update succeeds), or, unless `force`, a private window that a viewer
    // watches as its own source.
    using FilterResult = std::optional<std::set<std::uint32_t>>;
    void updateContentFilters(bool force, std::function<void(FilterResult)> done);

    // The once-a-second quality step: adapts the automatic viewers, sends their pings after the
    // hub lock is released, and applies the bitrates.
    void qualityTick();
    void qualityTick(std::uint64_t now);
    // Every pipeline's encoder runs at the lowest target of its active viewers.
    void applyBitrates();

    // Returns once every pipeline change queued before the call has finished (tests, shutdown).
    void drain();
    // Stops every pipeline and waits for the capture threads; the hub takes no more work.
    void shutdown();

    // For tests and the log: the viewer's target, the number of pipelines and encoders, and how
    // many encoders the hub has made so far.
    std::optional<int> targetBitrate(const Channel& channel);
    std::optional<int> pipelineBitrate(const Channel& channel);
    std::size_t pipelineCount();
    std::size_t encoderCount();
    std::size_t encodersMade();

    struct Pipeline;
    struct Viewer;
    struct Key;

private:
    explicit VideoHub(VideoHubEnvironment environment);

    void enqueue(std::function<void()> operation);
    void log(const std::string& line) const;
    std::uint64_t now() const;

    // The serial operations and what they call; hub thread only.
    CaptureGeometry attachBody(const Channel& channel, const wire::StreamSource& source, KeepAlive keepAlive);
    CaptureGeometry createPipeline(const Key& key, KeepAlive keepAlive);
    CaptureGeometry beginCapture(const std::shared_ptr<Pipeline>& pipeline);
    bool syncEncoder(const std::shared_ptr<Pipeline>& pipeline);
    void suspendEncoder(const std::shared_ptr<Pipeline>& pipeline);
    void stopUnwatched();
    void reconcile();
    void resync(const Key& key);
    FilterResult contentFiltersBody(bool force);
    // A display capture that cannot leave the excluded windows out sends nothing while any are.
    void holdIfExposing(ScreenSource& capture, const wire::StreamSource& source) const;

    // Under the lock.
    bool hasActiveViewerLocked(const Key& key) const;
    std::shared_ptr<Pipeline> pipelineLocked(const VideoChannel* channel) const;

    void requestKeyframe(const std::shared_ptr<Pipeline>& pipeline);
    void handleFrame(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t captureID,
                     std::shared_ptr<const media::PixelBuffer> frame, media::MediaTime time);
    // The encoder's thread, when a frame is done: takes the picture owed to it.
    void encoderFree(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t encoderID);
    void captureInterrupted(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t captureID);
    void sendPacket(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t encoderID, const media::VideoPacket& packet);
    static bool byDatagram(Viewer& viewer, const media::VideoPacket& packet);
    static void followKeyOnItsWay(Viewer& viewer, const media::VideoPacket& packet, std::size_t undelivered);
    static void checkKeyOnItsWay(Viewer& viewer, std::size_t undelivered, bool atTick);

    VideoHubEnvironment env_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Viewer>> viewers_;  // in the order they were added
    std::vector<std::shared_ptr<Pipeline>> pipelines_;  // in the order they were created
    std::function<void(const Channel&)> onCaptureInterrupted_;
    std::uint64_t nextID_ = 1;
    std::size_t encodersMade_ = 0;
    bool closed_ = false;
    std::unique_ptr<runtime::SerialQueue> chain_;
};

}  // namespace qm::host::video
