// Glass to glass: a drawn picture to the decoded picture on the far side. On an Xvfb screen a small
// window shows a frame number as large black and white blocks, redrawn at 60 Hz and stamped with
// the time each number reached the screen, over a still background of text and coloured panels. The host program (the host
// driver in its namespaces) serves the scripted phone, which hands each video record to this
// program through a pipe as it arrives; here it is decoded and the number read back. Printed, for
// 1280x720, 1280x800 and 1920x1080, HEVC (a phone's session) and H.264 (a computer viewing this one):
// latency from draw to decoded picture (median, 95th percentile), distinct pictures decoded per
// second, the host process's CPU seconds per second of video, and the luma PSNR of decoded
// pictures (the first key frame and the mean of a sample) against what was drawn. The drawing's
// phase moves at random once a second, so every path meets the drawing at every phase.
//
// The baseline in the same run: the bare pipeline one would assemble from FFmpeg on this machine,
// an XShm grab of the root window at 60 Hz, swscale, the same encoder with the same settings, and
// the same decoder and reader, in this process.
//
// "wayland": the same on a headless GNOME Wayland session (mutter, PipeWire, the desktop portal,
// its dialog answered as a person would): a full-screen GTK window shows the number on a still
// background of its own, a new number on each tick of its frame clock, stamped once painted and
// handed to the compositor; the host driver runs in the session. The bare pipeline there is a
// plain PipeWire consumer of a screen cast of its own (BarePipeWire: a pw_stream, swscale and the
// same encoder settings) into the same reader, once on the portal's screen cast and once on
// mutter's own (org.gnome.Mutter.ScreenCast). Its rows and the host's say how many numbers the
// window drew while they were measured; "both" runs X11 and then Wayland for each size and
// compares the Wayland host with the X11 host of the same run. The compositor's CPU (which
// composes and casts the screen) is printed beside each Wayland row's.
//
// "sway": the same on a headless sway (wlroots), the host on the compositor's own screen copy; the
// bare pipeline there is a plain screen-copy client of its own (BareScreencopy: copies on change,
// swscale and the same encoder settings) into the same reader, the two taking turns in rounds.
//
// Run by hand, as root (network namespaces):
//   host_glass_to_glass_bench [x11|wayland|both|sway] [seconds per measurement, default 10] [hevc|h264] [WIDTHxHEIGHT]
// QM_GLASS_LINK puts a tc queueing discipline on what the host sends ("tbf rate 2mbit burst 32kb
// latency 300ms": a slow road); QM_GLASS_TIMELINE prints the worst latency of each 60 pictures;
// QM_GLASS_ROUNDS splits each Wayland measurement into that many turns of its paths (default 2);
// QM_GLASS_REFRESH=120 runs the Wayland screen at 120 Hz with the window still drawing 60 numbers
// a second (see main). The host process's id is printed as each screen starts, for a profiler.
#include "bench/host/glass_to_glass/bare_pipewire.h"
#include "bench/host/glass_to_glass/bare_screencopy.h"
#include "bench/host/glass_to_glass/screen_casts.h"
#include "bench/support/bare_video_encode.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"

// After the test headers: Xlib's macros (None, Bool) would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::test::json;

constexpr int fps = 60, bitrate = 12'000'000;  // the host's rate and starting bitrate
constexpr int block = 32, bits = 16;             // the number: 16 blocks, and below them their inverse
constexpr int patternX = 64, patternY = 64, patternW = block * bits, patternH = 2 * block;

bool patternBit(int n, int x, int y) {  // within the pattern window
    const bool bit = (n >> (x / block)) & 1;
    return y < block ? bit : !bit;
}

// Limited-range BT.601 luma, as the encoders are fed.
std::uint8_t luma(std::uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return std::uint8_t(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0));
}

// When each number reached the screen (steady clock, ns); 0 for not yet.
struct Stamps {
    std::vector<std::atomic<std::int64_t>> at = std::vector<std::atomic<std::int64_t>>(1 << bits);
};

double threadSeconds(pthread_t thread) {
    clockid_t id;
    timespec t{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The process named `name` at or below `pid`; 0 when there is none.
pid_t findBelow(pid_t pid, const std::string& name) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string own;
    std::getline(comm, own);
    if (own == name) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;)
        if (pid_t found = findBelow(child, name)) return found;
    return 0;
}

