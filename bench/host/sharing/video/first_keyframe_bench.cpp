// How sharp the first picture a phone sees is: a text-heavy 1280 x 800 screen (an xterm full of a
// directory listing on Xvfb) is read from the root window, encoded as the first frame of a
// session at the bit rate a viewer starts with (and at the lower rates adaptation may have
// reached before a source switch restarts the pipeline), decoded as the phone decodes it, and
// compared with the screen read. Aim: PSNR of at least 32 dB at every rate. Prints a table;
// run by hand.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/sharing/video/bitrate_policy.h"
#include "kit/media/video_decoder.h"
#include "kit/media/video_depacketizer.h"
#include "kit/media/video_encoder.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using qm::media::MediaTime;
using qm::media::PixelBuffer;
using qm::media::VideoPacket;
using Codec = VideoPacket::Codec;

constexpr int width = 1280, height = 800, fps = 60;

std::optional<PixelBuffer> readRoot(Display* display) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    auto picture = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            picture->setPixel(x, y, {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16), 255});
        }
    XDestroyImage(image);
    return picture;
}

// Over the red, green and blue of every pixel.
double psnr(const PixelBuffer& a, const PixelBuffer& b) {
    double sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto p = a.pixel(x, y), q = b.pixel(x, y);
            for (auto [u, v] : {std::pair{p.red, q.red}, std::pair{p.green, q.green}, std::pair{p.blue, q.blue}}) {
                const double d = double(u) - double(v);
                sum += d * d;
            }
        }
    const double mse = sum / (3.0 * width * height);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Result {
    std::size_t bytes = 0;
    double decibels = 0;
};

std::optional<Result> firstKeyframe(const std::shared_ptr<const PixelBuffer>& screen, Codec codec, int bitrate) {
    std::mutex mutex;
    std::vector<VideoPacket> packets;
    auto encoder = qm::media::VideoEncoder::create(width, height, fps, bitrate, 2, codec, [&](VideoPacket p) {
        std::lock_guard guard(mutex);
        packets.push_back(std::move(p));
    });
    if (!encoder) return std::nullopt;
    if (auto taken = (*encoder)->encode(screen, MediaTime::micros(0)); !taken || !*taken) return std::nullopt;
    (*encoder)->flush();
    std::lock_guard guard(mutex);
    if (packets.empty() || !packets[0].isKeyframe) return std::nullopt;
    qm::media::VideoDepacketizer depacketizer;
    qm::media::VideoDecoder decoder;
    auto sample = depacketizer.sampleBuffer(packets[0], false);
    if (!sample || !*sample) return std::nullopt;
    auto pictures = decoder.decode(**sample);
    if (!pictures || pictures->empty()) return std::nullopt;
    return Result{packets[0].serialized().size(), psnr(pictures->front(), *screen)};
}

}  // namespace

int main() {
    av_log_set_level(AV_LOG_ERROR);
    qm::test::TempDir dir;
    qm::test::ChildProcess xvfb;
    const auto number = qm::test::startXServer(
        {"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
        dir.file("xvfb.log"), xvfb);
    if (!number) {
        std::puts("skipped: Xvfb did not start");
        return 0;
    }
    const std::string name = ":" + std::to_string(*number);
    qm::test::ChildProcess xterm({"env", "DISPLAY=" + name, "xterm", "-fa", "Monospace", "-fs", "8", "-geometry",
                                  "200x70+0+0", "-e", "sh", "-c", "ls -lR /usr/include | head -400; sleep 60"},
                                 dir.file("xterm.log"));
    Display* display = XOpenDisplay(name.c_str());
    if (!display) {
        std::puts("skipped: no connection to Xvfb");
        return 0;
    }
    // The listing is drawn once the root window stops changing.
    std::optional<PixelBuffer> screen;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = readRoot(display);
        if (screen && now && psnr(*screen, *now) == 99 && psnr(*now, *PixelBuffer::make(width, height)) < 30) break;
        screen = std::move(now);
    }
    XCloseDisplay(display);
    if (!screen) {
        std::puts("skipped: the screen could not be read");
        return 0;
    }
    const auto shared = std::make_shared<const PixelBuffer>(std::move(*screen));

    namespace video = qm::host::video;
    std::printf("first key frame of a text-heavy %dx%d screen at %d fps (aim: >= 32 dB)\n", width, height, fps);
    std::printf("%-6s %12s %12s %10s\n", "codec", "bit rate", "key bytes", "PSNR dB");
    for (Codec codec : {Codec::h264, Codec::hevc})
        for (int bitrate : {video::initialBitrate, video::qualityBitrate(qm::wire::StreamQuality::balanced),
                            video::qualityBitrate(qm::wire::StreamQuality::dataSaver), video::lowestBitrate}) {
            auto result = firstKeyframe(shared, codec, bitrate);
            if (!result) {
                std::printf("%-6s %12d %12s %10s\n", codec == Codec::h264 ? "h264" : "hevc", bitrate, "-", "failed");
                continue;
            }
            std::printf("%-6s %12d %12zu %10.2f\n", codec == Codec::h264 ? "h264" : "hevc", bitrate, result->bytes,
                        result->decibels);
        }
    return 0;
}
