#include "bench/host/glass_to_glass/bare_pipeline.h"

#include "bench/host/glass_to_glass/bare_pipewire.h"
#include "bench/host/glass_to_glass/bare_screencopy.h"
#include "bench/support/bare_video_encode.h"

// After the test headers: Xlib's macros (None, Bool) would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

namespace qm::bench::glass {

// The bare pipeline: XShm grab at 60 Hz → swscale → encoder; its pictures go to a reader thread.
Figures barePipeline(const std::string& display, bool h264, int width, int height, const Stamps& stamps,
                     Drawer& drawer, std::chrono::seconds warmUp, std::chrono::seconds length, int rate,
                     AwayRoad* road) {
    Figures failed;
    Display* x = XOpenDisplay(display.c_str());
    if (!x || !XShmQueryExtension(x)) {
        failed.problem = "no XShm";
        return failed;
    }
    const int screen = DefaultScreen(x);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(x, DefaultVisual(x, screen), 24, ZPixmap, nullptr, &segment, unsigned(width),
                                    unsigned(height));
    segment.shmid = shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * std::size_t(height), IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    XShmAttach(x, &segment);
    XSync(x, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);

    AVCodecContext* encoder = qm::bench::openBareEncoder(h264, width, height, fps, rate);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    qm::bench::KeyframeClock keyframes;
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);

    Reader reader(h264, width, height, stamps, drawer.reference());
    Decoding decoding(reader);
    auto carrier = road ? road->carrier([&](const std::uint8_t* data, std::size_t size) { decoding.push(data, size); })
                        : nullptr;
    const bool carried = !carrier || carrier->ok();

