/*
 * Decodes queued samples on one worker thread and hands the newest picture of each result to the
 * frame handler. lock_ guards the queue, the flags and the epoch, and changed_ wakes both the
 * worker and drain. The decoder belongs to the worker alone, so flush only leaves a request to
 * replace it. Released pictures come back through returned_, which has its own lock because they
 * may be let go on another thread.
 */
#include "host/viewer/video_renderer.h"

#include "kit/media/video_decoder.h"
#include "kit/runtime/thread_name.h"

namespace qm::host::viewer {

// A bound of 0 would refuse every sample, so it becomes 1.
DecodingRenderer::DecodingRenderer(FrameHandler onFrame, std::size_t bound)
    : onFrame_(std::move(onFrame)), bound_(bound == 0 ? 1 : bound) {
    worker_ = std::thread([this] { run(); });
}

// Samples still queued are not decoded, but join waits for a decode or handler call in progress.
DecodingRenderer::~DecodingRenderer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
}

bool DecodingRenderer::isReadyForMoreMediaData() const {
    std::lock_guard guard(lock_);
    return !failed_ && queue_.size() < bound_;
}

bool DecodingRenderer::hasFailed() const {
    std::lock_guard guard(lock_);
    return failed_;
}

// A decoder that failed starts again from the next keyframe once flushed; no other state asks
// for a flush on its own.
bool DecodingRenderer::requiresFlushToResumeDecoding() const {
    std::lock_guard guard(lock_);
    return failed_;
}

// Also ends a failed state. The null picture is delivered on the caller's thread, not on the
// worker.
void DecodingRenderer::flush(bool removingImage) {
    {
        std::lock_guard guard(lock_);
        queue_.clear();
        failed_ = false;
        resetDecoder_ = true;
        ++epoch_;
    }
    changed_.notify_all();
    if (removingImage && onFrame_) onFrame_(nullptr);
}

void DecodingRenderer::enqueue(media::VideoSample sample) {
    {
        std::lock_guard guard(lock_);
        // The sample is dropped without a report, so callers ask isReadyForMoreMediaData first.
        if (failed_ || queue_.size() >= bound_) return;
        queue_.push_back(std::move(sample));
    }
    changed_.notify_all();
}

void DecodingRenderer::drain() {
    std::unique_lock guard(lock_);
    // An empty queue is not enough: the last sample may still be decoding. busy_ is cleared only
    // after the handler has returned.
    changed_.wait(guard, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

std::uint64_t DecodingRenderer::framesShown() const {
    std::lock_guard guard(lock_);
    return shown_;
}

// The picture as the handler gets it: once the last holder lets it go, its memory comes back
// for a later picture (unless two are already waiting or the renderer is gone).
std::shared_ptr<const media::PixelBuffer> DecodingRenderer::handedOn(media::PixelBuffer picture) {
    // The weak pointer lets a picture outlive the renderer; its memory is then simply freed.
    return std::shared_ptr<const media::PixelBuffer>(
        new media::PixelBuffer(std::move(picture)), [returned = std::weak_ptr<Returned>(returned_)](const media::PixelBuffer* p) {
            if (auto r = returned.lock()) {
                std::lock_guard guard(r->lock);
                if (r->pictures.size() < 2) r->pictures.push_back(std::move(*const_cast<media::PixelBuffer*>(p)));
            }
            delete p;
        });
}

void DecodingRenderer::run() {
    runtime::setCurrentThreadName("quillmere.viewer.video");
    auto decoder = std::make_unique<media::VideoDecoder>();
    for (;;) {
        media::VideoSample sample;
        std::uint64_t epoch = 0;
        {
            std::unique_lock guard(lock_);
            busy_ = false;
            changed_.notify_all();
            changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            sample = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            epoch = epoch_;
            if (resetDecoder_) {
                resetDecoder_ = false;
                decoder = std::make_unique<media::VideoDecoder>();
            }
        }
        {
            std::lock_guard guard(returned_->lock);
            for (auto& picture : returned_->pictures) decoder->recycle(std::move(picture));
            returned_->pictures.clear();
        }
        // Decoded without the lock, so enqueue and flush need not wait for it.
        auto pictures = decoder->decode(sample);
        std::shared_ptr<const media::PixelBuffer> last;
        {
            std::lock_guard guard(lock_);
            // A sample taken at epoch 4 is dropped if a flush made it 5. Testing this before the
            // failure keeps an old sample's error from marking the flushed renderer as failed.
            if (epoch != epoch_) continue;  // flushed meanwhile
            if (!pictures) {
                failed_ = true;
                queue_.clear();
                continue;
            }
            if (pictures->empty()) continue;
            // Of three pictures, the first two go straight back to the decoder and only the last
            // is shown, counting as one frame.
            for (std::size_t i = 0; i + 1 < pictures->size(); ++i) decoder->recycle(std::move((*pictures)[i]));
            last = handedOn(std::move(pictures->back()));
            ++shown_;
        }
        if (onFrame_) onFrame_(std::move(last));
    }
}

}  // namespace qm::host::viewer
