#include "host/sharing/video/video_hub.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "kit/media/aac_codec.h"
#include "kit/media/audio_packet.h"
#include "kit/media/video_encoder.h"
#include "kit/runtime/serial_queue.h"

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
    std::size_t keyframeDraining = 0;  // bytes of the last keyframe sent, until the backlog is in budget
    wire::StreamQuality quality = wire::StreamQuality::automatic;
    Adaptation adaptation;
    bool paused = false;
    bool datagrams = false;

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
    bool carriesAudio = false;  // the running capture records the sound
    KeepAlive keepAlive;
    Clock::time_point lastKeyRequest{};  // the clock's start: long ago
    // A picture came while the encoder was busy with the one before: the capture takes the next
    // as soon as the encoder is free, so the encoder starts on the newest picture there is.
    bool frameOwed = false;
};

namespace {

const CaptureGeometry interruptedGeometry{0, 0, SourceMode::unavailable(wire::CaptureStatus::interrupted), {}};

}  // namespace

std::shared_ptr<VideoHub> VideoHub::make(VideoHubEnvironment environment) {
    return std::shared_ptr<VideoHub>(new VideoHub(std::move(environment)));
}

VideoHub::VideoHub(VideoHubEnvironment environment)
    : env_(std::move(environment)),
      aac_(media::AACEncoder::create(soundSampleRate, soundChannels, 128'000, media::AACFormat::lc())),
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

std::uint64_t VideoHub::now() const {
    if (env_.uptimeNanos) return env_.uptimeNanos();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

void VideoHub::enqueue(std::function<void()> operation) {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    std::lock_guard lock(lock_);
    if (closed_ || !chain_) return;
    chain_->post([weak, operation = std::move(operation)] {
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
    if (chain && !chain->isCurrent()) chain->drain();
}

void VideoHub::shutdown() {
    drain();
    std::vector<std::shared_ptr<Pipeline>> left;
    {
        std::lock_guard lock(lock_);
        closed_ = true;
        left.swap(pipelines_);
        viewers_.clear();
    }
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
    viewer->source = wire::StreamSource::display(env_.mainDisplay ? env_.mainDisplay() : 0);
    viewer->codec = codec;
    viewer->paused = !video;
    std::lock_guard lock(lock_);
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
    if (it != viewers_.end()) *it = std::move(viewer);
    else viewers_.push_back(std::move(viewer));
}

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
        auto geometry = self->attachBody(channel, source, std::move(keepAlive));
        if (done) done(geometry);
    });
}

void VideoHub::removeViewer(const Channel& channel) {
    {
        std::lock_guard lock(lock_);
        std::erase_if(viewers_, [&](auto& v) { return v->channel == channel; });
        std::erase(audioListeners_, channel);
    }
    std::weak_ptr<VideoHub> weak = weak_from_this();
    enqueue([weak] {
        if (auto self = weak.lock()) {
            self->stopUnwatched();
            self->reconcile();
        }
    });
}

void VideoHub::setVideoPaused(bool paused, const Channel& channel) {
    std::optional<Key> changed;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
        if (it == viewers_.end() || (*it)->paused == paused) return;
        Key key = (*it)->key();
        bool before = hasActiveViewerLocked(key);
        (*it)->paused = paused;
        if (!paused) (*it)->waitingForKey = true;
        if (before != hasActiveViewerLocked(key)) changed = key;
    }
    if (changed) {
        std::weak_ptr<VideoHub> weak = weak_from_this();
        enqueue([weak, key = *changed] {
            if (auto self = weak.lock()) self->resync(key);
        });
    }
    if (!paused) requestKeyframe(channel);
}

std::optional<std::pair<wire::StreamSource, VideoHub::KeepAlive>> VideoHub::setCursorVisible(const Channel& channel,
                                                                                           bool visible) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
    if (it == viewers_.end() || (*it)->showsCursor == visible) return std::nullopt;
    KeepAlive keepAlive;
    if (auto p = pipelineLocked(channel.get())) keepAlive = p->keepAlive;
    (*it)->showsCursor = visible;
    return std::make_pair((*it)->source, keepAlive);
}

