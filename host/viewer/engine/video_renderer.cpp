#include "host/viewer/engine/video_renderer.h"

#include "kit/media/video_decoder.h"
#include "kit/runtime/thread_name.h"

namespace qm::host::viewer {

DecodingRenderer::DecodingRenderer(FrameHandler onFrame, std::size_t bound)
    : onFrame_(std::move(onFrame)), bound_(bound == 0 ? 1 : bound) {
    worker_ = std::thread([this] { run(); });
}

DecodingRenderer::~DecodingRenderer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    waiters_.notify_all();
    worker_.join();
}

bool DecodingRenderer::isReadyForMoreMediaData() const {
    std::lock_guard guard(lock_);
    return !failed_ && pending_ < bound_;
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

void DecodingRenderer::flush(bool removingImage) {
    {
        std::lock_guard guard(lock_);
        queue_.clear();
        pending_ = 0;
        failed_ = false;
        resetDecoder_ = true;
        ++epoch_;
        wakeWaiters();
    }
    if (removingImage && onFrame_) {
        // After a picture being handed on now, and before any from an older sample (which the
        // worker drops once it sees the new epoch).
        std::lock_guard handing(handing_);
        onFrame_(nullptr);
    }
}

void DecodingRenderer::enqueue(media::VideoSample sample) {
    bool wake = false;
    {
        std::lock_guard guard(lock_);
        if (failed_ || pending_ >= bound_) return;
        queue_.push_back(std::move(sample));
        ++pending_;
        // Only the first sample after the worker parked wakes it: it takes all that came since.
        wake = parked_;
        parked_ = false;
    }
    if (wake) work_.notify_one();
}

void DecodingRenderer::drain() {
    std::unique_lock guard(lock_);
    ++drainWaiters_;
    waiters_.wait(guard, [&] { return (pending_ == 0 && !busy_) || stopping_; });
    --drainWaiters_;
}

void DecodingRenderer::waitForRoom() {
    std::unique_lock guard(lock_);
    ++roomWaiters_;
    waiters_.wait(guard, [&] { return pending_ <= roomAt() || failed_ || stopping_; });
    --roomWaiters_;
}

// Under the lock.
void DecodingRenderer::wakeWaiters() {
    if ((drainWaiters_ && pending_ == 0 && !busy_) || (roomWaiters_ && (pending_ <= roomAt() || failed_)))
        waiters_.notify_all();
}

std::uint64_t DecodingRenderer::framesShown() const {
    std::lock_guard guard(lock_);
    return shown_;
}

// The picture as the handler gets it: once the last holder lets it go, its memory comes back
// for a later picture (unless two are already waiting or the renderer is gone).
void DecodingRenderer::handOn(media::PixelBuffer picture, std::uint64_t epoch) {
    std::lock_guard handing(handing_);
    if (epoch != epoch_.load() || !onFrame_) return;
    onFrame_(std::shared_ptr<const media::PixelBuffer>(
        new media::PixelBuffer(std::move(picture)), [returned = std::weak_ptr<Returned>(returned_)](const media::PixelBuffer* p) {
            if (auto r = returned.lock()) {
                std::lock_guard guard(r->lock);
                if (r->pictures.size() < 2) r->pictures.push_back(std::move(*const_cast<media::PixelBuffer*>(p)));
            }
            delete p;
        }));
}

void DecodingRenderer::run() {
    runtime::setCurrentThreadName("quillmere.viewer.video");
    auto decoder = std::make_unique<media::VideoDecoder>();
    std::deque<media::VideoSample> batch;
    std::unique_lock guard(lock_);
    for (;;) {
        while (!stopping_ && queue_.empty()) {
            parked_ = true;
            work_.wait(guard);
        }
        parked_ = false;
        if (stopping_) return;
        batch.swap(queue_);
        const std::uint64_t epoch = epoch_;
        if (resetDecoder_) {
            resetDecoder_ = false;
            decoder = std::make_unique<media::VideoDecoder>();
        }
        for (auto& sample : batch) {
            if (stopping_) return;
            --pending_;
            busy_ = true;
            wakeWaiters();
            guard.unlock();
            {
                std::lock_guard returned(returned_->lock);
                for (auto& picture : returned_->pictures) decoder->recycle(std::move(picture));
                returned_->pictures.clear();
            }
            auto pictures = decoder->decode(sample);
            if (pictures && !pictures->empty()) {
                for (std::size_t i = 0; i + 1 < pictures->size(); ++i) decoder->recycle(std::move((*pictures)[i]));
                handOn(std::move(pictures->back()), epoch);
            }
            guard.lock();
            busy_ = false;
            if (epoch != epoch_) break;  // flushed meanwhile: the rest of the batch goes too
            if (!pictures) {
                failed_ = true;
                queue_.clear();
                pending_ = 0;
                break;
            }
            if (!pictures->empty()) ++shown_;
        }
        wakeWaiters();
        batch.clear();
    }
}

}  // namespace qm::host::viewer