    const auto start = Clock::now(), measureFrom = start + warmUp, until = measureFrom + length;
    bool measuring = false;
    double cpuBefore = 0;
    const auto cpuNow = [&] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9 - decoding.cpuSeconds() - drawer.cpuSeconds();
    };
    for (std::int64_t n = 0; encoder && carried; ++n) {
        const auto tick = start + std::chrono::nanoseconds(n * 1'000'000'000 / fps);
        std::this_thread::sleep_until(tick);
        if (!measuring && tick >= measureFrom) {
            reader.measure(true);
            if (road) road->startEvents();
            cpuBefore = cpuNow();
            measuring = true;
        }
        if (tick >= until) break;
        XShmGetImage(x, RootWindow(x, screen), image, 0, 0, AllPlanes);
        av_frame_make_writable(frame);
        const std::uint8_t* source[1] = {reinterpret_cast<const std::uint8_t*>(image->data)};
        const int stride[1] = {image->bytes_per_line};
        sws_scale(sws, source, stride, 0, height, frame->data, frame->linesize);
        frame->pts = n * 1'000'000 / fps;
        keyframes.prepare(frame);
        avcodec_send_frame(encoder, frame);
        while (avcodec_receive_packet(encoder, packet) == 0) {
            keyframes.saw(packet);
            if (carrier) carrier->send(packet->data, std::size_t(packet->size));
            else decoding.push(packet->data, std::size_t(packet->size));
            av_packet_unref(packet);
        }
    }
    const double cpu = cpuNow() - cpuBefore;
    reader.measure(false);
    if (road) road->stopEvents();
    if (carrier) carrier->stop();
    decoding.finish();
    Figures figures = reader.figures();
    if (!encoder) figures.problem = "the encoder could not be opened";
    if (!carried) figures.problem = "no connection over the link";
    figures.cpuSeconds = cpu;
    figures.firstKeyPsnr = reader.firstKeyPsnr();

    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    XShmDetach(x, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(x);
    return figures;
}

namespace {

// One bare pipeline measured: `make` builds it with the handler its encoded units go to (the
// decoder and reader here); after the warm-up its pictures are counted for `length`, with this
// process's CPU (the decoder's left out) and the compositor's.
template <class Make>
Figures measureBare(Make make, bool h264, int width, int height, const Stamps& stamps,
                    const std::vector<std::uint8_t>& reference, pid_t compositor, std::chrono::seconds warmUp,
                    std::chrono::seconds length, AwayRoad* road = nullptr) {
    Reader reader(h264, width, height, stamps, reference);
    Decoding decoding(reader);
    Figures figures;
    auto carrier = road ? road->carrier([&](const std::uint8_t* data, std::size_t size) { decoding.push(data, size); })
                        : nullptr;
    if (carrier && !carrier->ok()) {
        figures.problem = "no connection over the link";
        return figures;
    }
    {
        const auto bare = make([&](const std::uint8_t* data, std::size_t size) {
            if (carrier) carrier->send(data, size);
            else decoding.push(data, size);
        });
        const auto cpuNow = [&] {
            timespec t{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
            return double(t.tv_sec) + double(t.tv_nsec) / 1e9 - decoding.cpuSeconds();
        };
        std::this_thread::sleep_for(warmUp);
        if (!bare->problem().empty() || !reader.sawKeyframe()) {
            figures.problem = !bare->problem().empty()
                                  ? bare->problem()
                                  : "no key frame arrived (" + std::to_string(bare->pictures()) + " pictures)";
        } else {
            reader.measure(true);
            if (road) road->startEvents();
            const double before = cpuNow();
            const double compositorBefore = compositor ? processSeconds(compositor) : NAN;
            std::this_thread::sleep_for(length);
            const double cpu = cpuNow() - before;
            const double compositorCpu = compositor ? processSeconds(compositor) - compositorBefore : NAN;
            reader.measure(false);
            if (road) road->stopEvents();
            figures = reader.figures();
            figures.cpuSeconds = cpu;
            figures.compositorCpuSeconds = compositorCpu;
            figures.firstKeyPsnr = reader.firstKeyPsnr();
        }
    }
    if (carrier) carrier->stop();
    decoding.finish();
    return figures;
}

}  // namespace

// The bare Wayland pipeline on a screen cast of its own: a plain pw_stream into swscale and the
// encoder (BarePipeWire), its pictures to a reader thread as in the X11 bare pipeline.
// A round whose stream brought no picture at all is measured once more: mutter 43 at times sends
// its other casts nothing for some seconds after a remote-desktop session of the host's ended, and
// the baseline is the pipeline's, not that pause's. The row says so.
Figures bareWayland(qm::bench::ScreenCast& cast, const qm::test::WaylandSession& session, bool h264, int width,
                    int height, const Stamps& stamps, const std::vector<std::uint8_t>& reference, pid_t compositor,
                    std::chrono::seconds warmUp, std::chrono::seconds length, int rate, AwayRoad* road) {
    const auto once = [&] {
        return measureBare(
            [&](qm::bench::BarePipeWire::UnitHandler onUnit) {
                return std::make_unique<qm::bench::BarePipeWire>(cast.takeRemote(), session.runtimeDir(), cast.node(),
                                                                 h264, width, height, std::move(onUnit), rate);
            },
            h264, width, height, stamps, reference, compositor, warmUp, length, road);
    };
    auto figures = once();
    if (figures.problem == "no key frame arrived (0 pictures)") {
        figures = once();
        figures.retaken = 1;
    }
    return figures;
}

// The bare wlroots pipeline: a screen-copy client of its own into swscale and the encoder
// (BareScreencopy), its pictures to a reader thread as in the other bare pipelines.
Figures bareSway(const qm::test::SwaySession& session, bool h264, int width, int height, const Stamps& stamps,
                 const std::vector<std::uint8_t>& reference, pid_t compositor, std::chrono::seconds warmUp,
                 std::chrono::seconds length) {
    return measureBare(
        [&](qm::bench::BareScreencopy::UnitHandler onUnit) {
            return std::make_unique<qm::bench::BareScreencopy>(session.socket(), h264, width, height, std::move(onUnit));
        },
        h264, width, height, stamps, reference, compositor, warmUp, length);
}


}  // namespace qm::bench::glass
