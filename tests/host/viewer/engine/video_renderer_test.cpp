// The decoding renderer on its own: the pictures it hands on against the decoder's own, while
// its worker takes several samples at once and flushes cut in.
#include "host/viewer/engine/video_renderer.h"

#include "kit/media/test_pattern.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

using qm::host::viewer::DecodingRenderer;
namespace media = qm::media;

namespace {

constexpr int width = 192;
constexpr int height = 128;

// A keyframe, then inter frames of the moving pattern, as the depacketizer gives them.
std::vector<media::VideoSample> streamSamples(int count) {
    av_log_set_level(AV_LOG_ERROR);
    std::mutex lock;
    std::vector<media::VideoPacket> packets;
    auto encoder = media::VideoEncoder::create(width, height, 30, 1'000'000, 2, media::VideoPacket::Codec::h264,
                                               [&](media::VideoPacket p) {
                                                   std::lock_guard guard(lock);
                                                   packets.push_back(std::move(p));
                                               });
    if (!encoder) return {};
    for (int i = 0; i < count; ++i) {
        auto frame = std::make_shared<const media::PixelBuffer>(*media::TestPattern::frame(width, height, i * 7));
        while (true) {
            auto taken = (*encoder)->encode(frame, media::MediaTime::micros(i * 33'333));
            if (!taken || *taken) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        (*encoder)->flush();
    }
    (*encoder)->shutdown();
    media::VideoDepacketizer depacketizer;
    std::vector<media::VideoSample> samples;
    for (const auto& packet : packets) {
        auto sample = depacketizer.sampleBuffer(packet, true);
        if (sample && *sample) samples.push_back(std::move(**sample));
    }
    return samples;
}

std::string contentOf(const media::PixelBuffer& picture) {
    return std::string(reinterpret_cast<const char*>(picture.data()), picture.bytesPerRow() * std::size_t(picture.height()));
}

// What a renderer should hand on for these samples: the decoder's last picture of each.
std::vector<std::string> decodedAlone(const std::vector<media::VideoSample>& samples) {
    media::VideoDecoder decoder;
    std::vector<std::string> out;
    for (const auto& s : samples) {
        auto pictures = decoder.decode(s);
        if (pictures && !pictures->empty()) out.push_back(contentOf(pictures->back()));
    }
    return out;
}

// Which of the decoder's pictures these are (-1: none of them), and the first n in order.
std::vector<int> framesOf(const std::vector<std::string>& shown, const std::vector<std::string>& expected) {
    std::vector<int> out;
    for (const auto& picture : shown) {
        const auto at = std::find(expected.begin(), expected.end(), picture);
        out.push_back(at == expected.end() ? -1 : int(at - expected.begin()));
    }
    return out;
}
std::vector<int> firstFrames(std::size_t n) {
    std::vector<int> out(n);
    std::iota(out.begin(), out.end(), 0);
    return out;
}

// What the handler was given, in order ("" for a removal). The handler returns from no more
// calls than are allowed, so the worker can be kept busy with a picture.
struct Shown {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::size_t allowed = SIZE_MAX;

    DecodingRenderer::FrameHandler handler() {
        return [this](std::shared_ptr<const media::PixelBuffer> p) {
            std::unique_lock guard(lock);
            log.push_back(p ? contentOf(*p) : std::string());
            const auto call = log.size();
            changed.notify_all();
            changed.wait(guard, [&] { return call <= allowed; });
        };
    }
    // Lets the first `calls` calls return.
    void allow(std::size_t calls) {
        {
            std::lock_guard guard(lock);
            allowed = calls;
        }
        changed.notify_all();
    }
    void allowAll() { allow(SIZE_MAX); }
    void waitForCalls(std::size_t calls) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return log.size() >= calls; });
    }
    std::size_t calls() {
        std::lock_guard guard(lock);
        return log.size();
    }
    std::vector<std::string> afterLastRemoval() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& entry : log) {
            if (entry.empty())
                out.clear();
            else
                out.push_back(entry);
        }
        return out;
    }
};