// Redraws the number at 60 Hz in an undecorated window over the background on the root window.
class Drawer {
public:
    Drawer(const std::string& display, int width, int height, Stamps& stamps) : stamps_(stamps) {
        x_ = XOpenDisplay(display.c_str());
        if (!x_) return;
        const int screen = DefaultScreen(x_);
        Window root = RootWindow(x_, screen);
        Visual* visual = DefaultVisual(x_, screen);
        GC gc = DefaultGC(x_, screen);
        // The still part of the screen: lines of text in the server's fixed font on white, and a
        // few coloured panels, read back as the reference for the reader's PSNR.
        Pixmap wallpaper = XCreatePixmap(x_, root, unsigned(width), unsigned(height), 24);
        XSetForeground(x_, gc, 0xffffffu);
        XFillRectangle(x_, wallpaper, gc, 0, 0, unsigned(width), unsigned(height));
        for (int panel = 0; panel < 6; ++panel) {
            XSetForeground(x_, gc, 0x2060a0u + 0x301808u * unsigned(panel));
            XFillRectangle(x_, wallpaper, gc, (panel * 337) % (width - 200), 200 + (panel * 151) % (height - 300), 200, 90);
        }
        XSetForeground(x_, gc, 0x202020u);
        const std::string words = "The quick brown fox jumps over the lazy dog; 0123456789 (pack my box with five dozen liquor jugs) ";
        for (int line = 0, y = patternY + patternH + 20; y < height; ++line, y += 15) {
            std::string text;
            while (int(text.size()) * 6 < width) text += words.substr(std::size_t(line * 7) % words.size()) + words;
            XDrawString(x_, wallpaper, gc, 4, y, text.data(), int(text.size()));
        }
        XSetWindowBackgroundPixmap(x_, root, wallpaper);
        XClearWindow(x_, root);
        XSync(x_, False);
        XImage* screenImage = XGetImage(x_, root, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        if (screenImage) {
            reference_.resize(std::size_t(width) * std::size_t(height));
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    reference_[std::size_t(y) * std::size_t(width) + std::size_t(x)] = luma(std::uint32_t(XGetPixel(screenImage, x, y)));
            XDestroyImage(screenImage);
        }
        // The pointer in the bottom right corner: a host that draws it in adds almost nothing.
        XWarpPointer(x_, 0, root, 0, 0, 0, 0, width - 1, height - 1);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        window_ = XCreateWindow(x_, root, patternX, patternY, patternW, patternH, 0, 24, InputOutput, visual,
                                CWOverrideRedirect, &attributes);
        XMapRaised(x_, window_);
        XSync(x_, False);
        pattern_.resize(std::size_t(patternW) * patternH);
        image_ = XCreateImage(x_, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pattern_.data()), patternW, patternH, 32, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~Drawer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (x_) XCloseDisplay(x_);
    }
    bool ok() const { return x_ != nullptr && !reference_.empty(); }
    // The luma of the screen without the window, row by row.
    const std::vector<std::uint8_t>& reference() const { return reference_; }
    double cpuSeconds() { return threadSeconds(thread_.native_handle()); }

private:
    // Once a second the drawing's clock moves on by part of a frame interval, chosen at random: a
    // capture or an encoder that keeps its own 60 Hz rhythm would otherwise meet the drawing at one
    // phase for a whole run, and that phase (anything from 0 to 16.7 ms) would decide the figures.
    void run() {
        auto start = Clock::now();
        std::minstd_rand shifts(7);
        GC gc = DefaultGC(x_, DefaultScreen(x_));
        for (int n = 1; !stop_; ++n) {
            if (n % fps == 0) start += std::chrono::microseconds(shifts() % (1'000'000 / fps));
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(n) * 1'000'000'000 / fps));
            const int number = n % (1 << bits);
            for (int y = 0; y < patternH; ++y)
                for (int x = 0; x < patternW; ++x)
                    pattern_[std::size_t(y) * patternW + std::size_t(x)] = patternBit(number, x, y) ? 0xffffffu : 0;
            XPutImage(x_, window_, gc, image_, 0, 0, 0, 0, patternW, patternH);
            XSync(x_, False);
            stamps_.at[std::size_t(number)] = Clock::now().time_since_epoch().count();
        }
    }

    Stamps& stamps_;
    Display* x_ = nullptr;
    Window window_ = 0;
    std::vector<std::uint32_t> pattern_;
    std::vector<std::uint8_t> reference_;
    XImage* image_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The still background the Wayland window shows (0xRRGGBB, row by row): white, the X11 screen's
// coloured panels, and lines of small glyph-like marks where the X11 screen has text.
std::vector<std::uint32_t> stillBackground(int width, int height) {
    std::vector<std::uint32_t> pixels(std::size_t(width) * std::size_t(height), 0xffffffu);
    const auto fill = [&](int x0, int y0, int w, int h, std::uint32_t rgb) {
        for (int y = std::max(y0, 0); y < std::min(y0 + h, height); ++y)
            for (int x = std::max(x0, 0); x < std::min(x0 + w, width); ++x) pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = rgb;
    };
    for (int panel = 0; panel < 6; ++panel)
        fill((panel * 337) % (width - 200), 200 + (panel * 151) % (height - 300), 200, 90, 0x2060a0u + 0x301808u * unsigned(panel));
    std::uint32_t seed = 12345;
    for (int y = patternY + patternH + 20; y < height; y += 15)
        for (int x = 4; x + 6 <= width; x += 6) {
            seed = seed * 1103515245u + 12345u;
            if ((seed >> 16) % 7 == 0) continue;  // a space
            for (int bit = 0; bit < 35; ++bit)    // a 5x7 mark
                if ((seed >> (bit % 29)) & 1 && (bit * 7 + int(seed >> 24)) % 3) fill(x + bit % 5, y - 8 + bit / 5, 1, 1, 0x202020u);
        }
    return pixels;
}

// Redraws the number from a Wayland window (wayland_pattern.py) in the session; its stamps come
// through a pipe.
class WaylandDrawer {
public:
    // In a session of mutter's or of sway's: its wrap() runs a program there. `refresh`: the
    // screen's rate; the window draws 60 numbers a second at 120 Hz too (by its clock's time).
    template <class Session>
    WaylandDrawer(Session& session, Stamps& stamps, int refresh = 60) : stamps_(stamps) {
        const auto pixels = stillBackground(session.width, session.height);
        reference_.reserve(pixels.size());
        std::vector<std::uint8_t> bgra;
        bgra.reserve(pixels.size() * 4);
        for (const auto rgb : pixels) {
            reference_.push_back(luma(rgb));
            bgra.insert(bgra.end(), {std::uint8_t(rgb), std::uint8_t(rgb >> 8), std::uint8_t(rgb >> 16), 0xff});
        }
        const auto background = dir_.file("background.bgra"), pipe = dir_.file("stamps");
        std::ofstream(background, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()), std::streamsize(bgra.size()));
        ::mkfifo(pipe.c_str(), 0600);
        reading_ = std::thread([this, pipe] {
            std::ifstream lines(pipe);
            long long number = 0, at = 0;
            while (lines >> number >> at) {
                if (number >= 0 && number < (1 << bits)) stamps_.at[std::size_t(number)] = at;
            }
        });
        window_ = std::make_unique<qm::test::ChildProcess>(
            // GTK's cairo renderer repaints only the number: its GL renderer, in software here,
            // takes two cores for a full-screen window at 1920x1080 and cannot keep up beside the
            // compositor and the pipelines.
            session.wrap({"GSK_RENDERER=cairo", "/usr/bin/python3", qm::test::sourcePath("bench/host/glass_to_glass/wayland_pattern.py"), background,
                          std::to_string(session.width), std::to_string(session.height), std::to_string(patternX),
                          std::to_string(patternY), std::to_string(block), std::to_string(bits), pipe,
                          std::to_string(std::max(1, refresh / 60))}),
            dir_.file("window.log"));
        for (const auto until = Clock::now() + 30s; Clock::now() < until && window_->running(); std::this_thread::sleep_for(100ms))
            if (window_->log().find("MAPPED") != std::string::npos) {
                mapped_ = true;
                break;
            }
    }
    ~WaylandDrawer() {
        window_->stop();
        if (!mapped_) {  // the window may never have opened the pipe
            const int unblock = ::open(dir_.file("stamps").c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
        }
        reading_.join();
    }
    bool ok() const { return mapped_; }
    std::string log() const { return window_->log(); }
    const std::vector<std::uint8_t>& reference() const { return reference_; }

private:
    Stamps& stamps_;
    qm::test::TempDir dir_;
    std::vector<std::uint8_t> reference_;
    std::thread reading_;
    std::unique_ptr<qm::test::ChildProcess> window_;
    bool mapped_ = false;
};

struct Figures {
    std::vector<double> latencies;  // ms, one per distinct number read
    int distinct = 0, unreadable = 0;
    int drawn = 0;  // numbers that reached the screen while measuring
    double seconds = 0, cpuSeconds = 0;
    double compositorCpuSeconds = NAN;  // Wayland: the compositor's (mutter's, sway's), which composes and casts the screen
    double firstKeyPsnr = NAN;
    std::vector<double> psnr;
    std::string problem;
    int retaken = 0;  // rounds measured again: the compositor sent the first try no picture

    double percentile(double p) const {
        if (latencies.empty()) return NAN;
        auto sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size() - 1) + 0.5))];
    }
    double framesPerSecond() const { return seconds > 0 ? distinct / seconds : 0; }
    double drawnPerSecond() const { return seconds > 0 ? drawn / seconds : 0; }
    double meanPsnr() const {
        double sum = 0;
        for (double d : psnr) sum += d;
        return psnr.empty() ? NAN : sum / double(psnr.size());
    }
    // Another round of the same path: its pictures and times added to these.
    void add(const Figures& round) {
        retaken += round.retaken;
        if (!round.problem.empty()) {
            if (problem.empty()) problem = round.problem;
            return;
        }
        if (seconds == 0) {
            const int taken = retaken;
            *this = round;
            retaken = taken;
            return;
        }
        latencies.insert(latencies.end(), round.latencies.begin(), round.latencies.end());
        psnr.insert(psnr.end(), round.psnr.begin(), round.psnr.end());
        distinct += round.distinct;
        unreadable += round.unreadable;
        drawn += round.drawn;
        seconds += round.seconds;
        cpuSeconds += round.cpuSeconds;
        compositorCpuSeconds += round.compositorCpuSeconds;
    }
};

