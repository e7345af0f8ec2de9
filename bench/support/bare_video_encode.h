// The baseline that video benchmarks compare against: libavcodec's own encode (x264 or x265) of
// the same BGRA frames with the settings VideoEncoder uses, one frame per benchmark iteration, and
// the encoder so opened for baselines of their own. Header-only; used from a benchmark's own thread.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/media/pixel_buffer.h"
#include "kit/media/video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace qm::bench {

// libx264 or libx265 opened as VideoEncoder opens it; nothing when it cannot be.
inline AVCodecContext* openBareEncoder(bool h264, int width, int height, int fps, int bitrate) {
    const AVCodec* c = avcodec_find_encoder_by_name(h264 ? "libx264" : "libx265");
    AVCodecContext* ctx = c ? avcodec_alloc_context3(c) : nullptr;
    if (!ctx) return nullptr;
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 1'000'000};
    ctx->framerate = AVRational{fps, 1};
    ctx->gop_size = fps * int(std::chrono::duration_cast<std::chrono::seconds>(media::VideoEncoder::maxKeyframeInterval()).count());
    ctx->max_b_frames = 0;
    ctx->colorspace = AVCOL_SPC_SMPTE170M;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->thread_count = 0;
    ctx->bit_rate = 0;  // constant quality under the rate cap
    ctx->rc_max_rate = ctx->rc_buffer_size = bitrate;
    av_opt_set(ctx->priv_data, "crf", h264 ? "26" : "30", 0);
    av_opt_set(ctx->priv_data, "profile", "main", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
    av_opt_set(ctx->priv_data, "preset", h264 ? "superfast" : "ultrafast", 0);
    if (h264) ctx->qcompress = 1.0f;
    else
        av_opt_set(ctx->priv_data, "x265-params",
                   "log-level=error:repeat-headers=1:open-gop=0:bframes=0:frame-threads=1:rc-lookahead=0:qcomp=1", 0);
    if (avcodec_open2(ctx, c, nullptr) < 0) avcodec_free_context(&ctx);
    return ctx;
}

// VideoEncoder makes a keyframe at least every 10 seconds of the clock (or what
// QM_VIDEO_KEYFRAME_INTERVAL_S sets for it), whatever the frame rate;
// the codec's own interval counts frames (10 seconds only at the configured rate). A bare
// pipeline that reads fewer pictures a second asks for its keyframes the same way.
class KeyframeClock {
  public:
    // Before `frame` goes to the encoder.
    void prepare(AVFrame* frame) {
        const auto now = std::chrono::steady_clock::now();
        const bool due = !last_ || now - *last_ >= media::VideoEncoder::maxKeyframeInterval();
        frame->pict_type = due ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (due) last_ = now;
    }
    // For each packet from the encoder: a keyframe it made of its own accord starts the count again.
    void saw(const AVPacket* packet) {
        if (packet->flags & AV_PKT_FLAG_KEY) last_ = std::chrono::steady_clock::now();
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

inline void bareVideoEncode(benchmark::State& state, bool h264, int width, int height, int fps, int bitrate,
                            const std::vector<std::shared_ptr<const media::PixelBuffer>>& frames) {
    if (frames.empty()) return state.SkipWithError("no frames to encode");
    AVCodecContext* ctx = openBareEncoder(h264, width, height, fps, bitrate);
    if (!ctx) return state.SkipWithError("encoder could not be opened");
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        state.SkipWithError("no frame buffer");
    } else {
        SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::int64_t index = 0;
        std::size_t bytes = 0;
        for (auto _ : state) {
            const auto& f = frames[std::size_t(index) % frames.size()];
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
        state.counters["fps"] = benchmark::Counter(double(index), benchmark::Counter::kIsRate);
        sws_freeContext(sws);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
}

}  // namespace qm::bench
