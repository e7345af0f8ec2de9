// Monitor frames that leave windows out, against Xvfb: plain windows over a published background
// pixmap, read with and without exclusions, and a server without Composite, which cannot.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/capture/x11_grabber.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace qm::platform_capture {
namespace {

using namespace std::chrono_literals;

// Paints known solid colours on a private Xvfb and reads single pixels of captured frames to see
// which windows a grabber left out. Screen owns the server and the Xlib connection that draws,
// while the grabber under test is given just the display's name. Screen's drawing helpers end with
// XSync, so the server has handled their requests before a frame is taken. Tests look at skip
// before anything else, since those helpers use the connection without checking it. Colours are
// 0xRRGGBB, the form Frame::at returns.
constexpr unsigned long wallpaper = 0x3366cc, green = 0x22aa22, orange = 0xee8800;

struct Screen {
    qm::test::TempDir dir;
    qm::test::ChildProcess server;
    std::string name;
    Display* dpy = nullptr;
    // Empty means the server runs and dpy is open. Otherwise it holds the reason, and dpy is null.
    std::string skip;

    explicit Screen(std::vector<std::string> extra = {}) {
        if (!qm::test::find_program("Xvfb")) {
            skip = "needs Xvfb, which is not installed";
            return;
        }
        // -noreset keeps the server's state when its last client disconnects; by default an X
        // server resets itself then.
        std::vector<std::string> argv{"Xvfb", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto number = qm::test::startXServer(argv, dir.file("xvfb.log"), server);
        if (!number) {
            skip = "Xvfb did not start: " + server.log();
            return;
        }
        name = ":" + std::to_string(*number);
        dpy = XOpenDisplay(name.c_str());
        if (!dpy) skip = "cannot open " + name;
    }
    // This body runs before the members are destroyed, so the connection closes while the server
    // object still exists. Members then go in reverse order, the server before the directory that
    // holds its log.
    ~Screen() {
        if (dpy) XCloseDisplay(dpy);
    }

    // Publishes a solid background pixmap as wallpaper setters do.
    void publishWallpaper(unsigned long pixel) {
        const Window root = DefaultRootWindow(dpy);
        Pixmap pixmap = XCreatePixmap(dpy, root, 640, 480, unsigned(DefaultDepth(dpy, 0)));
        GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
        XSetForeground(dpy, gc, pixel);
        XFillRectangle(dpy, pixmap, gc, 0, 0, 640, 480);
        XFreeGC(dpy, gc);
        const Atom property = XInternAtom(dpy, "_XROOTPMAP_ID", False);
        // Format 32 means an array of C longs to Xlib, even where long has 64 bits. Pixmap is an
        // unsigned long, so its address can be passed as it is.
        XChangeProperty(dpy, root, property, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pixmap), 1);
        // Setting the background repaints nothing by itself; XClearWindow makes it visible. The
        // pixmap is not freed, because the property names it by id and readers need it to exist.
        XSetWindowBackgroundPixmap(dpy, root, pixmap);
        XClearWindow(dpy, root);
        XSync(dpy, False);
    }

    // The colour is the window's background, which the server paints itself, so no expose events
    // need handling. Border width is 0, so the window covers exactly w by h pixels. A window made
    // later is stacked above the earlier ones.
    Window window(int x, int y, int w, int h, unsigned long pixel) {
        const Window made = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, unsigned(w), unsigned(h), 0, 0, pixel);
        XMapWindow(dpy, made);
        XSync(dpy, False);
        return made;
    }

    std::uint32_t monitor() {
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
        std::uint32_t id = 0;
        // The id is the first output's where the monitor has one, else the atom of the monitor's
        // name. With no monitors it stays 0.
        if (list && count > 0) id = list[0].noutput > 0 ? std::uint32_t(list[0].outputs[0]) : std::uint32_t(list[0].name);
        if (list) XRRFreeMonitors(list);
        return id;
    }
};

struct Frame {
    std::vector<std::uint8_t> bytes;
    int width = 0;
    // Pixels are four bytes in the order blue, green, red, unused: wallpaper 0x3366cc lies in
    // memory as cc 66 33. Rows are packed without padding, as grab() asks for them. Coordinates
    // are not checked.
    unsigned long at(int x, int y) const {
        const std::uint8_t* p = bytes.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        return (unsigned long)(p[2]) << 16 | (unsigned long)(p[1]) << 8 | p[0];
    }
};

// Grabs until a frame comes (the server may still be drawing what was just mapped).
Frame grab(FrameGrabber& grabber) {
    Frame frame;
    frame.width = grabber.width();
    frame.bytes.resize(std::size_t(grabber.width()) * std::size_t(grabber.height()) * 4);
    // Three grabs go into the same buffer, 50 ms apart, so a late repaint or a changed exclusion
    // has time to take effect before the last one.
    for (int i = 0; i < 3; ++i) {
        grabber.grab(frame.bytes.data(), std::size_t(frame.width) * 4);
        std::this_thread::sleep_for(50ms);
    }
    return frame;
}