// Decodes whole pictures (Annex B access units) on its own thread, reads the number back and keeps
// the figures while measuring. One decoder thread, so that its CPU time is that thread's.
class Reader {
public:
    Reader(bool h264, int width, int height, const Stamps& stamps, const std::vector<std::uint8_t>& reference)
        : stamps_(stamps), width_(width), height_(height), reference_(reference) {
        const AVCodec* codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Reader() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    bool ok() const { return ctx_ != nullptr; }

    // One access unit, on the reader's thread.
    void decode(const std::uint8_t* data, std::size_t size) {
        if (!ctx_ || av_new_packet(packet_, int(size)) < 0) return;
        std::copy(data, data + size, packet_->data);
        avcodec_send_packet(ctx_, packet_);
        av_packet_unref(packet_);
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            picture(*frame_);
            av_frame_unref(frame_);
        }
    }
    void measure(bool on) {
        std::lock_guard lock(mutex_);
        if (on) {
            figures_ = {};
            seen_.assign(std::size_t(1) << bits, false);
            started_ = Clock::now();
        } else {
            const auto ended = Clock::now();
            figures_.seconds = std::chrono::duration<double>(ended - started_).count();
            const auto from = started_.time_since_epoch().count(), to = ended.time_since_epoch().count();
            for (const auto& at : stamps_.at) {
                const auto t = at.load();
                figures_.drawn += t >= from && t < to ? 1 : 0;
            }
        }
        measuring_ = on;
    }
    Figures figures() {
        std::lock_guard lock(mutex_);
        return figures_;
    }
    bool sawKeyframe() {
        std::lock_guard lock(mutex_);
        return !std::isnan(firstKeyPsnr_);
    }
    double firstKeyPsnr() {
        std::lock_guard lock(mutex_);
        return firstKeyPsnr_;
    }

private:
    void picture(const AVFrame& f) {
        const auto now = Clock::now().time_since_epoch().count();
        const bool key = f.key_frame || f.pict_type == AV_PICTURE_TYPE_I;
        std::lock_guard lock(mutex_);
        if (f.width != width_ || f.height != height_) {
            figures_.problem = "decoded " + std::to_string(f.width) + "x" + std::to_string(f.height);
            return;
        }
        int number = 0;
        for (int i = 0; i < bits; ++i) {
            const int on = blockLuma(f, i, 0), off = blockLuma(f, i, 1);
            if (std::abs(on - off) < 100) {
                number = -1;
                break;
            }
            if (on > off) number |= 1 << i;
        }
        const bool first = std::isnan(firstKeyPsnr_) && key;
        if (first) firstKeyPsnr_ = psnr(f, std::max(number, 0));
        if (!measuring_) return;
        if (number < 0) {
            ++figures_.unreadable;
            return;
        }
        if (seen_[std::size_t(number)]) return;
        seen_[std::size_t(number)] = true;
        const auto drawn = stamps_.at[std::size_t(number)].load();
        if (drawn == 0 || now < drawn) return;
        ++figures_.distinct;
        figures_.latencies.push_back(double(now - drawn) / 1e6);
        if (figures_.distinct % 15 == 1) figures_.psnr.push_back(psnr(f, number));
    }
    // The mean luma of the middle of one block of the pattern.
    int blockLuma(const AVFrame& f, int column, int row) const {
        int sum = 0;
        const int x0 = patternX + column * block + block / 4, y0 = patternY + row * block + block / 4;
        for (int y = y0; y < y0 + block / 2; ++y)
            for (int x = x0; x < x0 + block / 2; ++x) sum += f.data[0][std::ptrdiff_t(y) * f.linesize[0] + x];
        return sum / (block * block / 4);
    }
    // Luma PSNR against the screen as drawn with that number.
    double psnr(const AVFrame& f, int number) const {
        double squared = 0;
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* row = f.data[0] + std::ptrdiff_t(y) * f.linesize[0];
            const std::uint8_t* want = reference_.data() + std::size_t(y) * std::size_t(width_);
            for (int x = 0; x < width_; ++x) {
                int expected = want[x];
                if (x >= patternX && x < patternX + patternW && y >= patternY && y < patternY + patternH)
                    expected = patternBit(number, x - patternX, y - patternY) ? 235 : 16;
                const int d = int(row[x]) - expected;
                squared += double(d * d);
            }
        }
        const double mse = squared / (double(width_) * double(height_));
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    }

    const Stamps& stamps_;
    int width_, height_;
    const std::vector<std::uint8_t>& reference_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::mutex mutex_;
    bool measuring_ = false;
    Clock::time_point started_;
    std::vector<bool> seen_;
    Figures figures_;
    double firstKeyPsnr_ = NAN;
};