bool VideoHub::setDatagrams(bool on, const Channel& channel) {
    if (on && !channel->supportsDatagrams()) return false;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
        if (it != viewers_.end()) {
            (*it)->datagrams = on;
            (*it)->waitingForKey = true;
        }
    }
    requestKeyframe(channel);
    return true;
}

void VideoHub::setQuality(const Channel& channel, wire::StreamQuality quality) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) {
            v->quality = quality;
            v->adaptation.targetBitrate = qualityBitrate(quality);
        }
}

void VideoHub::recordPong(const Channel& channel, std::uint64_t value) { recordPong(channel, value, now()); }

void VideoHub::recordPong(const Channel& channel, std::uint64_t value, std::uint64_t nowNanos) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) v->adaptation.pong(value, nowNanos);
}

void VideoHub::requestKeyframe(const Channel& channel) {
    std::shared_ptr<Pipeline> pipeline;
    {
        std::lock_guard lock(lock_);
        pipeline = pipelineLocked(channel.get());
    }
    if (pipeline) requestKeyframe(pipeline);
}

void VideoHub::requestKeyframes() {
    std::vector<std::shared_ptr<Pipeline>> all;
    {
        std::lock_guard lock(lock_);
        all = pipelines_;
    }
    for (auto& p : all) requestKeyframe(p);
}

void VideoHub::requestKeyframe(const std::shared_ptr<Pipeline>& pipeline) {
    std::shared_ptr<media::VideoEncoder> encoder;
    std::shared_ptr<ScreenSource> capture;
    {
        std::lock_guard lock(lock_);
        pipeline->lastKeyRequest = Clock::now();
        encoder = pipeline->encoder;
        capture = pipeline->capture;
    }
    if (!encoder) return;
    encoder->requestKeyframe();
    if (capture) capture->scheduleReplay(0);
}

bool VideoHub::isStreaming(const Channel& channel) {
    std::lock_guard lock(lock_);
    auto p = pipelineLocked(channel.get());
    return p && p->started && p->started->width > 0 && p->started->height > 0;
}

// --- sound ---------------------------------------------------------------------------------

bool VideoHub::setAudio(const Channel& channel, bool enabled) {
    std::lock_guard lock(lock_);
    if (std::none_of(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; })) return false;
    const bool before = !audioListeners_.empty();
    const auto found = std::find(audioListeners_.begin(), audioListeners_.end(), channel);
    if (enabled && found == audioListeners_.end()) audioListeners_.push_back(channel);
    if (!enabled && found != audioListeners_.end()) audioListeners_.erase(found);
    return before != !audioListeners_.empty();
}

void VideoHub::reconcileSound() {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    enqueue([weak] {
        if (auto self = weak.lock()) self->reconcile();
    });
}

std::size_t VideoHub::soundCarriers() {
    std::vector<std::shared_ptr<ScreenSource>> captures;
    {
        std::lock_guard lock(lock_);
        for (auto& p : pipelines_)
            if (p->capture) captures.push_back(p->capture);
    }
    return std::size_t(std::count_if(captures.begin(), captures.end(), [](auto& c) { return c->recordsSound(); }));
}

// The oldest pipeline carries the sound while anybody listens.
bool VideoHub::wantsAudioLocked(const Key& key) const {
    return !audioListeners_.empty() && !pipelines_.empty() && pipelines_.front()->key == key;
}

void VideoHub::setCarriesAudio(const std::shared_ptr<Pipeline>& pipeline, bool on) {
    std::shared_ptr<ScreenSource> capture;
    {
        std::lock_guard lock(lock_);
        capture = pipeline->capture;
        pipeline->carriesAudio = on;
    }
    if (!capture) return;
    const auto source = describe(pipeline->key.source);
    if (!on) {
        capture->stopSound();
        log("sound no longer recorded with " + source);
    } else if (auto error = capture->startSound(env_.openSound)) {
        log("sound couldn't be recorded with " + source + ": " + *error);
    } else {
        log("sound recorded with " + source);
    }
}

