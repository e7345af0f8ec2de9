// The video hub: its making and ending, its serial chain, its viewers and their settings, and the
// once-a-second bitrate adaptation; the pipelines and the capture privacy are beside it.
#include "host/sharing/video/video_hub.h"

#include <algorithm>
#include <thread>

#include "host/sharing/video/video_hub_parts.h"
#include "kit/runtime/serial_queue.h"

namespace qm::host::video {


// The hub has to be owned by a shared_ptr from the start, because enqueue and the queued
// operations rely on weak_from_this.
std::shared_ptr<VideoHub> VideoHub::make(VideoHubEnvironment environment) {
    return std::shared_ptr<VideoHub>(new VideoHub(std::move(environment)));
}

VideoHub::VideoHub(VideoHubEnvironment environment)
    : env_(std::move(environment)),
      chain_(std::make_unique<runtime::SerialQueue>("quillmere.video")) {}

VideoHub::~VideoHub() {
    // The last reference may go on a capture, encoder or hub thread: nothing here may wait for
    // one of those. What is left stops on a thread of its own.
    std::vector<std::shared_ptr<Pipeline>> left;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        left.swap(pipelines_);
    }
    // The detached thread owns the pipelines and the chain by value and touches nothing of the
    // hub, which is gone by the time it works. The chain goes last, after every capture and
    // encoder has stopped.
    std::thread([left = std::move(left), chain = std::move(chain_)]() mutable {
        for (auto& p : left) {
            if (p->capture) p->capture->stopAndWait();
            if (p->encoder) p->encoder->shutdown();
        }
        chain.reset();
    }).detach();
}

void VideoHub::setOnCaptureInterrupted(std::function<void(const Channel&)> callback) {
    std::lock_guard lock(lock_);
    onCaptureInterrupted_ = std::move(callback);
}

void VideoHub::log(const std::string& line) const {
    if (env_.log) env_.log(line);
}

// A monotonic clock, so that setting the system time cannot disturb the ping times. 2 s and 5 ns
// become 2000000005.
std::uint64_t VideoHub::now() const {
    if (env_.uptimeNanos) return env_.uptimeNanos();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// Puts an operation on the serial chain, where operations run one after another. The closed state
// is checked twice, when posting and when the turn comes, so work queued before a shutdown is
// skipped after it.
void VideoHub::enqueue(std::function<void()> operation) {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    std::lock_guard lock(lock_);
    if (closed_ || !chain_) return;
    chain_->post([weak, operation = std::move(operation)] {
        // This strong reference keeps the hub alive while the operation runs. It may also be the
        // last one, in which case the destructor runs on the chain's own thread.
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (self->closed_) return;
        }
        operation();
    });
}

void VideoHub::drain() {
    runtime::SerialQueue* chain = nullptr;
    {
        std::lock_guard lock(lock_);
        chain = chain_.get();
    }
    // Waiting for the chain from one of its own operations would never end, so there the call
    // returns at once. The lock is released first because queued operations need it.
    if (chain && !chain->isCurrent()) chain->drain();
}

void VideoHub::shutdown() {
    // Operations already queued finish before the hub closes. Those that slip in between here and
    // the closing find closed_ set and do nothing.
    drain();
    std::vector<std::shared_ptr<Pipeline>> left;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        left.swap(pipelines_);
        viewers_.clear();
    }
    // Pointers and ids change together under the lock, so whoever compares an id taken earlier no
    // longer finds it current. Stopping happens outside the lock, so a thread that is being waited
    // for can still take it.
    for (auto& p : left) {
        std::shared_ptr<ScreenSource> capture;
        std::shared_ptr<media::VideoEncoder> encoder;
        {
            std::lock_guard lock(lock_);
            capture = std::move(p->capture);
            encoder = std::move(p->encoder);
            p->encoderID = 0;
            p->captureID = ++nextID_;
        }
        if (capture) capture->stopAndWait();
        if (encoder) encoder->shutdown();
    }
}

// --- viewers -------------------------------------------------------------------------------

