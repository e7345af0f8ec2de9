// Where the viewer's video samples go: a renderer that decodes them on its own worker thread and
// hands each finished picture to a frame handler. The viewer (main executor) asks it the three
// questions a display layer answers (ready for more, failed, needs a flush), flushes it keeping
// or removing the picture, and enqueues samples. Methods: any thread; the frame handler runs on
// the worker thread and is never called under the renderer's lock.
#pragma once

#include "kit/media/pixel_buffer.h"
#include "kit/media/video_depacketizer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::media {
class VideoDecoder;
}

namespace qm::host::viewer {

class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual bool isReadyForMoreMediaData() const = 0;
    virtual bool hasFailed() const = 0;
    virtual bool requiresFlushToResumeDecoding() const = 0;
    // Drops what waits to be decoded and starts decoding afresh; with `removingImage` the shown
    // picture goes too.
    virtual void flush(bool removingImage) = 0;
    virtual void enqueue(media::VideoSample sample) = 0;
};

class DecodingRenderer final : public VideoRenderer {
public:
    // A picture to show, or null when the shown picture is removed.
    using FrameHandler = std::function<void(std::shared_ptr<const media::PixelBuffer>)>;
    static constexpr std::size_t defaultBound = 8;

    explicit DecodingRenderer(FrameHandler onFrame, std::size_t bound = defaultBound);
    ~DecodingRenderer() override;
    DecodingRenderer(const DecodingRenderer&) = delete;
    DecodingRenderer& operator=(const DecodingRenderer&) = delete;

    bool isReadyForMoreMediaData() const override;
    bool hasFailed() const override;
    bool requiresFlushToResumeDecoding() const override;
    void flush(bool removingImage) override;
    void enqueue(media::VideoSample sample) override;

    // Blocks until every enqueued sample has been decoded (for tests and benchmarks).
    void drain();
    std::uint64_t framesShown() const;

private:
    void run();
    std::shared_ptr<const media::PixelBuffer> handedOn(media::PixelBuffer picture);

    const FrameHandler onFrame_;
    const std::size_t bound_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<media::VideoSample> queue_;
    bool busy_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    // Renewed by every flush: a picture decoded from an older sample is not shown.
    std::uint64_t epoch_ = 0;
    bool resetDecoder_ = false;
    std::uint64_t shown_ = 0;
    // Pictures handed on and let go of since (by the canvas, on its thread), for the decoder to
    // write the next ones into.
    struct Returned {
        std::mutex lock;
        std::vector<media::PixelBuffer> pictures;
    };
    const std::shared_ptr<Returned> returned_ = std::make_shared<Returned>();
    std::thread worker_;
};

}  // namespace qm::host::viewer