void VideoHub::handleAudio(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t captureID, media::PcmBuffer buffer,
                           media::MediaTime time) {
    {
        std::lock_guard lock(lock_);
        if (pipeline->captureID != captureID || !pipeline->carriesAudio) return;
    }
    if (!aac_) return;
    const std::int64_t micros = time.toMicros();
    const std::uint64_t pts = micros < 0 ? 0 : std::uint64_t(micros);
    std::vector<media::Bytes> packets;
    {
        std::lock_guard lock(aacLock_);
        packets = aac_->encode(buffer);
    }
    if (packets.empty()) return;
    std::vector<Channel> listeners;
    {
        std::lock_guard lock(lock_);
        for (auto& v : viewers_)
            if (std::find(audioListeners_.begin(), audioListeners_.end(), v->channel) != audioListeners_.end())
                listeners.push_back(v->channel);
    }
    for (const auto& packet : packets) {
        const auto payload = media::AudioPacket::encode(pts, packet);
        for (auto& channel : listeners) channel->sendAudio(payload);
    }
}

bool VideoHub::hasActiveViewerLocked(const Key& key) const {
    return std::any_of(viewers_.begin(), viewers_.end(), [&](auto& v) { return !v->paused && v->key() == key; });
}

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

void VideoHub::qualityTick(std::uint64_t nowNanos) {
    std::vector<Channel> probed;
    {
        std::lock_guard lock(lock_);
        for (auto& v : viewers_) {
            if (v->quality != wire::StreamQuality::automatic || v->paused) continue;
            v->adaptation.tick(nowNanos, v->channel->pendingVideoBytes());
            probed.push_back(v->channel);
        }
    }
    for (auto& channel : probed) channel->sendPing(nowNanos);
    applyBitrates();
}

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
            p->bitrate = *lowest;
            if (p->encoder) changes.emplace_back(p->encoder, *lowest);
        }
    }
    for (auto& [encoder, bitrate] : changes) encoder->setBitrate(bitrate);
}

std::optional<int> VideoHub::targetBitrate(const Channel& channel) {
    std::lock_guard lock(lock_);
    for (auto& v : viewers_)
        if (v->channel == channel) return v->adaptation.targetBitrate;
    return std::nullopt;
}

std::optional<int> VideoHub::pipelineBitrate(const Channel& channel) {
    std::lock_guard lock(lock_);
    if (auto p = pipelineLocked(channel.get())) return p->bitrate;
    return std::nullopt;
}

std::size_t VideoHub::pipelineCount() {
    std::lock_guard lock(lock_);
    return pipelines_.size();
}

std::size_t VideoHub::encoderCount() {
    std::lock_guard lock(lock_);
    return std::size_t(std::count_if(pipelines_.begin(), pipelines_.end(), [](auto& p) { return p->encoder != nullptr; }));
}

std::size_t VideoHub::encodersMade() {
    std::lock_guard lock(lock_);
    return encodersMade_;
}

// --- pipelines (hub thread) ------------------------------------------------------------------

CaptureGeometry VideoHub::attachBody(const Channel& channel, const wire::StreamSource& source, KeepAlive keepAlive) {
    std::shared_ptr<Pipeline> pipeline;
    Key key;
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->channel == channel; });
        if (it == viewers_.end()) return interruptedGeometry;
        key = {source, (*it)->codec, (*it)->showsCursor};
        (*it)->source = source;
        (*it)->waitingForKey = true;
        for (auto& p : pipelines_)
            if (p->key == key) pipeline = p;
        if (pipeline && keepAlive) pipeline->keepAlive = keepAlive;
    }
    CaptureGeometry geometry;
    if (!pipeline) {
        geometry = createPipeline(key, std::move(keepAlive));
    } else {
        std::optional<CaptureGeometry> started;
        {
            std::lock_guard lock(lock_);
            started = pipeline->started;
        }
        if (!started || started->width < 1) {
            geometry = beginCapture(pipeline);
        } else {
            requestKeyframe(pipeline);
            geometry = *started;
        }
    }
    stopUnwatched();
    reconcile();
    return geometry;
}

CaptureGeometry VideoHub::createPipeline(const Key& key, KeepAlive keepAlive) {
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->key = key;
    {
        std::lock_guard lock(lock_);
        pipeline->captureID = ++nextID_;
        pipeline->keepAlive = std::move(keepAlive);
        std::erase_if(pipelines_, [&](auto& p) { return p->key == key; });
        pipelines_.push_back(pipeline);
    }
    return beginCapture(pipeline);
}