TEST(WindowExclusion, ExcludedWindowsLeaveTheirBackgroundAndWhatLiesUnder) {
    Screen screen;
    if (!screen.skip.empty()) GTEST_SKIP() << screen.skip;
    screen.publishWallpaper(wallpaper);
    // The secret covers x 100 to 299 and y 100 to 249; the orange window starts at (250, 200).
    // They share x 250 to 299, y 200 to 249, so (270, 220) tests the overlap and (150, 150) the
    // secret alone.
    const Window secret = screen.window(100, 100, 200, 150, green);
    const Window above = screen.window(250, 200, 120, 100, orange);  // overlaps the secret's corner

    auto exclusion = std::make_shared<WindowExclusion>();
    CaptureTarget target;
    target.id = screen.monitor();
    target.showsCursor = false;
    // The test keeps its own reference, so later changes to the exclusion reach the grabber that
    // is already open.
    target.exclusion = exclusion;
    auto opened = openX11Grabber(screen.name, target);
    ASSERT_TRUE(opened.grabber) << opened.detail;
    EXPECT_TRUE(opened.grabber->excludesWindows());

    auto plain = grab(*opened.grabber);
    EXPECT_EQ(plain.at(150, 150), green);
    EXPECT_EQ(plain.at(300, 250), orange);
    EXPECT_EQ(plain.at(20, 20), wallpaper);

    exclusion->setPrivate({std::uint32_t(secret)});
    auto left = grab(*opened.grabber);
    EXPECT_EQ(left.at(150, 150), wallpaper);
    EXPECT_EQ(left.at(120, 230), wallpaper);  // the secret's part the orange window does not cover
    EXPECT_EQ(left.at(270, 220), orange);     // windows above it stay
    EXPECT_EQ(left.at(20, 20), wallpaper);

    // Excluding the one above shows the secret under it; excluding neither brings both back.
    exclusion->setPrivate({std::uint32_t(above)});
    // The list set last replaces the earlier one: the secret is no longer in it and shows again,
    // even where the orange window had covered it.
    auto other = grab(*opened.grabber);
    EXPECT_EQ(other.at(270, 220), green);
    exclusion->setPrivate({});
    auto back = grab(*opened.grabber);
    EXPECT_EQ(back.at(150, 150), green);
    EXPECT_EQ(back.at(300, 250), orange);

    // A window that does not exist (any more) changes nothing.
    exclusion->setCover({0x7fffff0});
    // The private list is empty by now, so the unknown id is the only exclusion in force.
    EXPECT_EQ(grab(*opened.grabber).at(150, 150), green);

    auto existing = existingX11Windows(screen.name, {std::uint32_t(secret), 0x7fffff0});
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, std::set<std::uint32_t>{std::uint32_t(secret)});
}

// A plain background colour (no pixmap published) stays the desktop's colour around the hole; the
// hole itself is black, and a window partly under it still shows there.
TEST(WindowExclusion, WithoutABackgroundPixmapTheHoleIsBlack) {
    Screen screen;
    if (!screen.skip.empty()) GTEST_SKIP() << screen.skip;
    // As with a pixmap, the new background shows only after the clear. The sync inside window()
    // below flushes both requests.
    XSetWindowBackground(screen.dpy, DefaultRootWindow(screen.dpy), wallpaper);
    XClearWindow(screen.dpy, DefaultRootWindow(screen.dpy));
    const Window under = screen.window(50, 50, 100, 100, orange);
    const Window secret = screen.window(100, 100, 200, 150, green);
    auto exclusion = std::make_shared<WindowExclusion>();
    // Set before the grabber opens, so the exclusion must hold without any later change to
    // announce it.
    exclusion->setPrivate({std::uint32_t(secret)});
    CaptureTarget target;
    target.id = screen.monitor();
    target.showsCursor = false;
    target.exclusion = exclusion;
    auto opened = openX11Grabber(screen.name, target);
    ASSERT_TRUE(opened.grabber) << opened.detail;
    const auto frame = grab(*opened.grabber);
    // (200, 200) lies in the secret alone, while (120, 120) lies in both windows, as the lower one
    // reaches to 149.
    EXPECT_EQ(frame.at(200, 200), 0x000000ul);
    EXPECT_EQ(frame.at(20, 20), wallpaper);
    EXPECT_EQ(frame.at(400, 400), wallpaper);
    EXPECT_EQ(frame.at(120, 120), orange);  // the lower window's corner under the hole
    EXPECT_EQ(frame.at(60, 60), orange);
    (void)under;
}

TEST(WindowExclusion, AServerWithoutCompositeCannotLeaveWindowsOut) {
    Screen screen({"-extension", "Composite"});
    if (!screen.skip.empty()) GTEST_SKIP() << screen.skip;
    CaptureTarget target;
    target.id = screen.monitor();
    target.exclusion = std::make_shared<WindowExclusion>();
    auto opened = openX11Grabber(screen.name, target);
    // Opening still succeeds without the extension; only the ability to exclude is missing, and
    // the grabber gives the reason as text.
    ASSERT_TRUE(opened.grabber) << opened.detail;
    EXPECT_FALSE(opened.grabber->excludesWindows());
    EXPECT_EQ(opened.grabber->exclusionProblem(), "the X server has no Composite extension");
}

}  // namespace
}  // namespace qm::platform_capture
