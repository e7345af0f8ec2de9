// The screen path at 1920 x 1080 under Xvfb: capture (MIT-SHM) + encode + packetize per frame,
// the capture of the next frame overlapping the encode of the last as in the running pipeline,
// against the bare libavcodec encode of the same captured frames in the same run (aim: at least
// 0.8 of the bare encode's frames per second), and the latency from a change of the root window's
// colour to the first packet that carries it, through the capture thread at 30 fps (aim: under
// two frame intervals, 66 ms).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bare_video_encode.h"
#include "bench/support/change_to_packet.h"
#include "host/sharing/video/screen_source.h"
#include "platform/capture/x11_grabber.h"
#include "kit/media/video_encoder.h"
#include "platform/display/displays.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using qm::media::MediaTime;
using qm::media::PixelBuffer;
using qm::media::VideoEncoder;
using qm::media::VideoPacket;
using Codec = VideoPacket::Codec;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920, height = 1080, fps = 60, bitrate = 8'000'000;

// One Xvfb for every benchmark, with a connection that paints on its root window.
struct Server {
    qm::test::TempDir dir;
    qm::test::ChildProcess xvfb;
    std::optional<int> display;
    Display* painter = nullptr;
    std::uint32_t monitor = 0;
    std::vector<std::shared_ptr<const PixelBuffer>> captured;  // frames the capture benchmark read

    Server() {
        av_log_set_level(AV_LOG_ERROR);
        display = qm::test::startXServer({"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!display) return;
        painter = XOpenDisplay(name().c_str());
        if (auto displays = qm::platform_display::openX11Displays(name()))
            monitor = displays->mainDisplay().value_or(0);
    }
    ~Server() {
        if (painter) XCloseDisplay(painter);
    }
    std::string name() const { return ":" + std::to_string(*display); }

    // Changes part of the screen: stripes and text-sized blocks whose colours follow i.
    void paint(int i) {
        Window root = DefaultRootWindow(painter);
        GC gc = DefaultGC(painter, DefaultScreen(painter));
        for (int band = 0; band < 24; ++band) {
            XSetForeground(painter, gc, 0x102030u * unsigned(band + i) ^ 0x3366ccu);
            XFillRectangle(painter, root, gc, (i * 13 + band * 80) % width, band * 45, 300, 40);
        }
        XSync(painter, False);
    }
    void setRoot(unsigned long rgb) {
        Window root = DefaultRootWindow(painter);
        XSetWindowBackground(painter, root, rgb);
        XClearWindow(painter, root);
        XSync(painter, False);
    }
};

Server& server() {
    static Server s;
    return s;
}

void captureEncodePacketize(benchmark::State& state, Codec codec) {
    auto& s = server();
    if (!s.display || !s.painter) return state.SkipWithError("Xvfb did not start");
    auto opened = qm::platform_capture::openX11Grabber(s.name(), {qm::platform_capture::CaptureTarget::Kind::monitor, s.monitor, true});
    if (!opened.grabber) return state.SkipWithError(("no capture: " + opened.detail).c_str());
    auto& grabber = *opened.grabber;
    std::atomic<std::size_t> bytes{0};
    auto made = VideoEncoder::create(width, height, fps, bitrate, 2, codec,
                                     [&](VideoPacket p) { bytes += p.serialized().size(); });
    if (!made) return state.SkipWithError("encoder could not be created");
    auto& encoder = *made.value();
    std::vector<std::shared_ptr<PixelBuffer>> buffers;
    for (int i = 0; i < 4; ++i) buffers.push_back(std::make_shared<PixelBuffer>(*PixelBuffer::make(width, height)));
    s.captured.clear();
    std::int64_t index = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.paint(int(index));  // the change is the screen's, not ours
        state.ResumeTiming();
        auto& buffer = buffers[std::size_t(index) % buffers.size()];
        while (buffer.use_count() > 1) encoder.flush();
        auto outcome = grabber.grab(buffer->data(), buffer->bytesPerRow());
        if (outcome != qm::platform_capture::GrabOutcome::frame) {
            state.SkipWithError("the capture gave no frame");
            break;
        }
        if (s.captured.size() < 16) {  // kept for the bare encode, outside the measured time
            state.PauseTiming();
            s.captured.push_back(std::make_shared<const PixelBuffer>(*buffer));
            state.ResumeTiming();
        }
        // As in the running pipeline, the next capture overlaps the encode of this frame; a frame
        // the encoder cannot take yet waits for it.
        auto pts = MediaTime::micros(index * 1'000'000 / fps);
        auto taken = encoder.encode(buffer, pts);
        while (taken && !*taken) {
            encoder.flush();
            taken = encoder.encode(buffer, pts);
        }
        ++index;
    }
    encoder.flush();
    state.counters["fps"] = benchmark::Counter(double(index), benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = benchmark::Counter(double(bytes.load()) / double(std::max<std::int64_t>(index, 1)));
}

void bareEncode(benchmark::State& state, Codec codec) {
    auto& s = server();
    if (s.captured.empty()) return state.SkipWithError("no captured frames (run the capture benchmark first)");
    qm::bench::bareVideoEncode(state, codec == Codec::h264, width, height, fps, bitrate, s.captured);
}

// Root colour change to the first packet made from a frame that shows it.
void colourChangeToPacket(benchmark::State& state, Codec codec) {
    auto& s = server();
    if (!s.display || !s.painter) return state.SkipWithError("Xvfb did not start");
    qm::bench::ChangeToPacket how;
    how.opener = [name = s.name()](const qm::platform_capture::CaptureTarget& target) {
        return qm::platform_capture::openX11Grabber(name, target);
    };
    how.display = s.monitor;
    how.width = width;
    how.height = height;
    how.sampleX = width / 2;
    how.sampleY = height / 2;
    how.colour = [](int i) { return i % 2 ? 0x3366ccu : 0xcc6633u; };
    how.change = [&](int i) { s.setRoot(how.colour(i)); };
    qm::bench::changeToPacket(state, codec, how);
}

BENCHMARK_CAPTURE(captureEncodePacketize, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bareEncode, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(captureEncodePacketize, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bareEncode, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(colourChangeToPacket, h264, Codec::h264)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK_CAPTURE(colourChangeToPacket, hevc, Codec::hevc)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
