// The video hub's pipelines, on the hub's serial thread: attaching a viewer, starting a capture,
// making and suspending encoders as viewers come and go, and the capture's and the encoder's
// callbacks on their own threads: frames, free encoder slots, interruptions and packets.
#include "host/sharing/video/video_hub.h"

#include <algorithm>

#include "host/sharing/video/video_hub_parts.h"
#include "kit/runtime/serial_queue.h"

namespace qm::host::video {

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
                // Logged before viewers hear of it.
                log("screen capture couldn't start: " + error.description);
                capture->setMode(SourceMode::unavailable(wire::CaptureStatus::interrupted));
            }
            geometry = {0, 0, capture->mode(), {}};
        }
    }
    {
        std::lock_guard lock(lock_);
        pipeline->capture = capture;
        pipeline->started = geometry;
    }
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
        pipeline->keyAwaited = false;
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
    std::vector<std::shared_ptr<Pipeline>> all;
    {
        std::lock_guard lock(lock_);
        all = pipelines_;
    }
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
    // A capture that ended because the permission was taken back says so: looking again is no use.
    const bool allowed = !env_.screenCaptureAllowed || env_.screenCaptureAllowed();
    log("capture " + describe(pipeline->key.source) + (allowed ? " interrupted" : " ended: the permission was taken back"));
    for (auto& channel : channels) {
        channel->sendCaptureStatus(allowed ? wire::CaptureStatus::interrupted : wire::CaptureStatus::permissionRequired);
        if (callback) callback(channel);
    }
}

// Whether a datagram viewer's picture goes as a datagram. A datagram arrives whole only when all
// its pieces do: a key frame of hundreds of pieces would seldom arrive on a lossy road, and every
// picture after it is lost with it, so key frames go on the stream, where nothing is lost. The
// pictures behind one follow it there until it has reached the viewer: a datagram sent while the
// key frame still crossed would come first, and the viewer can't show a picture before
// the one it refers to. The viewer's picture stands still while a key frame crosses, so how long
// that took steers its target too (the pictures between key frames, as datagrams, are too small
// to build a backlog the probes would see). Called under the lock for a picture the viewer is sent.
bool VideoHub::byDatagram(Viewer& viewer, const media::VideoPacket& packet) {
    const auto now = Clock::now();
    if (packet.isKeyframe) {
        viewer.followingKeyOnStream = true;
        viewer.keySentAt = viewer.keySeenWaiting = now;
        return false;
    }
    if (!viewer.followingKeyOnStream) return true;
    // Bytes the road has sent and the viewer not acknowledged may be lost and sent again, and a
    // datagram would overtake them; with pictures following on the stream some are always on
    // their way, so the pictures turn to datagrams once no more than the last few small ones are.
    if (viewer.channel->undeliveredVideoBytes() > keyframeTailInFlight) {
        viewer.keySeenWaiting = now;
        return false;
    }
    viewer.followingKeyOnStream = false;
    // At least this long: it was still there at the last picture before this one.
    const double crossed = std::chrono::duration<double, std::milli>(viewer.keySeenWaiting - viewer.keySentAt).count();
    if (viewer.quality == wire::StreamQuality::automatic) viewer.adaptation.keyframeCrossed(crossed);
    return true;
}

// Whether a stream viewer's last key frame has reached it, called with what its channel and the
// transport under it hold that the viewer has not acknowledged. While the road is slower than the
// target, a still screen builds no backlog but at a key frame, and the hub's probes cross beside
// the light stream in a round trip: how long the key frame takes to cross is what shows the road.
// (What is merely unsent says less: after a drop the sender's pace still follows the faster road,
// and the key frame leaves the host quickly to wait in the road's own queue.) Taking longer than
// the aim counts as congestion at the next tick, with the rate the stream crossed at meanwhile, as
// does one still crossing at a tick after the aim (then not again as it arrives). Between ticks
// only a key frame that has arrived decides. The first key frame after the viewer started or
// resumed also waits for the transport's own start, and is given that on top.
void VideoHub::checkKeyOnItsWay(Viewer& viewer, std::size_t undelivered, bool atTick) {
    if (!viewer.keyOnItsWay) return;
    const bool arrived = undelivered <= viewer.bytesAfterKey + keyframeTailInFlight;
    if (!arrived) viewer.keySeenOnItsWay = Clock::now();
    if (!arrived && !atTick) return;
    if (arrived) viewer.keyOnItsWay = false;
    // It arrived between the last look that found it on its way and this one: where the looks
    // come close together (a picture's), by this one; where they do not (a still screen sends
    // nothing after its key frame, and the next tick, up to a second later, is the first to look
    // again), it took at least until the last.
    const auto now = Clock::now();
    const auto at = now - viewer.keySeenOnItsWay <= closeLooks ? now : viewer.keySeenOnItsWay;
    const double ms = std::chrono::duration<double, std::milli>(at - viewer.keyOnItsWaySince).count();
    const double start = viewer.keyIsFirst ? transportStartAllowance : 0;
    if (!(ms > keyframeCrossingAim + start) || viewer.quality != wire::StreamQuality::automatic) return;
    if (arrived && viewer.keyCounted) return;
    const std::size_t crossed = viewer.keyWayBytes - std::min(undelivered, viewer.keyWayBytes);
    viewer.adaptation.keyframeSlowToCross(8.0 * double(crossed) / ((ms - start) / 1000));
    viewer.keyCounted = atTick;
}

