// Where the viewer's video samples go: a renderer that decodes them on its own worker thread and
// hands each finished picture to a frame handler. The viewer (main executor) asks it the three
// questions a display layer answers (ready for more, failed, needs a flush), flushes it keeping
// or removing the picture, and enqueues samples. Methods: any thread; the frame handler runs on
// the worker thread (or on the flushing thread, for the removal), one call at a time and in order,
// never under the renderer's lock; it must not call back into the renderer.
//
// Under load every wake-up waits for a processor, so the worker is woken only when it is parked,
// takes every waiting sample at once, and wakes a waiter (drain, waitForRoom) only when what it
// waits for has come.
#pragma once

#include "kit/media/pixel_buffer.h"
#include "kit/media/video_depacketizer.h"

#include <atomic>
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
    // Blocks until at most one sample waits (or the renderer failed), so a feeder that waits for
    // room hands most of a queue over per wake-up while the worker still has one to decode (for
    // tests and benchmarks).
    void waitForRoom();
    std::uint64_t framesShown() const;

private:
    void run();
    void wakeWaiters();
    std::size_t roomAt() const { return bound_ > 1 ? 1 : 0; }
    void handOn(media::PixelBuffer picture, std::uint64_t epoch);

    const FrameHandler onFrame_;
    const std::size_t bound_;
    mutable std::mutex lock_;
    // The worker waits on `work_` (only while `parked_`); drain and waitForRoom on `waiters_`.
    std::condition_variable work_;
    std::condition_variable waiters_;
    std::deque<media::VideoSample> queue_;
    // Samples waiting to be decoded: those queued and those the worker took and has not begun.
    std::size_t pending_ = 0;
    bool busy_ = false;  // decoding one, or handing its picture on
    bool parked_ = false;
    std::size_t drainWaiters_ = 0;
    std::size_t roomWaiters_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    // Renewed by every flush (under the lock): a picture decoded from an older sample is not shown.
    std::atomic<std::uint64_t> epoch_ = 0;
    // Held while the handler runs: a picture from before a flush is never handed on after it.
    std::mutex handing_;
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
