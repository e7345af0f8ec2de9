/*
 * Puts a numbered pattern on an X11 screen and records when each number got there, for a reader
 * that finds the number again in decoded video. The constructor paints the still background, reads
 * it back as the luma reference, then maps the pattern window and starts the drawing thread. From
 * then on run() owns the drawing and the stamps until the destructor stops and joins it. The
 * Wayland side takes its background from stillBackground() and shares patternBit() and luma() with
 * the reader.
 */
#include "bench/host/glass_to_glass/pattern_screen.h"

#include "bench/host/glass_to_glass/cpu_clocks.h"

// After the test headers: Xlib's macros (None, Bool) would break them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <random>

namespace qm::bench::glass {

// Bit 0 is the leftmost block: n = 5 gives white blocks 0 and 2 in the top row and black ones
// below them.
bool patternBit(int n, int x, int y) {
    const bool bit = (n >> (x / block)) & 1;
    return y < block ? bit : !bit;
}

// White gives 235 and black 16, the values the reader's PSNR expects inside the pattern.
std::uint8_t luma(std::uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return std::uint8_t(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0));
}

Drawer::Drawer(const std::string& display, int width, int height, Stamps& stamps) : stamps_(stamps) {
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
    // Width must exceed 200 and height 300, or the remainders break. At 1920x1080 panel 1 lands at
    // (337, 351).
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
    // Read before the pattern window exists, so the reference holds no number; if this fails it
    // stays empty and ok() is false.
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
    // Keeps the window manager from moving or framing the window: the reader samples fixed
    // positions from patternX and patternY.
    attributes.override_redirect = True;
    window_ = XCreateWindow(x_, root, patternX, patternY, patternW, patternH, 0, 24, InputOutput, visual,
                            CWOverrideRedirect, &attributes);
    XSelectInput(x_, window_, ButtonPressMask);
    XMapRaised(x_, window_);
    XSync(x_, False);
    pattern_.resize(std::size_t(patternW) * patternH);
    // The image borrows pattern_'s memory, so the vector must not be resized from here on.
    image_ = XCreateImage(x_, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pattern_.data()), patternW, patternH, 32, 0);
    thread_ = std::thread([this] { run(); });
}

Drawer::~Drawer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (image_) {
        // XDestroyImage would otherwise free memory that the vector owns.
        image_->data = nullptr;
        XDestroyImage(image_);
    }
    if (x_) XCloseDisplay(x_);
}

double Drawer::cpuSeconds() { return threadSeconds(thread_.native_handle()); }

void Drawer::run() {
    auto start = Clock::now();
    std::minstd_rand shifts(7);
    GC gc = DefaultGC(x_, DefaultScreen(x_));
    bool tapped = false;
    for (int n = 1; !stop_; ++n) {
        if (n % fps == 0) start += std::chrono::microseconds(shifts() % (1'000'000 / fps));
        // Deadlines count from start, not from the last frame, so rounding and late wake-ups don't
        // add up.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(std::int64_t(n) * 1'000'000'000 / fps));
        // A click on the window flips the number's top bit from the next picture on: a tap's
        // effect, read back from the far side's picture.
        for (XEvent event; XCheckWindowEvent(x_, window_, ButtonPressMask, &event);) tapped = !tapped;
        // The low 15 bits count frames and wrap after 32768, about nine minutes; then stamps are
        // overwritten. With n = 32770 and tapped set, the number is 2 + 32768.
        const int number = (n % (1 << (bits - 1))) | (tapped ? 1 << (bits - 1) : 0);
        for (int y = 0; y < patternH; ++y)
            for (int x = 0; x < patternW; ++x)
                pattern_[std::size_t(y) * patternW + std::size_t(x)] = patternBit(number, x, y) ? 0xffffffu : 0;
        XPutImage(x_, window_, gc, image_, 0, 0, 0, 0, patternW, patternH);
        // Waits until the server has handled the drawing, so the stamp isn't taken while the
        // request is still queued.
        XSync(x_, False);
        stamps_.at[std::size_t(number)] = Clock::now().time_since_epoch().count();
    }
}

std::vector<std::uint32_t> stillBackground(int width, int height) {
    std::vector<std::uint32_t> pixels(std::size_t(width) * std::size_t(height), 0xffffffu);
    const auto fill = [&](int x0, int y0, int w, int h, std::uint32_t rgb) {
        for (int y = std::max(y0, 0); y < std::min(y0 + h, height); ++y)
            for (int x = std::max(x0, 0); x < std::min(x0 + w, width); ++x) pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = rgb;
    };
    // Same places and colours as Drawer's panels; change both together.
    for (int panel = 0; panel < 6; ++panel)
        fill((panel * 337) % (width - 200), 200 + (panel * 151) % (height - 300), 200, 90, 0x2060a0u + 0x301808u * unsigned(panel));
    // A fixed seed gives the same marks on every call.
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

WaylandDrawer::~WaylandDrawer() {
    window_->stop();
    if (!mapped_) {  // the window may never have opened the pipe
        // Opening a pipe to read blocks until a writer comes. This brief open releases the reading
        // thread and the close ends its input, so the join returns; O_NONBLOCK keeps the open
        // itself from hanging.
        const int unblock = ::open(dir_.file("stamps").c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) ::close(unblock);
    }
    reading_.join();
}

}  // namespace qm::bench::glass
