// Test doubles for the video hub: a channel that records what it is sent and a grabber that
// paints a solid colour without any X server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/sharing/video/video_channel.h"
#include "host/sharing/video/video_hub.h"
#include "kit/media/video_packet.h"
#include "platform/capture/frame_grabber.h"

namespace qm::host::video::test {

class RecordingChannel : public VideoChannel {
public:
    explicit RecordingChannel(bool datagrams = false) : datagrams_(datagrams) {}

    std::size_t pendingVideoBytes() const override { return pending.load(); }
    std::size_t undeliveredVideoBytes() const override { return pending.load() + inFlight.load(); }
    void sendVideo(std::span<const std::uint8_t> payload) override { record(payload, false); }
    bool sendVideoDatagram(std::span<const std::uint8_t> payload) override {
        if (refuseDatagrams) return false;
        record(payload, true);
        return true;
    }
    bool supportsDatagrams() const override { return datagrams_; }
    void sendCaptureStatus(wire::CaptureStatus status) override {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
        changed.notify_all();
    }
    void sendPing(std::uint64_t value) override {
        if (onPing) onPing(value);
        std::lock_guard lock(mutex);
        pings.push_back(value);
    }

    struct Sent {
        media::VideoPacket packet;
        bool datagram = false;
    };

    std::vector<Sent> sent() {
        std::lock_guard lock(mutex);
        return packets;
    }
    // Waits until at least `count` packets arrived.
    bool waitForPackets(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return packets.size() >= count; });
    }
    bool waitForStatus(wire::CaptureStatus status, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
        });
    }

    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> inFlight{0};  // sent on and not yet acknowledged, beside what is pending
    // Every payload sent stays pending, as on a road slower than the video.
    std::atomic<bool> slowRoad{false};
    std::atomic<bool> refuseDatagrams{false};
    std::function<void(std::uint64_t)> onPing;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> packets;
    std::vector<wire::CaptureStatus> statuses;
    std::vector<std::uint64_t> pings;

private:
    void record(std::span<const std::uint8_t> payload, bool datagram) {
        if (slowRoad && !datagram) pending += payload.size();  // datagrams leave the channel at once
        auto parsed = media::VideoPacket::parse(payload);
        std::lock_guard lock(mutex);
        if (parsed) packets.push_back({*parsed, datagram});
        changed.notify_all();
    }
    bool datagrams_;
};

// A screen of one colour; each grab is a new frame unless `idle` is set. `gone` makes the next
// grab report the source as stopped. `busy` paints a fixed noise instead, its top row changing
// each grab: costly keyframes, cheap frames between them; `churning` paints new noise each grab,
// a stream as costly as the rate lets it be.
struct FakeScreen {
    std::atomic<bool> idle{false};
    std::atomic<bool> busy{false};
    std::atomic<bool> churning{false};
    std::atomic<bool> gone{false};
    std::atomic<int> grabs{0};
    std::atomic<int> opened{0};
    std::atomic<bool> missing{false};
    // Opening fails otherwise than for a missing source (a stream that brings no picture, say).
    std::atomic<bool> broken{false};
    std::atomic<int> slowGrabMicros{0};
};

class FakeGrabber : public platform_capture::FrameGrabber {
public:
    FakeGrabber(std::shared_ptr<FakeScreen> screen, int w, int h) : screen_(std::move(screen)), w_(w), h_(h) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    platform_capture::Area bounds() const override { return {0, 0, w_, h_}; }
    platform_capture::GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override {
        if (screen_->gone) return platform_capture::GrabOutcome::stopped;
        if (screen_->idle && !first_) return platform_capture::GrabOutcome::idle;
        first_ = false;
        if (int us = screen_->slowGrabMicros) std::this_thread::sleep_for(std::chrono::microseconds(us));
        int n = ++screen_->grabs;
        if (screen_->busy || screen_->churning) {
            std::uint32_t noise = screen_->churning ? 12345u + std::uint32_t(n) * 7919u : 12345u;
            for (int y = 0; y < h_; ++y)
                for (std::size_t x = 0; x < std::size_t(w_) * 4; ++x) {
                    noise = noise * 1664525u + 1013904223u;
                    bgra[std::size_t(y) * bytesPerRow + x] = y == 0 ? std::uint8_t(n) : std::uint8_t(noise >> 24);
                }
            return platform_capture::GrabOutcome::frame;
        }
        for (int y = 0; y < h_; ++y) std::memset(bgra + std::size_t(y) * bytesPerRow, (n * 7 + y) & 0xff, std::size_t(w_) * 4);
        return platform_capture::GrabOutcome::frame;
    }

private:
    std::shared_ptr<FakeScreen> screen_;
    int w_, h_;
    bool first_ = true;
};

inline GrabberOpener fakeOpener(std::shared_ptr<FakeScreen> screen, int w = 320, int h = 240) {
    return [screen, w, h](const platform_capture::CaptureTarget&) {
        platform_capture::OpenResult r;
        ++screen->opened;
        if (screen->missing) {
            r.error = platform_capture::OpenError::missingSource;
            r.detail = "no such window";
            return r;
        }
        if (screen->broken) {
            r.error = platform_capture::OpenError::unsupported;
            r.detail = "the screen's stream brought no picture";
            return r;
        }
        r.grabber = std::make_unique<FakeGrabber>(screen, w, h);
        return r;
    };
}

// Attaches and waits for the geometry.
inline CaptureGeometry attachAndWait(VideoHub& hub, const VideoHub::Channel& channel, wire::StreamSource source,
                                     VideoHub::KeepAlive keepAlive = nullptr) {
    std::promise<CaptureGeometry> done;
    auto future = done.get_future();
    hub.attach(channel, source, std::move(keepAlive), [&](CaptureGeometry g) { done.set_value(g); });
    return future.get();
}

}  // namespace qm::host::video::test