CaptureGeometry VideoHub::beginCapture(const std::shared_ptr<Pipeline>& pipeline) {
    std::shared_ptr<ScreenSource> oldCapture;
    std::shared_ptr<media::VideoEncoder> oldEncoder;
    std::uint64_t captureID = 0;
    {
        std::lock_guard lock(lock_);
        oldCapture = std::move(pipeline->capture);
        oldEncoder = std::move(pipeline->encoder);
        pipeline->encoderID = 0;
        captureID = pipeline->captureID = ++nextID_;
    }
    if (oldCapture) oldCapture->stopAndWait();
    if (oldEncoder) oldEncoder->shutdown();

    std::weak_ptr<VideoHub> weakHub = weak_from_this();
    std::weak_ptr<Pipeline> weakPipeline = pipeline;
    auto capture = std::make_shared<ScreenSource>(
        env_.openGrabber,
        [weakHub, weakPipeline, captureID](std::shared_ptr<const media::PixelBuffer> frame, media::MediaTime time) {
            auto hub = weakHub.lock();
            auto p = weakPipeline.lock();
            if (hub && p) hub->handleFrame(p, captureID, std::move(frame), time);
        },
        env_.mainBounds ? env_.mainBounds() : Rect{});
    capture->onInterruption = [weakHub, weakPipeline, captureID] {
        auto hub = weakHub.lock();
        auto p = weakPipeline.lock();
        if (hub && p) hub->captureInterrupted(p, captureID);
    };
    capture->onAudio = [weakHub, weakPipeline, captureID](media::PcmBuffer buffer, media::MediaTime time) {
        auto hub = weakHub.lock();
        auto p = weakPipeline.lock();
        if (hub && p) hub->handleAudio(p, captureID, std::move(buffer), time);
    };

    const Key key = pipeline->key;
    CaptureGeometry geometry;
    if (env_.screenCaptureAllowed && !env_.screenCaptureAllowed()) {
        capture->setMode(SourceMode::unavailable(wire::CaptureStatus::permissionRequired));
        geometry = {0, 0, capture->mode(), capture->inputBounds()};
    } else {
        auto result = capture->start(key.source, true, key.showsCursor, env_.framesPerSecond, env_.maxCaptureWidth);
        if (auto* size = std::get_if<ScreenSource::Size>(&result)) {
            holdIfExposing(*capture, key.source);
            capture->setDeliversVideo(true);
            geometry = {size->width, size->height, SourceMode::screen(), capture->inputBounds()};
        } else {
            const auto& error = std::get<ScreenSource::StartError>(result);
            if (error.missingSource) {
                capture->setMode(SourceMode::unavailable(wire::CaptureStatus::sourceUnavailable));
            } else {
                capture->setMode(SourceMode::unavailable(wire::CaptureStatus::interrupted));
                log("screen capture couldn't start: " + error.description);
            }
            geometry = {0, 0, capture->mode(), {}};
        }
    }
    {
        std::lock_guard lock(lock_);
        pipeline->capture = capture;
        pipeline->started = geometry;
        pipeline->carriesAudio = false;
    }
    bool sound = false;
    {
        std::lock_guard lock(lock_);
        sound = geometry.width > 0 && wantsAudioLocked(key);
    }
    if (sound) setCarriesAudio(pipeline, true);
    log("capture " + describe(key.source) + ": " + std::to_string(geometry.width) + "x" +
        std::to_string(geometry.height) + " (" + describe(geometry.mode) + "), cursor " +
        (key.showsCursor ? "visible" : "hidden"));
    syncEncoder(pipeline);
    applyBitrates();
    return geometry;
}