// A stream viewer is sent `packet`; `undelivered` is what it had not acknowledged before it.
void VideoHub::followKeyOnItsWay(Viewer& viewer, const media::VideoPacket& packet, std::size_t undelivered) {
    checkKeyOnItsWay(viewer, undelivered, false);
    if (viewer.keyOnItsWay) {
        viewer.bytesAfterKey += packet.sampleData.size();
        viewer.keyWayBytes += packet.sampleData.size();
    }
    if (packet.isKeyframe) {
        // Behind one still on its way, the new one arrives later still.
        if (!viewer.keyOnItsWay) {
            viewer.keyOnItsWaySince = viewer.keySeenOnItsWay = Clock::now();
            viewer.keyCounted = false;
            viewer.keyWayBytes = undelivered + packet.sampleData.size();
            viewer.keyIsFirst = viewer.nextKeyIsFirst;
            viewer.nextKeyIsFirst = false;
        }
        viewer.keyOnItsWay = true;
        viewer.bytesAfterKey = 0;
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
            // and ask for another keyframe, again and again. Nor are the frames right behind it
            // up to as much again: an encoder's first frames after a keyframe are its largest
            // (on a still screen 20-25 KB each behind a 320 KB keyframe), and skipping them would
            // cost another keyframe, larger than what it saves. A viewer waiting for a keyframe
            // gets none of that allowance: its next keyframe would queue behind the old one and
            // whatever followed it, a picture already stale when it arrives, and on a slow road
            // the keyframes asked for meanwhile would pile up one behind the other. It goes out
            // once everything before it has drained to within the budget.
            // The allowance lasts until the keyframe has reached the viewer, not merely left the
            // channel: after the road narrows, the sender still paces for the faster road, so the
            // backlog dips inside the budget as the keyframe moves on into the road's own queue,
            // and the pictures behind it, stuck there too, push it over again a moment later.
            // Dropping the allowance at that dip would cost another keyframe, as slow to cross.
            const std::size_t pending = v->channel->pendingVideoBytes();
            // Each picture looks at how a stream viewer's key frame crosses, also one this viewer
            // is not sent: how long the key frame took is known only as closely as it is looked at.
            if (!v->datagrams && v->keyOnItsWay) checkKeyOnItsWay(*v, v->channel->undeliveredVideoBytes(), false);
            const bool keyCrossing =
                (v->datagrams ? v->followingKeyOnStream : v->keyOnItsWay) &&
                std::chrono::duration<double, std::milli>(Clock::now() - v->keyframeSentAt).count() <
                    keyframeAllowanceLimit;
            if (!keyCrossing && !overBudget(pending, v->adaptation.targetBitrate)) v->keyframeDraining = 0;
            const std::size_t allowance = v->waitingForKey ? 0 : std::min(pending, 2 * v->keyframeDraining);
            const bool over = overBudget(pending - allowance, v->adaptation.targetBitrate);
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
            if (packet.isKeyframe) {
                // One the encoder made while the last still crosses (a rate it had to reopen for,
                // the periodic one) arrives behind it: the allowance holds for both.
                v->keyframeDraining = packet.sampleData.size() + (keyCrossing ? v->keyframeDraining : 0);
                v->keyframeSentAt = Clock::now();
            }
            if (!v->datagrams && (v->keyOnItsWay || packet.isKeyframe))
                followKeyOnItsWay(*v, packet, v->channel->undeliveredVideoBytes());
            recipients.emplace_back(v->channel, v->datagrams && byDatagram(*v, packet));
        }
    }
    if (!recipients.empty()) {
        const auto payload = packet.serialized();
        for (auto& [channel, datagram] : recipients) {
            if (datagram && channel->sendVideoDatagram(payload)) continue;
            channel->sendVideo(payload);
        }
    }
    if (packet.isKeyframe) {
        // Only now: a request until it has gone to the viewers is answered by it.
        std::lock_guard lock(lock_);
        if (pipeline->encoderID == encoderID) pipeline->keyAwaited = false;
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

}  // namespace qm::host::video
