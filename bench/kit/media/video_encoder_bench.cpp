// Encode-plus-packetize time per 1080p frame through VideoEncoder, against the bare libavcodec
// encode of the same frames with the same settings. The gap between the two is the cost of our
// layer (worker hand-off, NAL rewriting, packet building), which is the figure we watch.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kit/media/test_pattern.h"
#include "kit/media/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using qm::media::MediaTime;
using qm::media::PixelBuffer;
using qm::media::VideoEncoder;
using qm::media::VideoPacket;
using Codec = VideoPacket::Codec;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 60;
constexpr int bitrate = 8'000'000;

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
        auto taken = encoder.encode(f, MediaTime::micros(index * 1'000'000 / fps));
        encoder.flush();
        benchmark::DoNotOptimize(taken);
        ++index;
    }
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes.load()) / double(index));
}

void bareEncode(benchmark::State& state, Codec codec) {
    const bool h264 = codec == Codec::h264;
    const AVCodec* c = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    AVCodecContext* ctx = c ? avcodec_alloc_context3(c) : nullptr;
    if (!ctx) {
        state.SkipWithError("no encoder");
        return;
    }
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 1'000'000};
    ctx->framerate = AVRational{fps, 1};
    ctx->gop_size = fps * 10;
    ctx->max_b_frames = 0;
    ctx->thread_count = 0;
    ctx->bit_rate = ctx->rc_max_rate = ctx->rc_buffer_size = bitrate;
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "preset", h264 ? "superfast" : "ultrafast", 0);
    if (!h264)
        av_opt_set(ctx->priv_data, "x265-params",
                   "log-level=error:repeat-headers=1:open-gop=0:bframes=0:frame-threads=1:rc-lookahead=0", 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (avcodec_open2(ctx, c, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) {
        state.SkipWithError("encoder could not be opened");
    } else {
        SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::int64_t index = 0;
        std::size_t bytes = 0;
        for (auto _ : state) {
            const auto& f = frames()[std::size_t(index) % frames().size()];
            av_frame_make_writable(frame);
            const std::uint8_t* src[1] = {f->data()};
            const int stride[1] = {int(f->bytesPerRow())};
            sws_scale(sws, src, stride, 0, height, frame->data, frame->linesize);
            frame->pts = index * 1'000'000 / fps;
            avcodec_send_frame(ctx, frame);
            while (avcodec_receive_packet(ctx, packet) == 0) {
                bytes += std::size_t(packet->size);
                av_packet_unref(packet);
            }
            ++index;
        }
        state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(index));
        sws_freeContext(sws);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

BENCHMARK_CAPTURE(bareEncode, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeAndPacketize, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bareEncode, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(encodeAndPacketize, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
