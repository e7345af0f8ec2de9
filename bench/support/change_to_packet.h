// The latency from a change on the screen to the first packet made from a frame that shows it,
// through ScreenSource at 30 fps and VideoEncoder, as the running pipeline makes them. Each
// iteration makes one change (`change(i)`, after which `colour(i)` shows at the sample point) and
// waits for its packet; the counter "ms to frame" is the part until ScreenSource handed the frame
// on. Header-only; used from a benchmark's own thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/sharing/video/screen_source.h"
#include "kit/media/video_encoder.h"

namespace qm::bench {

struct ChangeToPacket {
    host::video::GrabberOpener opener;
    std::uint32_t display = 0;
    int width = 0, height = 0;
    int sampleX = 0, sampleY = 0;                 // where the change shows
    int tolerance = 0;                            // per channel
    std::function<std::uint32_t(int)> colour;     // 0xRRGGBB, once change i is made
    std::function<void(int)> change;
    std::chrono::milliseconds pause{50};          // between changes
};

inline void changeToPacket(benchmark::State& state, media::VideoPacket::Codec codec, const ChangeToPacket& how) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::uint64_t> markedPts;
    std::optional<Clock::time_point> frameAt, packetAt;
    std::optional<std::uint32_t> wanted;
    const auto shows = [&](std::uint32_t rgb) {
        for (int shift : {0, 8, 16})
            if (std::abs(int((rgb >> shift) & 0xff) - int((*wanted >> shift) & 0xff)) > how.tolerance) return false;
        return true;
    };
    auto made = media::VideoEncoder::create(how.width, how.height, 30, 8'000'000, 2, codec, [&](media::VideoPacket p) {
        std::lock_guard lock(mutex);
        if (markedPts && p.ptsMicros == *markedPts && !packetAt) {
            packetAt = Clock::now();
            arrived.notify_all();
        }
    });
    if (!made) return state.SkipWithError("encoder could not be created");
    auto encoder = std::move(*made);
    host::video::ScreenSource source(how.opener, [&](std::shared_ptr<const media::PixelBuffer> f, media::MediaTime t) {
        const auto p = f->pixel(how.sampleX, how.sampleY);
        const std::uint32_t rgb = (std::uint32_t(p.red) << 16) | (std::uint32_t(p.green) << 8) | p.blue;
        {
            std::lock_guard lock(mutex);
            if (wanted && !markedPts && shows(rgb)) {
                markedPts = std::uint64_t(t.toMicros());
                frameAt = Clock::now();
            }
        }
        (void)encoder->encode(std::move(f), t);
    });
    auto started = source.start(wire::StreamSource::display(how.display), true, false, 30, how.width);
    if (!std::holds_alternative<host::video::ScreenSource::Size>(started))
        return state.SkipWithError("the capture did not start");
    source.setDeliversVideo(true);
    double toFrame = 0;
    int i = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            markedPts.reset();
            frameAt.reset();
            packetAt.reset();
            wanted = how.colour(i);
        }
        const auto changed = Clock::now();
        how.change(i++);
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return packetAt.has_value(); })) {
            state.SkipWithError("no packet showed the change");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(*packetAt - changed).count());
        toFrame += std::chrono::duration<double>(*frameAt - changed).count();
        lock.unlock();
        std::this_thread::sleep_for(how.pause);
    }
    state.counters["ms to frame"] = 1000 * toFrame / double(std::max(i, 1));
    source.stopAndWait();
    encoder->shutdown();
}

}  // namespace qm::bench