// The reader's own thread in a bare pipeline: access units are queued to it as they leave the
// encoder, so that the encoder never waits for the decoder.
class Decoding {
public:
    explicit Decoding(Reader& reader) : reader_(reader), thread_([this] { run(); }) {}
    ~Decoding() { finish(); }
    void push(const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(data, data + size);
        }
        more_.notify_one();
    }
    // Decodes what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        more_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    double cpuSeconds() { return thread_.joinable() ? threadSeconds(thread_.native_handle()) : 0; }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return done_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto unit = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            reader_.decode(unit.data(), unit.size());
            lock.lock();
        }
    }

    Reader& reader_;
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool done_ = false;
    std::thread thread_;
};

// The bare pipeline: XShm grab at 60 Hz → swscale → encoder; its pictures go to a reader thread.
Figures barePipeline(const std::string& display, bool h264, int width, int height, const Stamps& stamps,
                     Drawer& drawer, std::chrono::seconds warmUp, std::chrono::seconds length) {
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

    AVCodecContext* encoder = qm::bench::openBareEncoder(h264, width, height, fps, bitrate);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);

    Reader reader(h264, width, height, stamps, drawer.reference());
    Decoding decoding(reader);

    const auto start = Clock::now(), measureFrom = start + warmUp, until = measureFrom + length;
    bool measuring = false;
    double cpuBefore = 0;
    const auto cpuNow = [&] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9 - decoding.cpuSeconds() - drawer.cpuSeconds();
    };
    for (std::int64_t n = 0; encoder; ++n) {
        const auto tick = start + std::chrono::nanoseconds(n * 1'000'000'000 / fps);
        std::this_thread::sleep_until(tick);
        if (!measuring && tick >= measureFrom) {
            reader.measure(true);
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
        avcodec_send_frame(encoder, frame);
        while (avcodec_receive_packet(encoder, packet) == 0) {
            decoding.push(packet->data, std::size_t(packet->size));
            av_packet_unref(packet);
        }
    }
    const double cpu = cpuNow() - cpuBefore;
    reader.measure(false);
    decoding.finish();
    Figures figures = reader.figures();
    if (!encoder) figures.problem = "the encoder could not be opened";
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

// One bare pipeline measured: `make` builds it with the handler its encoded units go to (the
// decoder and reader here); after the warm-up its pictures are counted for `length`, with this
// process's CPU (the decoder's left out) and the compositor's.
template <class Make>
Figures measureBare(Make make, bool h264, int width, int height, const Stamps& stamps,
                    const std::vector<std::uint8_t>& reference, pid_t compositor, std::chrono::seconds warmUp,
                    std::chrono::seconds length) {
    Reader reader(h264, width, height, stamps, reference);
    Decoding decoding(reader);
    Figures figures;
    {
        const auto bare = make([&](const std::uint8_t* data, std::size_t size) { decoding.push(data, size); });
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
            const double before = cpuNow();
            const double compositorBefore = compositor ? processSeconds(compositor) : NAN;
            std::this_thread::sleep_for(length);
            const double cpu = cpuNow() - before;
            const double compositorCpu = compositor ? processSeconds(compositor) - compositorBefore : NAN;
            reader.measure(false);
            figures = reader.figures();
            figures.cpuSeconds = cpu;
            figures.compositorCpuSeconds = compositorCpu;
            figures.firstKeyPsnr = reader.firstKeyPsnr();
        }
    }
    decoding.finish();
    return figures;
}

// The bare Wayland pipeline on a screen cast of its own: a plain pw_stream into swscale and the
// encoder (BarePipeWire), its pictures to a reader thread as in the X11 bare pipeline.
// A round whose stream brought no picture at all is measured once more: mutter 43 at times sends
// its other casts nothing for some seconds after a remote-desktop session of the host's ended, and
// the baseline is the pipeline's, not that pause's. The row says so.
Figures bareWayland(qm::bench::ScreenCast& cast, const qm::test::WaylandSession& session, bool h264, int width,
                    int height, const Stamps& stamps, const std::vector<std::uint8_t>& reference, pid_t compositor,
                    std::chrono::seconds warmUp, std::chrono::seconds length) {
    const auto once = [&] {
        return measureBare(
            [&](qm::bench::BarePipeWire::UnitHandler onUnit) {
                return std::make_unique<qm::bench::BarePipeWire>(cast.takeRemote(), session.runtimeDir(), cast.node(),
                                                                 h264, width, height, std::move(onUnit));
            },
            h264, width, height, stamps, reference, compositor, warmUp, length);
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

// The host program on one screen, and its viewers.
class HostOnScreen : public qm::test::HostEndToEnd {
public:
    void TestBody() override {}

    std::string start(const std::string& size) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        std::string why;
        display = openScreen(size, {"openbox"}, why);
        if (!display) return why;
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        return shapeLink();
    }

    // QM_GLASS_LINK: a road of that shape from the host to its viewers instead of the bare veth.
    std::string shapeLink() {
        const char* link = std::getenv("QM_GLASS_LINK");
        if (!link || !*link) return "";
        const auto result = net->host.shell(std::string("tc qdisc replace dev eth0 root ") + link);
        return result.exit_status == 0 ? "" : "QM_GLASS_LINK was refused: " + result.output;
    }

    std::string namespaces() {
        if (::geteuid() != 0) return "needs root for its network namespaces";
        SetUp();
        if (!net || !net->ok) return "could not build the namespaces" + (net ? ": " + net->problem : std::string());
        return "";
    }

    // The host driver in a headless Wayland session of that size, the screen cast allowed in the
    // portal's dialog as a person allows it.
    std::string startWayland(int width, int height, int refresh) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        qm::test::WaylandSession::Options options;
        options.width = width;
        options.height = height;
        options.refresh = refresh;
        session = std::make_unique<qm::test::WaylandSession>(options);
        if (!session->unavailable().empty()) return "no Wayland session: " + session->unavailable();
        compositorPid = findBelow(::getpid(), "mutter");
        net->extraEnvironment = session->environment();
        net->extraEnvironment.push_back("QUILLMERE_WAYLAND_BACKEND=portal");  // the portal's path, not mutter's own
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        driver->writeLine("allow-screen");
        if (!session->answerDialog(false)) return "the portal's dialog could not be answered";
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
            driver->writeLine("desktop-permissions");
            auto line = driver->waitForText("driver: desktop-permissions");
            if (line && line->find("screen granted") != std::string::npos) return "";
        }
        return "the screen cast was not allowed: " + hostLog().substr(0, 2000);
    }

    // The host driver on a headless sway of that size: nobody is asked anything there.
    std::string startSway(int width, int height) {
        if (auto problem = namespaces(); !problem.empty()) return problem;
        sway = std::make_unique<qm::test::SwaySession>(qm::test::SwaySession::Options{width, height, {}});
        if (!sway->unavailable().empty()) return "no sway: " + sway->unavailable();
        compositorPid = findBelow(::getpid(), "sway");
        net->extraEnvironment = sway->environment();
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        return "";
    }

    // The host driver started again in the same session on its GNOME backend (mutter's own
    // screen cast and remote desktop), the screen allowed in the host's own window as a person
    // allows it there; the paired phone stays paired.
    std::string switchToMutter() {
        driver->writeLine("quit");
        driver->finish(10s);
        net->extraEnvironment = session->environment();
        driver = startDriver();
        hostPid = findBelow(driver->pid(), "host_driver");
        if (!hostPid) return "the host driver's process was not found";
        if (driver->transcriptText().find("desktop: Wayland (GNOME") == std::string::npos)
            return "the host did not choose mutter's own interfaces: " + driver->transcriptText().substr(0, 1500);
        driver->writeLine("allow-screen");
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
            driver->writeLine("desktop-permissions");
            auto line = driver->waitForText("driver: desktop-permissions");
            if (line && line->find("screen granted") != std::string::npos) return "";
        }
        return "the screen was not allowed: " + hostLog().substr(0, 2000);
    }

    std::string log() const { return hostLog(); }

    // A phone's session (HEVC) or a computer viewing this one (H.264), recording into `pipe`.
    std::string view(bool h264, const std::string& pipe, std::unique_ptr<qm::test::Phone>& phone) {
        phone = std::make_unique<qm::test::Phone>(net->lan);
        const auto seed = qm::test::makeSeed(seeds, h264 ? "studio" : "pocket", h264 ? 3 : 7);
        if (!h264) {
            // Paired in the first round; a later round comes back as the paired phone it is.
            if (phonePaired) {
                if (!phone->connect(qm::test::hostAddress, "Pocket", seed)) return "the phone did not connect: " + phone->transcript();
            } else {
                pair(*driver, *phone, seed, "Pocket");
                phonePaired = true;
            }
            if (!phone->await("received", "welcome", 20s)) return "the phone was not welcomed: " + phone->transcript();
            phone->command({{"op", "recordVideo"}, {"path", pipe}, {"framed", true}});
            phone->send({{"requestKeyframe", json::object()}});
            return "";
        }
        phone->command({{"op", "connect"}, {"host", qm::test::hostAddress}, {"port", 47021}, {"name", "Studio"},
                        {"seed", seed}, {"purpose", "desktop"}});
        if (!phone->await("connected")) return "the viewer did not connect: " + phone->transcript();
        phone->send({{"desktopState", {{"mode", "compare"}, {"detail", ""}}}});
        if (!driver->waitForText("driver: desktop question")) return "no question: " + driver->transcriptText();
        phone->send({{"pairingConfirmed", json::object()}});
        phone->send({{"desktopRequest", {{"control", false}, {"h264", true}}}});
        for (;;) {  // the request is the person's to answer once the viewer waits for it
            auto state = phone->await("received", "desktopState");
            if (!state) return "the viewer was not made to wait: " + phone->transcript();
            if ((*state)["message"]["desktopState"].value("mode", "") == "waiting") break;
        }
        phone->command({{"op", "recordVideo"}, {"path", pipe}, {"framed", true}});
        driver->writeLine("desktop");
        if (!driver->waitForText("driver: desktop 0 pending")) return "no request: " + driver->transcriptText();
        driver->writeLine("desktop-allow 0 view");
        if (!driver->waitForText("driver: desktop done")) return "not allowed: " + driver->transcriptText();
        return "";
    }

    qm::test::TempDir dir;
    std::unique_ptr<qm::test::WaylandSession> session;
    std::unique_ptr<qm::test::SwaySession> sway;
    std::unique_ptr<qm::test::HostDisplay> display;
    std::unique_ptr<qm::test::LineProcess> driver;
    pid_t hostPid = 0, compositorPid = 0;
    bool phonePaired = false;
};

