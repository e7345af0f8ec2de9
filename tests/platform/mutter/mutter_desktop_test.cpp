// GNOME's own interfaces as the backend uses them, on a headless mutter of the test's own: the
// monitors keep their ids; a capture starts the shared session (the desktop shows that the screen
// is shared) and the session ends a linger after its last user; a virtual monitor is made at the
// size asked for, captured at that size and gone once released; the window in front is captured
// on its own; and when mutter goes, what is left fails quietly. One mutter for all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/capture/frame_grabber.h"
#include "platform/dbus/bus.h"
#include "platform/mutter/mutter_desktop.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using platform_capture::CaptureTarget;
using platform_capture::GrabOutcome;
using platform_mutter::MutterDesktop;

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The colour at the middle of the first frame the grabber gives within `limit`; none without one.
std::optional<std::array<int, 3>> middleOfAFrame(platform_capture::FrameGrabber& grabber, int atX, int atY,
                                                 std::chrono::milliseconds limit = 5s) {
    std::vector<std::uint8_t> bgra(std::size_t(grabber.width()) * std::size_t(grabber.height()) * 4);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto outcome = grabber.grab(bgra.data(), std::size_t(grabber.width()) * 4);
        if (outcome == GrabOutcome::stopped) return std::nullopt;
        if (outcome == GrabOutcome::frame) {
            const auto* p = bgra.data() + (std::size_t(atY) * std::size_t(grabber.width()) + std::size_t(atX)) * 4;
            return std::array<int, 3>{p[2], p[1], p[0]};
        }
        std::this_thread::sleep_for(16ms);
    }
    return std::nullopt;
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

TEST(MutterDesktop, MonitorsCapturesTheSharedSessionsLifeVirtualMonitorsAndTheWindowInFront) {
    WaylandSession::Options options;
    options.portal = false;
    auto session = std::make_unique<WaylandSession>(options);
    if (!session->unavailable().empty()) GTEST_SKIP() << session->unavailable();
    auto window = session->startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window);
    // PipeWire's socket is found where the session keeps it.
    ::setenv("XDG_RUNTIME_DIR", session->runtimeDir().c_str(), 1);
    std::string problem;
    auto bus = platform_dbus::Bus::at(session->busAddress(), &problem);
    ASSERT_TRUE(bus) << problem;
    std::mutex logMutex;
    std::vector<std::string> logs;
    MutterDesktop::Environment environment;
    environment.bus = bus;
    environment.linger = 300ms;
    environment.log = [&](std::string_view line) {
        std::lock_guard lock(logMutex);
        logs.emplace_back(line);
    };
    const auto logged = [&](const std::string& text) {
        std::lock_guard lock(logMutex);
        for (const auto& line : logs)
            if (line.find(text) != std::string::npos) return true;
        return false;
    };
    auto desktop = MutterDesktop::open(environment, &problem);
    ASSERT_TRUE(desktop) << problem;

    // The monitor and its id, the same at every look.
    auto monitors = desktop->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].id, 1u);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[0].bounds, (platform_display::Rect{0, 0, 1280, 720}));
    EXPECT_EQ(desktop->monitors()[0].id, 1u);

    // A capture starts the shared session; it ends a linger after the capture lets go.
    EXPECT_FALSE(desktop->sharing());
    {
        CaptureTarget screen;
        screen.id = 1;
        auto opened = desktop->openGrabber(screen);
        ASSERT_TRUE(opened.grabber) << opened.detail;
        EXPECT_EQ(opened.grabber->width(), 1280);
        EXPECT_EQ(opened.grabber->height(), 720);
        EXPECT_EQ(opened.grabber->bounds(), (platform_display::Rect{0, 0, 1280, 720}));
        const auto left = middleOfAFrame(*opened.grabber, 320, 360);
        ASSERT_TRUE(left);
        EXPECT_TRUE(near(*left, {0x20, 0x50, 0xc0}));
        EXPECT_TRUE(desktop->sharing());
    }
    EXPECT_TRUE(eventually(3s, [&] { return !desktop->sharing(); }));
    EXPECT_TRUE(eventually(1s, [&] { return logged("screen sharing: session closed (unused)"); }));

    // A virtual monitor at the size asked for, beside the real one, captured at that size; gone
    // once its last holder lets go.
    platform_display::MonitorRequest request;
    request.name = "Quillmere";
    request.width = 640;
    request.height = 844;
    auto extra = desktop->addVirtualMonitor(request, &problem);
    ASSERT_TRUE(extra) << problem;
    EXPECT_TRUE(extra->waitUntilOnline(3s));
    const auto added = extra->monitor();
    EXPECT_NE(added.id, 1u);
    EXPECT_EQ(added.bounds, (platform_display::Rect{1280, 0, 640, 844}));
    EXPECT_FALSE(extra->moveFocusedWindow(25, 0)) << "mutter moves no window for us";
    EXPECT_EQ(desktop->monitors().size(), 2u);
    {
        CaptureTarget onExtra;
        onExtra.id = added.id;
        auto opened = desktop->openGrabber(onExtra);
        ASSERT_TRUE(opened.grabber) << opened.detail;
        EXPECT_EQ(opened.grabber->width(), 640);
        EXPECT_EQ(opened.grabber->height(), 844);
        extra.reset();  // the capture still holds it
        EXPECT_EQ(desktop->monitors().size(), 2u);
    }
    EXPECT_TRUE(eventually(3s, [&] { return desktop->monitors().size() == 1; }));

    // The window in front (the event log, full screen), on a session of its own.
    {
        CaptureTarget front;
        front.kind = CaptureTarget::Kind::window;
        front.id = MutterDesktop::frontWindow;
        auto opened = desktop->openGrabber(front);
        ASSERT_TRUE(opened.grabber) << opened.detail;
        EXPECT_EQ(opened.grabber->width(), 1280);
        EXPECT_EQ(opened.grabber->height(), 720);
        const auto right = middleOfAFrame(*opened.grabber, 960, 360);
        ASSERT_TRUE(right);
        EXPECT_TRUE(near(*right, {0x20, 0xa0, 0x40}));
        CaptureTarget unknown;
        unknown.kind = CaptureTarget::Kind::window;
        unknown.id = 12345;
        EXPECT_EQ(desktop->openGrabber(unknown).error, platform_capture::OpenError::missingSource);
    }

    // mutter goes (the session ends): what was started fails quietly, and nothing new starts.
    CaptureTarget screen;
    screen.id = 1;
    auto last = desktop->openGrabber(screen);
    ASSERT_TRUE(last.grabber);
    window.reset();
    session.reset();
    EXPECT_TRUE(eventually(5s, [&] { return !desktop->alive(); }));
    std::vector<std::uint8_t> bgra(1280 * 720 * 4);
    EXPECT_TRUE(eventually(5s, [&] { return last.grabber->grab(bgra.data(), 1280 * 4) == GrabOutcome::stopped; }));
    EXPECT_FALSE(desktop->openGrabber(screen).grabber);
}

}  // namespace
}  // namespace qm::test