void feed(DecodingRenderer& renderer, const std::vector<media::VideoSample>& samples) {
    for (const auto& s : samples) {
        if (!renderer.isReadyForMoreMediaData()) renderer.waitForRoom();
        renderer.enqueue(s);
    }
}

TEST(DecodingRenderer, PicturesComeInOrderAndNoneFromBeforeAFlushFollowsTheRemoval) {
    const auto samples = streamSamples(16);
    ASSERT_GE(samples.size(), 16u) << "no H.264 encoder";
    const auto expected = decodedAlone(samples);
    ASSERT_EQ(expected.size(), samples.size());

    Shown shown;
    DecodingRenderer renderer(shown.handler(), 4);
    feed(renderer, samples);
    renderer.drain();
    EXPECT_EQ(framesOf(shown.afterLastRemoval(), expected), firstFrames(expected.size()));

    // A flush while the worker is amid a batch: whatever it decoded from before is never handed
    // on after the removal, and the stream that follows starts afresh from its keyframe.
    for (int round = 0; round < 12; ++round) {
        feed(renderer, std::vector<media::VideoSample>(samples.begin(), samples.begin() + 1 + round % 4));
        if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        renderer.flush(true);
        feed(renderer, samples);
        renderer.drain();
        ASSERT_EQ(framesOf(shown.afterLastRemoval(), expected), firstFrames(expected.size())) << "round " << round;
    }
}

// Samples pile up behind a picture the handler holds: those the worker took in one go and has
// not begun count against the bound like those still queued, and a sample that fails amid them
// drops the rest.
TEST(DecodingRenderer, TakenSamplesCountAgainstTheBoundAndAFailureDropsTheRestOfTheBatch) {
    const auto samples = streamSamples(6);
    ASSERT_GE(samples.size(), 6u) << "no H.264 encoder";
    const auto expected = decodedAlone(samples);

    Shown shown;
    DecodingRenderer renderer(shown.handler(), 3);
    shown.allow(0);
    renderer.enqueue(samples[0]);
    shown.waitForCalls(1);
    for (int i = 1; i <= 3; ++i) renderer.enqueue(samples[i]);
    EXPECT_FALSE(renderer.isReadyForMoreMediaData());
    // The worker takes 1-3 at once and holds on 1's picture: 2 and 3 still count.
    shown.allow(1);
    shown.waitForCalls(2);
    EXPECT_TRUE(renderer.isReadyForMoreMediaData());
    renderer.enqueue(samples[4]);
    EXPECT_FALSE(renderer.isReadyForMoreMediaData());
    renderer.enqueue(samples[5]);  // refused: the bound is full
    shown.allowAll();
    renderer.drain();
    EXPECT_EQ(framesOf(shown.afterLastRemoval(), expected), firstFrames(5));

    auto empty = samples[4];
    empty.data.clear();
    shown.allow(shown.calls() + 1);  // the removal
    renderer.flush(true);
    const auto calls = shown.calls();
    renderer.enqueue(samples[0]);
    shown.waitForCalls(calls + 1);
    renderer.enqueue(empty);
    renderer.enqueue(samples[1]);
    shown.allowAll();
    renderer.drain();
    EXPECT_TRUE(renderer.hasFailed());
    EXPECT_TRUE(renderer.requiresFlushToResumeDecoding());
    EXPECT_FALSE(renderer.isReadyForMoreMediaData());
    EXPECT_EQ(framesOf(shown.afterLastRemoval(), expected), firstFrames(1)) << "the keyframe, nothing after the failure";

    renderer.flush(true);
    EXPECT_TRUE(renderer.isReadyForMoreMediaData());
    feed(renderer, samples);
    renderer.drain();
    EXPECT_EQ(framesOf(shown.afterLastRemoval(), expected), firstFrames(expected.size()));
}

}  // namespace