void VideoHub::addViewer(const Channel& channel, bool video, Codec codec) {
    auto viewer = std::make_unique<Viewer>();
    viewer->channel = channel;
    // The environment is asked before the lock is taken. Adding a viewer only records it with the
    // main display as its source; no capture starts here.
    viewer->source = wire::StreamSource::display(env_.mainDisplay ? env_.mainDisplay() : 0);
    viewer->codec = codec;
    viewer->paused = !video;
    std::lock_guard lock(lock_);
    // A channel has one viewer: adding it again replaces the old entry, and its quality, cursor
    // and datagram settings start over.
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
    if (it != viewers_.end()) *it = std::move(viewer);
    else viewers_.push_back(std::move(viewer));
}

// Attaching runs on the chain, and `done` is called there with the geometry. On a closed hub it is
// called at once on the caller's thread with interruptedGeometry, so a callback must cope with
// either thread.
void VideoHub::attach(const Channel& channel, const wire::StreamSource& source, KeepAlive keepAlive,
                      std::function<void(CaptureGeometry)> done) {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    bool queued = false;
    {
        std::lock_guard lock(lock_);
        queued = !closed_ && chain_;
    }
    if (!queued) {
        if (done) done(interruptedGeometry);
        return;
    }
    enqueue([weak, channel, source, keepAlive = std::move(keepAlive), done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Runs without lock_, in turn with the other operations of the chain.
        auto geometry = self->attachBody(channel, source, std::move(keepAlive));
        if (done) done(geometry);
    });
}

void VideoHub::removeViewer(const Channel& channel) {
    {
        std::lock_guard lock(lock_);
        // The viewer disappears at once, so it no longer counts when the chain gets to stopping
        // what nobody watches.
        std::erase_if(viewers_, [&](auto& v) { return v->channel == channel; });
    }
    std::weak_ptr<VideoHub> weak = weak_from_this();
    enqueue([weak] {
        if (auto self = weak.lock()) {
            self->stopUnwatched();
            self->reconcile();
        }
    });
}

// Viewers with the same key share a pipeline, so pausing one matters to it only when that changes
// whether anyone is active. With two active viewers, pausing the first queues nothing and pausing
// the second queues a resync. Resuming the first of them queues one again.
void VideoHub::setVideoPaused(bool paused, const Channel& channel) {
    std::optional<Key> changed;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
        if (it == viewers_.end() || (*it)->paused == paused) return;
        Key key = (*it)->key();
        // Taken before the flag changes, to be compared with the state after it.
        bool before = hasActiveViewerLocked(key);
        (*it)->paused = paused;
        if (!paused) {
            (*it)->waitingForKey = true;
            // Its transport carried no video meanwhile: the key frame it resumes with starts anew.
            (*it)->keyOnItsWay = false;
            (*it)->nextKeyIsFirst = true;
        }
        if (before != hasActiveViewerLocked(key)) changed = key;
    }
    if (changed) {
        std::weak_ptr<VideoHub> weak = weak_from_this();
        enqueue([weak, key = *changed] {
            if (auto self = weak.lock()) self->resync(key);
        });
    }
    // Asked for even when the pipeline kept running for others, because the resumed viewer now
    // waits for a key frame.
    if (!paused) requestKeyframe(channel);
}

// Stores the setting but attaches nothing: it returns the source and keep-alive for the caller to
// attach again. An unknown channel or an unchanged setting gives nothing.
std::optional<std::pair<wire::StreamSource, VideoHub::KeepAlive>> VideoHub::setCursorVisible(const Channel& channel,
                                                                                           bool visible) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
    if (it == viewers_.end() || (*it)->showsCursor == visible) return std::nullopt;
    KeepAlive keepAlive;
    // Looked up before the setting changes, while the viewer's key still is the one its present
    // pipeline was found by.
    if (auto p = pipelineLocked(channel.get())) keepAlive = p->keepAlive;
    (*it)->showsCursor = visible;
    return std::make_pair((*it)->source, keepAlive);
}