bool VideoHub::syncEncoder(const std::shared_ptr<Pipeline>& pipeline) {
    std::shared_ptr<ScreenSource> capture;
    std::optional<CaptureGeometry> started;
    Key key;
    int bitrate = 0;
    bool active = false, hasEncoder = false;
    {
        std::lock_guard lock(lock_);
        capture = pipeline->capture;
        started = pipeline->started;
        key = pipeline->key;
        bitrate = pipeline->bitrate;
        active = hasActiveViewerLocked(key);
        hasEncoder = pipeline->encoder != nullptr;
    }
    if (!capture || !started || started->width < 1 || started->height < 1) return true;
    if (active && hasEncoder) return true;
    if (!active) {
        suspendEncoder(pipeline);
        if (!capture->setDeliversVideo(false)) log("couldn't pause screen output for " + describe(key.source) + ": the capture has stopped");
        return true;
    }
    std::uint64_t encoderID = 0;
    {
        std::lock_guard lock(lock_);
        encoderID = ++nextID_;
    }
    std::weak_ptr<VideoHub> weakHub = weak_from_this();
    std::weak_ptr<Pipeline> weakPipeline = pipeline;
    // One frame in flight: a picture never waits behind another for a busy encoder (it would age
    // by up to a frame interval there); the next is grabbed when the encoder is free.
    auto made = media::VideoEncoder::create(started->width, started->height, env_.framesPerSecond, bitrate, 1,
                                            key.codec, [weakHub, weakPipeline, encoderID](media::VideoPacket packet) {
                                                auto hub = weakHub.lock();
                                                auto p = weakPipeline.lock();
                                                if (hub && p) hub->sendPacket(p, encoderID, packet);
                                            });
    if (!made) {
        suspendEncoder(pipeline);
        log("couldn't update video for " + describe(key.source) + ": the encoder could not be made (" +
            std::to_string(made.error().status) + ")");
        return false;
    }
    std::shared_ptr<media::VideoEncoder> encoder(std::move(*made).release());
    encoder->setSlotFreedHandler([weakHub, weakPipeline, encoderID] {
        auto hub = weakHub.lock();
        auto p = weakPipeline.lock();
        if (hub && p) hub->encoderFree(p, encoderID);
    });
    int current = 0;
    {
        std::lock_guard lock(lock_);
        pipeline->encoder = encoder;
        pipeline->encoderID = encoderID;
        ++encodersMade_;
        for (auto& v : viewers_)
            if (v->key() == key) v->waitingForKey = true;
        current = pipeline->bitrate;
    }
    if (current != bitrate) encoder->setBitrate(current);
    requestKeyframe(pipeline);
    if (!capture->setDeliversVideo(true)) {
        suspendEncoder(pipeline);
        log("couldn't update video for " + describe(key.source) + ": the capture has stopped");
        return false;
    }
    log("video encoder active for " + describe(key.source));
    return true;
}

void VideoHub::suspendEncoder(const std::shared_ptr<Pipeline>& pipeline) {
    std::shared_ptr<media::VideoEncoder> encoder;
    wire::StreamSource source;
    {
        std::lock_guard lock(lock_);
        encoder = std::move(pipeline->encoder);
        pipeline->encoderID = 0;
        source = pipeline->key.source;
    }
    if (!encoder) return;
    encoder->shutdown();
    log("video encoder suspended for " + describe(source));
}

void VideoHub::stopUnwatched() {
    std::vector<std::shared_ptr<Pipeline>> unwatched;
    {
        std::lock_guard lock(lock_);
        for (auto& p : pipelines_) {
            bool watched = std::any_of(viewers_.begin(), viewers_.end(), [&](auto& v) { return v->key() == p->key; });
            if (!watched) unwatched.push_back(p);
        }
        std::erase_if(pipelines_, [&](auto& p) {
            return std::find(unwatched.begin(), unwatched.end(), p) != unwatched.end();
        });
    }
    for (auto& p : unwatched) {
        std::shared_ptr<ScreenSource> capture;
        std::shared_ptr<media::VideoEncoder> encoder;
        KeepAlive keepAlive;
        {
            std::lock_guard lock(lock_);
            capture = std::move(p->capture);
            encoder = std::move(p->encoder);
            keepAlive = std::move(p->keepAlive);
            p->encoderID = 0;
            p->captureID = ++nextID_;
        }
        if (capture) capture->stopAndWait();
        if (encoder) encoder->shutdown();
        log("capture " + describe(p->key.source) + " stopped (nobody watching)");
        // Another pipeline may hold it too (a viewer that changed its cursor setting moved it along).
        if (keepAlive && keepAlive.use_count() == 1) log("virtual display removed");
        keepAlive.reset();
    }
}