// Answers the host's pings for that long, as a phone does: the host takes an unanswered probe for
// a congested road and lowers the bitrate. The driver's clock is moved on with the real one, once
// a second, so that its timers (the once-a-second quality step among them) run as in the program.
// A computer viewing this one (`heartbeat`) also pings every 2 s, as the program's own viewer
// does: the host ends a viewer it has not heard from in 10 s.
void answerPings(qm::test::Phone& phone, qm::test::LineProcess& driver, std::chrono::seconds length, bool heartbeat) {
    const auto until = Clock::now() + length;
    auto tick = Clock::now() + 1s;
    int ticks = 0;
    if (heartbeat) phone.send({{"ping", {{"_0", 0}}}});
    for (auto left = until - Clock::now(); left > 0s; left = until - Clock::now()) {
        const auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                   std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(tick - Clock::now())));
        if (auto ping = phone.await("received", "ping", wait)) phone.send({{"pong", (*ping)["message"]["ping"]}});
        if (Clock::now() >= tick) {
            driver.writeLine("advance 1");
            tick += 1s;
            if (heartbeat && ++ticks % 2 == 0) phone.send({{"ping", {{"_0", 0}}}});
        }
    }
}

// The host's video to a viewer, read through a pipe from the scripted phone.
Figures hostPipeline(HostOnScreen& host, bool h264, int width, int height, const Stamps& stamps,
                     const std::vector<std::uint8_t>& reference, std::chrono::seconds warmUp, std::chrono::seconds length) {
    const auto pipe = host.dir.file(h264 ? "h264.pipe" : "hevc.pipe");
    ::mkfifo(pipe.c_str(), 0600);
    Reader reader(h264, width, height, stamps, reference);
    std::thread reading([&] {
        const int fd = ::open(pipe.c_str(), O_RDONLY);
        if (fd < 0) return;
        std::vector<std::uint8_t> buffer;
        const auto full = [&](std::size_t n) {
            buffer.resize(n);
            for (std::size_t got = 0; got < n;) {
                const auto r = ::read(fd, buffer.data() + got, n - got);
                if (r <= 0) return false;
                got += std::size_t(r);
            }
            return true;
        };
        while (full(4)) {
            const std::size_t n = std::size_t(buffer[0]) << 24 | std::size_t(buffer[1]) << 16 | std::size_t(buffer[2]) << 8 | buffer[3];
            if (!full(n)) break;
            reader.decode(buffer.data(), n);
        }
        ::close(fd);
    });
    // A viewer the host let go of before the end sent no pictures for the rest: no row then.
    const auto endings = [&host] {
        const auto log = host.log();
        std::size_t n = 0;
        for (auto at = log.find("desktop sharing: Studio ended:"); at != std::string::npos;
             at = log.find("desktop sharing: Studio ended:", at + 1))
            ++n;
        return n;
    };
    const auto endedBefore = h264 ? endings() : 0;
    std::unique_ptr<qm::test::Phone> phone;
    auto problem = host.view(h264, pipe, phone);
    if (problem.empty()) {
        answerPings(*phone, *host.driver, warmUp, h264);
        if (!reader.sawKeyframe()) {
            const auto log = host.log();
            problem = "no key frame arrived; the host's log ends: " + log.substr(log.size() > 1500 ? log.size() - 1500 : 0);
        }
    }
    Figures figures;
    if (problem.empty()) {
        reader.measure(true);
        const double before = processSeconds(host.hostPid);
        const double compositorBefore = host.compositorPid ? processSeconds(host.compositorPid) : NAN;
        answerPings(*phone, *host.driver, length, h264);
        const double cpu = processSeconds(host.hostPid) - before;
        const double compositorCpu = host.compositorPid ? processSeconds(host.compositorPid) - compositorBefore : NAN;
        reader.measure(false);
        figures = reader.figures();
        figures.cpuSeconds = cpu;
        figures.compositorCpuSeconds = compositorCpu;
        figures.firstKeyPsnr = reader.firstKeyPsnr();
        if (h264 && endings() != endedBefore) problem = "the host ended the viewer's session while it was measured";
    }
    phone.reset();  // closes the recording: the reading thread sees its end
    if (reading.joinable()) {
        if (!problem.empty()) {  // the phone may never have opened the pipe
            const int unblock = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
        }
        reading.join();
    }
    if (!problem.empty()) figures.problem = problem;
    std::this_thread::sleep_for(1s);  // the capture stops once nobody watches
    return figures;
}

