// Encode-plus-packetize time per 1080p frame through VideoEncoder, against the bare libavcodec
// encode of the same frames with the same settings. The gap between the two is the cost of our
// layer (worker hand-off, NAL rewriting, packet building), which is the figure we watch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bench/support/bare_video_encode.h"
#include "kit/media/test_pattern.h"
#include "kit/media/video_encoder.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using qm::media::MediaTime;
using qm::media::PixelBuffer;
using qm::media::VideoEncoder;
using qm::media::VideoPacket;
using Codec = VideoPacket::Codec;

// Both sides of the comparison take their size, rate and bitrate from these constants, so a change
// here moves them together.
constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 60;
constexpr int bitrate = 8'000'000;

// The sixteen pictures are made once, on the first call, with pattern arguments 0, 5, 10 up to 75,
// so successive frames differ and the encoder has changes to code.
const std::vector<std::shared_ptr<const PixelBuffer>>& frames() {
    static const auto all = [] {
        av_log_set_level(AV_LOG_ERROR);
        std::vector<std::shared_ptr<const PixelBuffer>> v;
        for (int i = 0; i < 16; ++i)
            v.push_back(std::make_shared<const PixelBuffer>(*qm::media::TestPattern::frame(width, height, i * 5)));
        return v;
    }();
    return all;
}

void encodeAndPacketize(benchmark::State& state, Codec codec) {
    std::atomic<std::size_t> bytes{0};
    // The counter is atomic because packets may be delivered on a thread other than the one that
    // reads it. It is declared before the encoder, so it outlives the callback that refers to it.
    auto made = VideoEncoder::create(width, height, fps, bitrate, 2, codec,
                                     [&](VideoPacket p) { bytes += p.serialized().size(); });
    if (!made) {
        state.SkipWithError("encoder could not be created");
        return;
    }
    auto& encoder = *made.value();
    std::int64_t index = 0;
    for (auto _ : state) {
        const auto& f = frames()[std::size_t(index) % frames().size()];
        // The pictures repeat after sixteen frames but the time stamps keep rising: index 16 shows
        // picture 0 again at 16 * 1,000,000 / 60 = 266,666 microseconds.
        auto taken = encoder.encode(f, MediaTime::micros(index * 1'000'000 / fps));
        // The flush lies inside the timed loop, so its time counts towards every frame.
        encoder.flush();
        benchmark::DoNotOptimize(taken);
        ++index;
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes.load()) / double(index));
}

void bareEncode(benchmark::State& state, Codec codec) {
    qm::bench::bareVideoEncode(state, codec == Codec::h264, width, height, fps, bitrate, frames());
}

// Wall time is used because the CPU time of the calling thread would leave out work done on other
// threads.
BENCHMARK_CAPTURE(bareEncode, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeAndPacketize, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bareEncode, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeAndPacketize, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