void VideoHub::reconcile() {
    bool needsCarrier = false;
    {
        std::lock_guard lock(lock_);
        needsCarrier = pipelines_.empty() && !audioListeners_.empty() && !closed_;
    }
    // Something to record the sound with: the main display, for nobody's video yet.
    if (needsCarrier)
        createPipeline({wire::StreamSource::display(env_.mainDisplay ? env_.mainDisplay() : 0), Codec::hevc, true}, nullptr);

    std::vector<std::shared_ptr<Pipeline>> all, loud, quiet;
    {
        std::lock_guard lock(lock_);
        all = pipelines_;
        for (auto& p : pipelines_) {
            const bool running = p->capture && p->started && p->started->width > 0;
            const bool wanted = wantsAudioLocked(p->key);
            if (!running || p->carriesAudio == wanted) continue;
            (wanted ? loud : quiet).push_back(p);
        }
    }
    // The sound moves on the running captures (it is recorded beside the picture, not in it):
    // the old carrier stops before the new one starts, so one capture feeds the encoder at a time.
    for (auto& p : quiet) setCarriesAudio(p, false);
    for (auto& p : loud) setCarriesAudio(p, true);
    for (auto& p : all) syncEncoder(p);
}

void VideoHub::resync(const Key& key) {
    std::shared_ptr<Pipeline> pipeline;
    {
        std::lock_guard lock(lock_);
        for (auto& p : pipelines_)
            if (p->key == key) pipeline = p;
    }
    if (pipeline && !syncEncoder(pipeline)) beginCapture(pipeline);
}

// --- capture and encoder callbacks -----------------------------------------------------------

void VideoHub::handleFrame(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t captureID,
                           std::shared_ptr<const media::PixelBuffer> frame, media::MediaTime time) {
    std::shared_ptr<media::VideoEncoder> encoder;
    {
        std::lock_guard lock(lock_);
        if (pipeline->captureID != captureID || !hasActiveViewerLocked(pipeline->key) || !pipeline->encoder) return;
        encoder = pipeline->encoder;
        // Owed before the encoder is asked: a place freed while it refuses still finds it owed,
        // and the picture (the last change, perhaps, on a screen that then stands still) is
        // taken again as soon as the encoder can have it.
        pipeline->frameOwed = true;
    }
    auto taken = encoder->encode(std::move(frame), time);
    if (taken && !*taken) return;
    // Taken, or an encode error (dropped with its frame): nothing is owed.
    std::lock_guard lock(lock_);
    if (pipeline->encoder == encoder) pipeline->frameOwed = false;
}

void VideoHub::encoderFree(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t encoderID) {
    std::shared_ptr<ScreenSource> capture;
    {
        std::lock_guard lock(lock_);
        if (pipeline->encoderID != encoderID || !pipeline->frameOwed) return;
        pipeline->frameOwed = false;
        capture = pipeline->capture;
    }
    if (capture) capture->grabNow();
}

void VideoHub::captureInterrupted(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t captureID) {
    std::vector<Channel> channels;
    std::function<void(const Channel&)> callback;
    {
        std::lock_guard lock(lock_);
        bool current = std::find(pipelines_.begin(), pipelines_.end(), pipeline) != pipelines_.end();
        if (!current || pipeline->captureID != captureID) return;
        pipeline->started = interruptedGeometry;
        for (auto& v : viewers_)
            if (v->key() == pipeline->key) channels.push_back(v->channel);
        callback = onCaptureInterrupted_;
    }
    log("capture " + describe(pipeline->key.source) + " interrupted");
    for (auto& channel : channels) {
        channel->sendCaptureStatus(wire::CaptureStatus::interrupted);
        if (callback) callback(channel);
    }
}