bool VideoHub::setDatagrams(bool on, const Channel& channel) {
    // Only turning datagrams on can be refused; turning them off is accepted on every channel.
    if (on && !channel->supportsDatagrams()) return false;
    {
        std::lock_guard lock(lock_);
        // Changing the road makes the viewer wait for a new key frame, whichever way it changed,
        // and the request below asks for that frame.
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
        if (it != viewers_.end()) {
            (*it)->datagrams = on;
            (*it)->waitingForKey = true;
            (*it)->followingKeyOnStream = false;
        }
    }
    requestKeyframe(channel);
    return true;
}

// Sets the viewer's target only; the encoder gets it when applyBitrates next runs. For any quality
// but automatic, qualityTick leaves the target alone, so it stays at this value.
void VideoHub::setQuality(const Channel& channel, wire::StreamQuality quality) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) {
            v->quality = quality;
            v->adaptation.targetBitrate = qualityBitrate(quality);
        }
}

void VideoHub::recordPong(const Channel& channel, std::uint64_t value) { recordPong(channel, value, now()); }

// The value is the time qualityTick sent as its ping, and nowNanos must come from the same clock.
// A ping of 1000000000 returned at 1040000000 took 40 ms.
void VideoHub::recordPong(const Channel& channel, std::uint64_t value, std::uint64_t nowNanos) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) v->adaptation.pong(value, nowNanos);
}

void VideoHub::requestKeyframe(const Channel& channel) {
    std::shared_ptr<Pipeline> pipeline;
    {
        std::lock_guard lock(lock_);
        // Only the lookup needs the lock; the overload called below takes it again itself.
        pipeline = pipelineLocked(channel.get());
    }
    if (pipeline) requestKeyframe(pipeline);
}

void VideoHub::keyframeAsked(const Channel& channel) {
    {
        std::lock_guard lock(lock_);
        for (auto& v : viewers_) {
            if (v->channel != channel) continue;
            if (!v->datagrams) {
                // A phone asks as its decoder starts, while the key frame that starts its stream
                // is on its way: its request comes on the stream that carries its video, behind
                // its acknowledgement of what it had then, so a first key frame the transport still
                // holds unacknowledged had not wholly reached it when it asked and answers the
                // request. Another would double what the road must carry in the transport's start.
                // (Later, what the transport holds unacknowledged may be other traffic behind a
                // key frame that arrived, so the request is taken.)
                if (v->keyOnItsWay && v->keyIsFirst && !v->waitingForKey && !v->paused) {
                    // The check may find that the key frame has arrived and clear keyOnItsWay.
                    // Only if it is still set does the request end here.
                    checkKeyOnItsWay(*v, v->channel->undeliveredVideoBytes(), false);
                    if (v->keyOnItsWay) return;
                }
                continue;
            }
            // It asks every half second until a key frame is there: one still on its way on the
            // stream answers this request too, and another would only queue behind it.
            if (v->followingKeyOnStream && v->channel->undeliveredVideoBytes() > 0) return;
            // Loss is noted once, at the first request. Repeated ones while the viewer already
            // waits do not report it to the adaptation again.
            if (!v->waitingForKey) {
                v->waitingForKey = true;
                v->adaptation.lossSeen = true;
            }
        }
    }
    requestKeyframe(channel);
}

void VideoHub::requestKeyframes() {
    std::vector<std::shared_ptr<Pipeline>> all;
    {
        std::lock_guard lock(lock_);
        // The list is copied because each request below takes the lock for itself.
        all = pipelines_;
    }
    for (auto& p : all) requestKeyframe(p);
}

void VideoHub::requestKeyframe(const std::shared_ptr<Pipeline>& pipeline) {
    std::shared_ptr<media::VideoEncoder> encoder;
    std::shared_ptr<ScreenSource> capture;
    {
        std::lock_guard lock(lock_);
        // One awaited key frame serves every viewer of the pipeline, so further requests until
        // then add nothing.
        if (pipeline->keyAwaited && pipeline->encoder) return;
        pipeline->lastKeyRequest = Clock::now();
        encoder = pipeline->encoder;
        capture = pipeline->capture;
        // Without an encoder the flag stays false, so a request made now does not hold back one
        // made after an encoder exists.
        pipeline->keyAwaited = encoder != nullptr;
    }
    if (!encoder) return;
    encoder->requestKeyframe();
    // The encoder needs a frame to turn into a key frame, and a still screen may bring none, so
    // the capture is asked to replay.
    if (capture) capture->scheduleReplay(0);
}

