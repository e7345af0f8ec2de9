// Frames per second a viewer shows from a 1080p HEVC stream: each record opened with the
// session's key, parsed, depacketized and handed to the decoding renderer, whose worker decodes
// it and hands the picture on (where the canvas takes it), against VideoDecoder alone decoding the
// same samples. The viewer's path should keep at least 0.8 of the decoder's rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/viewer/desktop_viewer.h"
#include "kit/channel/secure_session.h"
#include "kit/media/test_pattern.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media/video_encoder.h"
#include "kit/media/video_packet.h"
#include "kit/runtime/manual_executor.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using qm::media::VideoPacket;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int frameCount = 60;

// The stream: one keyframe, then inter frames of a moving pattern, as records on the wire.
const std::vector<std::vector<std::uint8_t>>& records() {
    static const auto all = [] {
        av_log_set_level(AV_LOG_ERROR);
        std::mutex lock;
        std::vector<std::vector<std::uint8_t>> out;
        auto encoder = qm::media::VideoEncoder::create(width, height, 60, 8'000'000, 2, VideoPacket::Codec::hevc,
                                                       [&](VideoPacket p) {
                                                           std::lock_guard guard(lock);
                                                           out.push_back(p.serialized());
                                                       });
        if (!encoder) return out;
        for (int i = 0; i < frameCount; ++i) {
            auto frame = std::make_shared<const qm::media::PixelBuffer>(*qm::media::TestPattern::frame(width, height, i * 3));
            while (true) {
                auto taken = (*encoder)->encode(frame, qm::media::MediaTime::micros(i * 16'667));
                if (!taken || *taken) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            (*encoder)->flush();
        }
        (*encoder)->shutdown();
        return out;
    }();
    return all;
}

qm::crypto::SecretKey32 benchKey(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return qm::crypto::SecretKey32(bytes);
}

// The records as they arrive: sealed in order by the sending side.
std::vector<qm::crypto::Bytes> sealedRecords() {
    qm::channel::SecureSession sender(benchKey(1), benchKey(2));
    std::vector<qm::crypto::Bytes> sealed;
    for (const auto& r : records()) sealed.push_back(*sender.seal(qm::crypto::ByteView(r.data(), r.size())));
    return sealed;
}

// The baseline: the same samples, depacketized beforehand, through the decoder alone.
void decoderAlone(benchmark::State& state) {
    if (records().empty()) return state.SkipWithError("no HEVC encoder");
    qm::media::VideoDepacketizer depacketizer;
    std::vector<qm::media::VideoSample> samples;
    for (const auto& r : records()) {
        auto packet = VideoPacket::parse(r);
        if (!packet) return state.SkipWithError("a record did not parse");
        auto sample = depacketizer.sampleBuffer(*packet, true);
        if (sample && *sample) samples.push_back(std::move(**sample));
    }
    std::int64_t frames = 0;
    for (auto _ : state) {
        qm::media::VideoDecoder decoder;
        for (const auto& s : samples) {
            auto pictures = decoder.decode(s);
            if (!pictures) return state.SkipWithError("decode failed");
            frames += std::int64_t(pictures->size());
        }
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The viewer's path: records opened, parsed and depacketized by the viewer, decoded on the
// renderer's worker and handed to the picture handler. A record waits while the renderer's queue
// is full, as the network would make it wait; the iteration ends when every picture was handed on.
void throughTheViewer(benchmark::State& state) {
    if (records().empty()) return state.SkipWithError("no HEVC encoder");
    const auto sealed = sealedRecords();
    qm::runtime::ManualExecutor executor;
    qm::host::viewer::DesktopViewer::Environment env;
    env.executor = &executor;
    qm::host::viewer::DesktopViewer viewer(std::move(env));
    std::atomic<std::int64_t> shown{0};
    std::shared_ptr<const qm::media::PixelBuffer> last;
    viewer.setPictureHandler([&](std::shared_ptr<const qm::media::PixelBuffer> p) {
        if (!p) return;
        last = std::move(p);  // what the canvas keeps
        ++shown;
    });
    std::int64_t frames = 0;
    for (auto _ : state) {
        viewer.resetVideo();
        qm::channel::SecureSession receiver(benchKey(2), benchKey(1));
        const auto before = shown.load();
        for (const auto& record : sealed) {
            while (!viewer.renderer().isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            auto plain = receiver.open(qm::crypto::ByteView(record.data(), record.size()));
            if (!plain) return state.SkipWithError("a record did not open");
            viewer.receiveVideo(*plain);
        }
        static_cast<qm::host::viewer::DecodingRenderer&>(viewer.renderer()).drain();
        executor.runReady();
        frames += shown.load() - before;
    }
    if (frames == 0) return state.SkipWithError("no picture was shown");
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(decoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(throughTheViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