void VideoHub::sendPacket(const std::shared_ptr<Pipeline>& pipeline, std::uint64_t encoderID,
                          const media::VideoPacket& packet) {
    std::vector<std::pair<Channel, bool>> recipients;
    bool wantsKey = false;
    {
        std::lock_guard lock(lock_);
        if (pipeline->encoderID != encoderID || encoderID == 0) return;
        for (auto& v : viewers_) {
            if (v->paused || !(v->key() == pipeline->key)) continue;
            // The keyframe last sent to the viewer is no backlog while it drains: at a low rate one
            // alone can outweigh the budget, and counting it would drop the frames that follow it
            // and ask for another keyframe, again and again.
            const std::size_t pending = v->channel->pendingVideoBytes();
            if (!overBudget(pending, v->adaptation.targetBitrate)) v->keyframeDraining = 0;
            const bool over = overBudget(pending - std::min(pending, v->keyframeDraining), v->adaptation.targetBitrate);
            if (v->waitingForKey) {
                if (!packet.isKeyframe || over) {
                    wantsKey = true;
                    continue;
                }
                v->waitingForKey = false;
            } else if (over) {
                v->waitingForKey = true;
                wantsKey = true;
                continue;
            }
            if (packet.isKeyframe) v->keyframeDraining = packet.sampleData.size();
            recipients.emplace_back(v->channel, v->datagrams);
        }
    }
    if (!recipients.empty()) {
        const auto payload = packet.serialized();
        for (auto& [channel, datagram] : recipients) {
            if (datagram && channel->sendVideoDatagram(payload)) continue;
            channel->sendVideo(payload);
        }
    }
    if (wantsKey) {
        bool due = false;
        {
            std::lock_guard lock(lock_);
            due = Clock::now() - pipeline->lastKeyRequest > std::chrono::milliseconds(500);
        }
        if (due) requestKeyframe(pipeline);
    }
}

// --- capture privacy ---------------------------------------------------------------------

void VideoHub::holdIfExposing(ScreenSource& capture, const wire::StreamSource& source) const {
    if (source.kind != wire::StreamSource::Kind::display || !env_.exclusion) return;
    if (!env_.exclusion->all().empty() && !capture.excludesWindows()) capture.setPrivacyHold(true);
}

void VideoHub::updateContentFilters(bool force, std::function<void(FilterResult)> done) {
    std::weak_ptr<VideoHub> weak = weak_from_this();
    bool queued = false;
    {
        std::lock_guard lock(lock_);
        queued = !closed_ && chain_;
    }
    if (!queued) {
        if (done) done(std::nullopt);
        return;
    }
    enqueue([weak, force, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->contentFiltersBody(force);
        if (done) done(std::move(result));
    });
}

VideoHub::FilterResult VideoHub::contentFiltersBody(bool force) {
    // The grabbers read the exclusion for every frame, and its writers wait for frames being read:
    // what is in it now is what every frame from here on leaves out, where a capture can.
    const auto cover = env_.exclusion ? env_.exclusion->cover() : std::set<std::uint32_t>{};
    const auto windows = env_.exclusion ? env_.exclusion->privateWindows() : std::set<std::uint32_t>{};
    std::vector<std::pair<std::uint32_t, std::shared_ptr<ScreenSource>>> displays;
    std::set<std::uint32_t> streamedWindows;
    {
        std::lock_guard lock(lock_);
        for (const auto& p : pipelines_) {
            if (p->key.source.kind == wire::StreamSource::Kind::display) {
                if (p->capture) displays.emplace_back(p->key.source.id, p->capture);
            } else {
                streamedWindows.insert(p->key.source.id);
            }
        }
    }
    if (!force && std::any_of(windows.begin(), windows.end(), [&](auto w) { return streamedWindows.count(w) != 0; })) {
        log("capture privacy: a phone is streaming a private window on its own; its secret stays hidden");
        return std::nullopt;
    }
    const bool leavesOut = !cover.empty() || !windows.empty();
    std::vector<std::shared_ptr<ScreenSource>> exposing;
    for (const auto& [id, capture] : displays) {
        if (capture->mode().kind != SourceMode::Kind::screen) continue;  // nothing is captured
        if (leavesOut && !capture->excludesWindows()) exposing.push_back(capture);
    }
    if (!exposing.empty()) {
        log("screen cover filter update failed: " + exposing.front()->exclusionProblem());
        for (const auto& capture : exposing) capture->setPrivacyHold(true);
        return std::nullopt;
    }
    for (const auto& [id, capture] : displays) {
        capture->setPrivacyHold(false);
        capture->recheck();  // a still screen shows the new set at once, not with its next change
    }
    if (windows.empty()) return std::set<std::uint32_t>{};
    if (displays.empty() && env_.screenCaptureAllowed && !env_.screenCaptureAllowed()) return windows;
    if (!env_.existingWindows) return windows;
    auto existing = env_.existingWindows(windows);
    if (!existing) {
        log("screen cover filter update failed: the X display cannot be reached");
        for (const auto& [id, capture] : displays) capture->setPrivacyHold(leavesOut);
        return std::nullopt;
    }
    return existing;
}

}  // namespace qm::host::video