// A row of the table; beside it, how it compares with `against` (the bare pipeline of the same
// screen), on Wayland with what the window drew, and the compositor's CPU where it was measured.
void print(const char* path, const char* codec, const std::string& size, const Figures& f, const Figures* against,
           bool againstDrawing = false) {
    if (!f.problem.empty()) {
        std::printf("%-11s %-5s %-9s  (%s%s)\n", path, codec, size.c_str(), f.problem.c_str(),
                    f.retaken > 0 ? ", also when measured again" : "");
        return;
    }
    std::printf("%-11s %-5s %-9s %8.1f %8.1f %7.1f %8.2f %7.1f %7.1f %6d", path, codec, size.c_str(), f.percentile(0.5),
                f.percentile(0.95), f.framesPerSecond(), f.seconds > 0 ? f.cpuSeconds / f.seconds : 0, f.firstKeyPsnr,
                f.meanPsnr(), f.unreadable);
    if (!std::isnan(f.compositorCpuSeconds) && f.seconds > 0)
        std::printf("   compositor %.2f s/s", f.compositorCpuSeconds / f.seconds);
    if (againstDrawing && f.drawn > 0)
        std::printf("   drawn %.1f/s, fps %.2fx drawn", f.drawnPerSecond(), f.framesPerSecond() / f.drawnPerSecond());
    if (std::getenv("QM_GLASS_TIMELINE")) {
        std::printf("\n  worst latency of each 60 pictures, ms:");
        for (std::size_t i = 0; i < f.latencies.size(); i += 60)
            std::printf(" %.0f", *std::max_element(f.latencies.begin() + i, f.latencies.begin() + std::min(f.latencies.size(), i + 60)));
        std::printf("\n");
    }
    if (f.retaken > 0) std::printf("   (%d round%s measured again: no picture came)", f.retaken, f.retaken > 1 ? "s" : "");
    if (against && against->problem.empty() && !against->latencies.empty())
        std::printf("   vs bare: median %.2fx, p95 %+.1f ms, fps %.2fx", f.percentile(0.5) / against->percentile(0.5),
                    f.percentile(0.95) - against->percentile(0.95), f.framesPerSecond() / against->framesPerSecond());
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = "x11";
    if (!args.empty() && (args[0] == "x11" || args[0] == "wayland" || args[0] == "both" || args[0] == "sway")) {
        mode = args[0];
        args.erase(args.begin());
    }
    const bool onSway = mode == "sway";
    const bool onX11 = mode == "x11" || mode == "both", onWayland = mode == "wayland" || mode == "both";
    const auto length = std::chrono::seconds(args.size() > 0 ? std::max(2, std::atoi(args[0].c_str())) : 10);
    const std::string onlyCodec = args.size() > 1 ? args[1] : "", onlySize = args.size() > 2 ? args[2] : "";
    const auto warmUp = 3s;
    // The Wayland screen's refresh rate (QM_GLASS_REFRESH; 0: the compositor's 60 Hz). mutter 43
    // sends a consumer a picture only when the one before is at least a refresh interval old, as
    // its clock reads the time when it records: at 60 Hz about every other picture of a window
    // drawing at 60 Hz comes out a frame late, and no consumer gets more than some 40 a second. At
    // 120 Hz, with the window still drawing 60 a second, every picture can pass.
    const int refresh = std::getenv("QM_GLASS_REFRESH") ? std::atoi(std::getenv("QM_GLASS_REFRESH")) : 0;
    // Rounds each Wayland measurement is split into (QM_GLASS_ROUNDS, default 2).
    const int rounds = std::max(1, std::getenv("QM_GLASS_ROUNDS") ? std::atoi(std::getenv("QM_GLASS_ROUNDS")) : 2);
    double load[3] = {};
    getloadavg(load, 3);
    // The cores this run may use (taskset narrows them), not all the machine has.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const long cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : sysconf(_SC_NPROCESSORS_ONLN);
    std::printf("glass to glass (%s): %d Hz drawing on X11, 60 numbers a second on Wayland (%d Hz screen), %lld s per "
                "measurement in %d rounds, %ld cores, load %.2f %.2f %.2f\n",
                mode.c_str(), fps, refresh > 0 ? refresh : 60, static_cast<long long>(length.count()), rounds, cores,
                load[0], load[1], load[2]);
    std::printf("%-11s %-5s %-9s %8s %8s %7s %8s %7s %7s %6s\n", "path", "codec", "size", "med ms", "p95 ms", "fps",
                "cpu s/s", "key dB", "mean dB", "unread");
    for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1280, 800}, std::pair{1920, 1080}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        if (!onlySize.empty() && onlySize != size) continue;
        std::map<bool, Figures> x11Host;  // by h264
        if (onX11) {
            HostOnScreen host;
            if (auto problem = host.start(size + "x24"); !problem.empty()) {
                std::printf("%s: %s\n", size.c_str(), problem.c_str());
            } else {
                Stamps stamps;
                Drawer drawer(host.display->name, width, height, stamps);
                if (!drawer.ok()) {
                    std::printf("%s: the drawing window could not be opened\n", size.c_str());
                } else {
                    std::printf("%s: host process %d\n", size.c_str(), int(host.hostPid));
                    std::fflush(stdout);
                    for (bool h264 : {false, true}) {
                        const char* codec = h264 ? "h264" : "hevc";
                        if (!onlyCodec.empty() && onlyCodec != codec) continue;
                        const auto bare = barePipeline(host.display->name, h264, width, height, stamps, drawer, warmUp, length);
                        print("x11 bare", codec, size, bare, nullptr);
                        x11Host[h264] = hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, length);
                        print("x11 host", codec, size, x11Host[h264], &bare);
                    }
                }
            }
        }
        if (onSway) {
            HostOnScreen host;
            if (auto problem = host.startSway(width, height); !problem.empty()) {
                std::printf("%s on sway: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            Stamps stamps;
            WaylandDrawer drawer(*host.sway, stamps);
            if (!drawer.ok()) {
                std::printf("%s on sway: the drawing window did not map: %s\n", size.c_str(), drawer.log().c_str());
                continue;
            }
            std::printf("%s on sway: host process %d, compositor %d\n", size.c_str(), int(host.hostPid),
                        int(host.compositorPid));
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                Figures bare, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    bare.add(bareSway(*host.sway, h264, width, height, stamps, drawer.reference(), host.compositorPid,
                                      warmUp, round));
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, round));
                }
                print("sway bare", codec, size, bare, nullptr, true);
                print("sway host", codec, size, hosted, &bare, true);
            }
        }
        if (onWayland) {
            HostOnScreen host;
            if (auto problem = host.startWayland(width, height, refresh); !problem.empty()) {
                std::printf("%s on Wayland: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            // The bare pipeline's own screen casts of the same monitor: the portal's (its dialog
            // answered as the host's was, on the empty desktop) and mutter's, asked directly.
            auto portalCast = qm::bench::openPortalCast(host.session->busAddress(),
                                                        [&] { return host.session->answerDialog(false); });
            auto mutterCast = qm::bench::openMutterCast(host.session->busAddress(), 10s);
            Stamps stamps;
            WaylandDrawer drawer(*host.session, stamps, refresh);
            if (!drawer.ok()) {
                std::printf("%s on Wayland: the drawing window did not map: %s\n", size.c_str(), drawer.log().c_str());
                continue;
            }
            std::printf("%s on Wayland: host process %d, compositor %d\n", size.c_str(), int(host.hostPid),
                        int(host.compositorPid));
            if (!portalCast.cast) std::printf("%s on Wayland: no bare portal pipeline: %s\n", size.c_str(), portalCast.problem.c_str());
            if (!mutterCast.cast) std::printf("%s on Wayland: no bare mutter pipeline: %s\n", size.c_str(), mutterCast.problem.c_str());
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                // The paths take turns, in rounds, so that a neighbour's load that comes and goes
                // weighs on all of them.
                Figures barePortal, bareMutter, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    if (portalCast.cast)
                        barePortal.add(bareWayland(*portalCast.cast, *host.session, h264, width, height, stamps,
                                                   drawer.reference(), host.compositorPid, warmUp, round));
                    if (mutterCast.cast)
                        bareMutter.add(bareWayland(*mutterCast.cast, *host.session, h264, width, height, stamps,
                                                   drawer.reference(), host.compositorPid, warmUp, round));
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), warmUp, round));
                }
                if (portalCast.cast) print("portal bare", codec, size, barePortal, nullptr, true);
                if (mutterCast.cast) print("mutter bare", codec, size, bareMutter, nullptr, true);
                print("portal host", codec, size, hosted, portalCast.cast ? &barePortal : nullptr, true);
                const auto x11 = x11Host.find(h264);
                if (x11 != x11Host.end() && hosted.problem.empty() && x11->second.problem.empty() && !x11->second.latencies.empty())
                    std::printf("%-11s %-5s %-9s  vs the X11 host: median %.2fx, fps %.2fx\n", "", codec, size.c_str(),
                                hosted.percentile(0.5) / x11->second.percentile(0.5),
                                hosted.framesPerSecond() / x11->second.framesPerSecond());
            }
            // The host again on mutter's own screen cast (its GNOME backend), beside the bare
            // mutter pipeline measured anew in turns with it.
            if (!mutterCast.cast) continue;
            if (auto problem = host.switchToMutter(); !problem.empty()) {
                std::printf("%s on Wayland: no host on mutter's own screen cast: %s\n", size.c_str(), problem.c_str());
                continue;
            }
            std::printf("%s on Wayland: host process %d on mutter's own screen cast\n", size.c_str(), int(host.hostPid));
            std::fflush(stdout);
            for (bool h264 : {false, true}) {
                const char* codec = h264 ? "h264" : "hevc";
                if (!onlyCodec.empty() && onlyCodec != codec) continue;
                Figures bareMutter, hosted;
                const auto round = std::max(std::chrono::seconds(2), length / rounds);
                for (int r = 0; r < rounds; ++r) {
                    bareMutter.add(bareWayland(*mutterCast.cast, *host.session, h264, width, height, stamps,
                                               drawer.reference(), host.compositorPid, warmUp, round));
                    // mutter's session for the host starts with the first viewer: a longer wait.
                    hosted.add(hostPipeline(host, h264, width, height, stamps, drawer.reference(), 3 * warmUp, round));
                }
                print("mutter bare", codec, size, bareMutter, nullptr, true);
                print("mutter host", codec, size, hosted, &bareMutter, true);
            }
        }
    }
    getloadavg(load, 3);
    std::printf("load at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