bool VideoHub::isStreaming(const Channel& channel) {
    std::lock_guard lock(lock_);
    auto p = pipelineLocked(channel.get());
    return p && p->started && p->started->width > 0 && p->started->height > 0;
}

// The caller holds lock_. A paused viewer does not count, even though it still has the key.
bool VideoHub::hasActiveViewerLocked(const Key& key) const {
    return std::any_of(viewers_.begin(), viewers_.end(), [&](auto& v) { return !v->paused && v->key() == key; });
}

// The caller holds lock_. Goes from channel to viewer to key to pipeline; null when the channel
// has no viewer or no pipeline has its key.
std::shared_ptr<VideoHub::Pipeline> VideoHub::pipelineLocked(const VideoChannel* channel) const {
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel.get() == channel; });
    if (it == viewers_.end()) return nullptr;
    Key key = (*it)->key();
    for (auto& p : pipelines_)
        if (p->key == key) return p;
    return nullptr;
}

// --- bitrates ------------------------------------------------------------------------------

void VideoHub::qualityTick() { qualityTick(now()); }

// Adapts and pings only unpaused viewers with automatic quality. The bitrates are applied for all
// pipelines, which also carries over targets set by setQuality.
void VideoHub::qualityTick(std::uint64_t nowNanos) {
    std::vector<Channel> probed;
    {
        std::lock_guard lock(lock_);
        for (auto& v : viewers_) {
            if (v->quality != wire::StreamQuality::automatic || v->paused) continue;
            if (!v->datagrams && v->keyOnItsWay) checkKeyOnItsWay(*v, v->channel->undeliveredVideoBytes(), true);
            v->adaptation.tick(nowNanos, v->channel->pendingVideoBytes());
            probed.push_back(v->channel);
        }
    }
    // The pings go out after the lock is released, on channels copied under it.
    for (auto& channel : probed) channel->sendPing(nowNanos);
    applyBitrates();
}

// A shared encoder follows its slowest active viewer: targets of 4000000 and 2500000 give 2500000.
// A pipeline with only paused viewers keeps its bitrate.
void VideoHub::applyBitrates() {
    std::vector<std::pair<std::shared_ptr<media::VideoEncoder>, int>> changes;
    {
        std::lock_guard lock(lock_);
        for (auto& p : pipelines_) {
            std::optional<int> lowest;
            for (auto& v : viewers_)
                if (!v->paused && v->key() == p->key)
                    lowest = std::min(lowest.value_or(v->adaptation.targetBitrate), v->adaptation.targetBitrate);
            if (!lowest || *lowest == p->bitrate) continue;
            // Recorded even while there is no encoder, so the pipeline knows the rate without one.
            p->bitrate = *lowest;
            if (p->encoder) changes.emplace_back(p->encoder, *lowest);
        }
    }
    // The encoders are called outside the lock, and the shared pointers keep them alive until
    // then.
    for (auto& [encoder, bitrate] : changes) encoder->setBitrate(bitrate);
}

std::optional<int> VideoHub::targetBitrate(const Channel& channel) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) return v->adaptation.targetBitrate;
    return std::nullopt;
}

// The rate last set on the shared pipeline, which can be below this viewer's own target when
// another viewer's is lower.
std::optional<int> VideoHub::pipelineBitrate(const Channel& channel) {
    std::lock_guard lock(lock_);
    if (auto p = pipelineLocked(channel.get())) return p->bitrate;
    return std::nullopt;
}

std::size_t VideoHub::pipelineCount() {
    std::lock_guard lock(lock_);
    return pipelines_.size();
}

// Can be smaller than pipelineCount, since a pipeline may exist without an encoder.
std::size_t VideoHub::encoderCount() {
    std::lock_guard lock(lock_);
    return std::size_t(std::count_if(pipelines_.begin(), pipelines_.end(), [](auto& p) { return p->encoder != nullptr; }));
}

std::size_t VideoHub::encodersMade() {
    std::lock_guard lock(lock_);
    return encodersMade_;
}

}  // namespace qm::host::video
