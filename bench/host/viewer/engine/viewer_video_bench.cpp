// Frames per second a viewer shows from a 1080p HEVC stream: each record opened with the
// session's key, parsed, depacketized and handed to the decoding renderer, whose worker decodes
// it and hands the picture on (where the canvas takes it), against VideoDecoder alone decoding the
// same samples. The viewer's path should keep at least 0.8 of the decoder's rate.
// viewerVsDecoder runs the two in turns, pass by pass, and prints the median ratio and the worst
// round (QM_BENCH_ROUNDS rounds, default 9).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/interleaved.h"
#include "host/viewer/engine/desktop_viewer.h"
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

using Clock = std::chrono::steady_clock;

// The baseline's input: the same samples, depacketized beforehand.
std::optional<std::vector<qm::media::VideoSample>> depacketizedSamples(std::string& error) {
    qm::media::VideoDepacketizer depacketizer;
    std::vector<qm::media::VideoSample> samples;
    for (const auto& r : records()) {
        auto packet = VideoPacket::parse(r);
        if (!packet) {
            error = "a record did not parse";
            return std::nullopt;
        }
        auto sample = depacketizer.sampleBuffer(*packet, true);
        if (sample && *sample) samples.push_back(std::move(**sample));
    }
    return samples;
}

// The baseline: the samples through a fresh decoder alone, each picture given back for the next
// as soon as it is made (the least a decoding loop can cost); frames decoded.
std::optional<std::int64_t> decodeAlone(const std::vector<qm::media::VideoSample>& samples, std::string& error) {
    qm::media::VideoDecoder decoder;
    std::int64_t frames = 0;
    for (const auto& s : samples) {
        auto pictures = decoder.decode(s);
        if (!pictures) {
            error = "decode failed";
            return std::nullopt;
        }
        frames += std::int64_t(pictures->size());
        for (auto& picture : *pictures) decoder.recycle(std::move(picture));
    }
    return frames;
}

// One long-lived thread that runs what it is given, as the viewer's decoding worker is: memory a
// thread's heap keeps between passes is not faulted in again, while the main thread's heap gives
// freed memory back at once, and a new thread starts on a heap of its own. Either would weigh on
// the baseline alone.
class Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void runHere(const std::function<void()>& job) {
        std::unique_lock guard(lock_);
        job_ = &job;
        changed_.notify_all();
        changed_.wait(guard, [&] { return job_ == nullptr; });
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            changed_.wait(guard, [&] { return job_ || stopping_; });
            if (stopping_) return;
            (*job_)();
            job_ = nullptr;
            changed_.notify_all();
        }
    }
    std::mutex lock_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

void decoderAlone(benchmark::State& state) {
    if (records().empty()) return state.SkipWithError("no HEVC encoder");
    std::string error;
    const auto samples = depacketizedSamples(error);
    if (!samples) return state.SkipWithError(error.c_str());
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto decoded = decodeAlone(*samples, error);
        if (!decoded) return state.SkipWithError(error.c_str());
        frames += *decoded;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The viewer's path: records opened, parsed and depacketized by the viewer, decoded on the
// renderer's worker and handed to the picture handler. A record waits while the renderer's queue
// is full, as the network would make it wait, until the queue has nearly drained: each wake-up
// of the reader can take the decoder's processor from it for a while when the machine is busy,
// so it is woken seldom and hands most of a queue over at once (polling for room, or waking on
// every freed place, cost the viewer several of those a frame); a pass ends when every picture
// was handed on.
struct ViewerPath {
    const std::vector<qm::crypto::Bytes> sealed = sealedRecords();
    qm::runtime::ManualExecutor executor;
    std::unique_ptr<qm::host::viewer::DesktopViewer> viewer;
    std::atomic<std::int64_t> shown{0};
    std::shared_ptr<const qm::media::PixelBuffer> last;

    ViewerPath() {
        qm::host::viewer::DesktopViewer::Environment env;
        env.executor = &executor;
        viewer = std::make_unique<qm::host::viewer::DesktopViewer>(std::move(env));
        viewer->setPictureHandler([this](std::shared_ptr<const qm::media::PixelBuffer> p) {
            if (!p) return;
            last = std::move(p);  // what the canvas keeps
            ++shown;
        });
    }

    // One pass of the whole stream from a reset; pictures shown.
    std::optional<std::int64_t> pass(std::string& error) {
        viewer->resetVideo();
        qm::channel::SecureSession receiver(benchKey(2), benchKey(1));
        const auto before = shown.load();
        auto& renderer = static_cast<qm::host::viewer::DecodingRenderer&>(viewer->renderer());
        for (const auto& record : sealed) {
            if (!renderer.isReadyForMoreMediaData()) renderer.waitForRoom();
            auto plain = receiver.open(qm::crypto::ByteView(record.data(), record.size()));
            if (!plain) {
                error = "a record did not open";
                return std::nullopt;
            }
            viewer->receiveVideo(*plain);
        }
        renderer.drain();
        executor.runReady();
        return shown.load() - before;
    }
};

void throughTheViewer(benchmark::State& state) {
    if (records().empty()) return state.SkipWithError("no HEVC encoder");
    ViewerPath path;
    std::int64_t frames = 0;
    for (auto _ : state) {
        std::string error;
        const auto passed = path.pass(error);
        if (!passed) return state.SkipWithError(error.c_str());
        frames += *passed;
    }
    if (frames == 0) return state.SkipWithError("no picture was shown");
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// The figure that holds on a shared machine: the decoder alone and the viewer's path in turns.
void viewerVsDecoder(benchmark::State& state) {
    if (records().empty()) return state.SkipWithError("no HEVC encoder");
    std::string error;
    const auto samples = depacketizedSamples(error);
    if (!samples) return state.SkipWithError(error.c_str());
    ViewerPath path;
    // A pass of the stream takes a fraction of a second; a round is four passes of each side in
    // turns, so a busy neighbour's moment weighs on both sides of a round.
    constexpr int passesPerSide = 4;
    const auto timed = [](auto&& run) {
        return [run](std::string& error) -> std::optional<qm::bench::Step> {
            const auto start = Clock::now();
            const auto cpu = qm::bench::processCpuSeconds();
            const auto passed = run(error);
            if (!passed) return std::nullopt;
            if (*passed == 0) {
                error = "no picture was shown";
                return std::nullopt;
            }
            return qm::bench::Step{double(*passed), std::chrono::duration<double>(Clock::now() - start).count(),
                                   qm::bench::processCpuSeconds() - cpu};
        };
    };
    Worker worker;
    const auto decodeOnWorker = [&](std::string& e) {
        std::optional<std::int64_t> frames;
        worker.runHere([&] { frames = decodeAlone(*samples, e); });
        return frames;
    };
    // Both warmed up first: the decoder's first pass and the viewer's first pictures cost what
    // later ones do not.
    if (!decodeOnWorker(error) || !path.pass(error)) return state.SkipWithError(error.c_str());
    for (auto _ : state) {
        qm::bench::interleaveSteps(state, "viewer / decoder alone", "fps", qm::bench::interleavedRounds(9), passesPerSide,
                                   timed(decodeOnWorker), timed([&](std::string& e) { return path.pass(e); }));
    }
}

BENCHMARK(decoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(throughTheViewer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(viewerVsDecoder)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
