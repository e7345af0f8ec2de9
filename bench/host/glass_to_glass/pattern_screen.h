// The screen the glass-to-glass bench measures: a frame number drawn as large black and white
// blocks (16 blocks, and below them their inverse) at 60 Hz over a still background, each number
// stamped with the time it reached the screen. On X11 an undecorated window over text and panels on
// the root window (Drawer, its own drawing thread); on Wayland a GTK window of
// wayland_pattern.py's in the session, its stamps read from a pipe (WaylandDrawer). Either keeps
// the luma of the still screen as the reference the reader's PSNR is taken against.
#pragma once

#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;
struct _XImage;

namespace qm::bench::glass {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int fps = 60, bitrate = 12'000'000;  // the host's rate and starting bitrate
constexpr int block = 32, bits = 16;             // the number: 16 blocks, and below them their inverse
constexpr int tapBit = 1 << (bits - 1);
constexpr int patternX = 64, patternY = 64, patternW = block * bits, patternH = 2 * block;

bool patternBit(int n, int x, int y);  // within the pattern window
// Limited-range BT.601 luma, as the encoders are fed.
std::uint8_t luma(std::uint32_t rgb);

// When each number reached the screen (steady clock, ns); 0 for not yet.
struct Stamps {
    std::vector<std::atomic<std::int64_t>> at = std::vector<std::atomic<std::int64_t>>(1 << bits);
};

// Redraws the number at 60 Hz in an undecorated window over the background on the root window;
// each click on the window flips the number's top bit (`tapBit`) from the next picture on.
class Drawer {
public:
    Drawer(const std::string& display, int width, int height, Stamps& stamps);
    ~Drawer();
    bool ok() const { return x_ != nullptr && !reference_.empty(); }
    // The luma of the screen without the window, row by row.
    const std::vector<std::uint8_t>& reference() const { return reference_; }
    double cpuSeconds();

private:
    // Once a second the drawing's clock moves on by part of a frame interval, chosen at random: a
    // capture or an encoder that keeps its own 60 Hz rhythm would otherwise meet the drawing at one
    // phase for a whole run, and that phase (anything from 0 to 16.7 ms) would decide the figures.
    void run();

    Stamps& stamps_;
    _XDisplay* x_ = nullptr;
    unsigned long window_ = 0;
    std::vector<std::uint32_t> pattern_;
    std::vector<std::uint8_t> reference_;
    _XImage* image_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The still background the Wayland window shows (0xRRGGBB, row by row): white, the X11 screen's
// coloured panels, and lines of small glyph-like marks where the X11 screen has text.
std::vector<std::uint32_t> stillBackground(int width, int height);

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
    ~WaylandDrawer();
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

}  // namespace qm::bench::glass
