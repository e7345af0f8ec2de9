/*
 * Converts pictures through a libswscale context kept from call to call. A change of size or
 * format on either side rebuilds the context; otherwise a call only wraps both pictures' planes in
 * borrowed frames and lets the library scale one into the other. The thread count is fixed when
 * the context is built.
 */
#include "kit/media/picture_converter.h"

#include <algorithm>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "kit/media/ffmpeg_handles.h"

namespace qm::media {

namespace {

// Below this many pixels a conversion is quick enough on one thread.
constexpr long sharedFrom = 640L * 480L;
constexpr int mostThreads = 8;

// Release callback for the borrowed planes: it does nothing, since their memory stays with the
// caller.
void keepMemory(void*, std::uint8_t*) {}

// A frame over memory it does not own, as the converter's frame interface wants it: a frame
// without buffers would be copied before it is read, or written in a copy.
std::unique_ptr<AVFrame, FrameDeleter> borrowedFrame(const PictureLayout& picture) {
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!frame) return frame;
    frame->format = picture.format;
    frame->width = picture.width;
    frame->height = picture.height;
    // Stops at the first null plane, so planes must be filled from index 0 without gaps.
    for (int i = 0; i < 4 && picture.planes[i]; ++i) {
        // The const has to go because one layout type describes both the source and the target,
        // which is written.
        auto* data = const_cast<std::uint8_t*>(picture.planes[i]);
        frame->data[i] = data;
        frame->linesize[i] = picture.strides[i];
        // Its size is not read: the frame's planes are.
        frame->buf[i] = av_buffer_create(data, 1, keepMemory, nullptr, 0);
        if (!frame->buf[i]) return nullptr;
    }
    return frame;
}

}  // namespace

struct PictureConverter::Context {
    std::unique_ptr<SwsContext, SwsDeleter> sws;
    int fromWidth = 0, fromHeight = 0, toWidth = 0, toHeight = 0;
    AVPixelFormat fromFormat = AV_PIX_FMT_NONE, toFormat = AV_PIX_FMT_NONE;
};

PictureConverter::PictureConverter() : context_(std::make_unique<Context>()) {}
PictureConverter::~PictureConverter() = default;

int PictureConverter::threadsFor(AVPixelFormat format, int width, int height) {
    // Multiplied as long, as the limit is. 1920x1080 makes 2,073,600 pixels, above the limit of
    // 307,200, so a BGRA source of that size is shared.
    if (format != AV_PIX_FMT_BGRA || long(width) * height < sharedFrom) return 1;
    // hardware_concurrency may return 0 when the count is unknown; the clamp makes that one
    // thread.
    return std::clamp(int(std::thread::hardware_concurrency()), 1, mostThreads);
}

bool PictureConverter::convert(const PictureLayout& from, const PictureLayout& to) {
    auto& c = *context_;
    if (!c.sws || c.fromWidth != from.width || c.fromHeight != from.height || c.fromFormat != from.format ||
        c.toWidth != to.width || c.toHeight != to.height || c.toFormat != to.format) {
        // Dropped before anything can fail: after an early return no context is left, so the next
        // call builds one even if its sizes match the recorded ones.
        c.sws.reset();
        if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0 || from.format < 0 ||
            to.format < 0)
            return false;
        std::unique_ptr<SwsContext, SwsDeleter> made(sws_alloc_context());
        if (!made) return false;
        SwsContext* s = made.get();
        // The larger width and height of the two sides count, so a small BGRA picture scaled up to
        // a large one is shared too.
        const int threads =
            threadsFor(from.format, std::max(from.width, to.width), std::max(from.height, to.height));
        const bool set = av_opt_set_int(s, "srcw", from.width, 0) >= 0 && av_opt_set_int(s, "srch", from.height, 0) >= 0 &&
                         av_opt_set_int(s, "src_format", from.format, 0) >= 0 &&
                         av_opt_set_int(s, "dstw", to.width, 0) >= 0 && av_opt_set_int(s, "dsth", to.height, 0) >= 0 &&
                         av_opt_set_int(s, "dst_format", to.format, 0) >= 0 &&
                         av_opt_set_int(s, "sws_flags", SWS_BILINEAR, 0) >= 0 &&
                         av_opt_set_int(s, "threads", threads, 0) >= 0;
        if (!set || sws_init_context(s, nullptr, nullptr) < 0) return false;
        // Stored only once initialised, together with the sizes and formats the next call
        // compares.
        c.sws = std::move(made);
        c.fromWidth = from.width, c.fromHeight = from.height, c.fromFormat = from.format;
        c.toWidth = to.width, c.toHeight = to.height, c.toFormat = to.format;
    }
    auto source = borrowedFrame(from);
    auto target = borrowedFrame(to);
    if (!source || !target) return false;
    return sws_scale_frame(c.sws.get(), target.get(), source.get()) >= 0;
}

}  // namespace qm::media
