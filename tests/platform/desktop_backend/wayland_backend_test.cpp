// The Wayland backend on a headless GNOME session (mutter, PipeWire, the desktop portal), as the
// host uses it: the screen cast is asked for once (the test answers the system's dialog as a
// person would), frames arrive at the monitor's size and only when the screen changes, a window
// to leave out withholds every frame until it is gone, remote input reaches a Wayland window, and
// a new backend with the remembered answer captures again without a dialog. One session for all
// of it: mutter is the expensive part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture/window_exclusion.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using platform_desktop::Permission;

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    std::array<std::uint8_t, 3> rgb(int x, int y) const {
        const auto* p = pixels.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
        return {p[2], p[1], p[0]};
    }
};

// Grabs until a frame satisfies `wanted` or `limit` passes.
std::optional<Picture> frameWhere(platform_capture::FrameGrabber& grabber, std::chrono::milliseconds limit,
                                  const std::function<bool(const Picture&)>& wanted, int* frames = nullptr) {
    Picture picture{grabber.width(), grabber.height(), {}};
    picture.pixels.resize(std::size_t(picture.width) * std::size_t(picture.height) * 4);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto outcome = grabber.grab(picture.pixels.data(), std::size_t(picture.width) * 4);
        if (outcome == platform_capture::GrabOutcome::stopped) return std::nullopt;
        if (outcome == platform_capture::GrabOutcome::frame) {
            if (frames) ++*frames;
            if (wanted(picture)) return picture;
        }
        std::this_thread::sleep_for(16ms);
    }
    return std::nullopt;
}

bool near(std::array<std::uint8_t, 3> got, std::array<std::uint8_t, 3> want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(int(got[i]) - int(want[i])) > 8) return false;
    return true;
}

struct Backend {
    std::mutex mutex;
    std::string token;
    std::vector<std::string> lines;
    std::shared_ptr<platform_desktop::DesktopBackend> backend;

    Backend(const WaylandSession& session, std::string remembered) : token(std::move(remembered)) {
        platform_desktop::WaylandSettings settings;
        settings.restoreToken = token;
        settings.saveToken = [this](const std::string& value) {
            std::lock_guard lock(mutex);
            token = value;
        };
        settings.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        settings.busAddress = session.busAddress();
        backend = platform_desktop::openWaylandBackend(std::move(settings));
    }
    std::string savedToken() {
        std::lock_guard lock(mutex);
        return token;
    }
    std::string log() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
    }
};

TEST(SessionChoice, FollowsTheSessionTypeThenTheDisplays) {
    using platform_desktop::SessionKind;
    const struct {
        platform_desktop::SessionFacts facts;
        SessionKind kind;
    } cases[] = {
        {{"wayland", "wayland-0", ":0"}, SessionKind::wayland},  // XWayland's DISPLAY beside it
        {{"x11", "", ":1"}, SessionKind::x11},
        {{"x11", "wayland-0", ":1"}, SessionKind::x11},          // a nested compositor in an X session
        {{"wayland", "", ":0"}, SessionKind::x11},               // said Wayland, but only X is there
        {{"", "wayland-1", ""}, SessionKind::wayland},
        {{"tty", "", ":0"}, SessionKind::x11},
        {{"", "", ""}, SessionKind::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_desktop::chooseSession(c.facts), c.kind)
            << c.facts.sessionType << " / " << c.facts.waylandDisplay << " / " << c.facts.display;
}

TEST(WaylandBackend, CaptureInputPrivacyAndTheRememberedAnswer) {
    for (const char* program : {"gst-launch-1.0", "convert"}) QM_REQUIRE_PROGRAM(program);
    // As on a fresh desktop session, nothing has called the portal yet (a GTK window would: it
    // comes after the first answer): the backend has the bus start it.
    WaylandSession::Options options;
    options.portalActivatable = true;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    EXPECT_FALSE(session.nameOwned("org.freedesktop.portal.Desktop"));

    auto first = std::make_unique<Backend>(session, "");
    auto& backend = *first->backend;
    EXPECT_EQ(backend.kind(), platform_desktop::SessionKind::wayland);
    EXPECT_EQ(backend.screenPermission().state, Permission::State::notAsked);
    EXPECT_FALSE(backend.leavesWindowsOut());

    // Nothing is captured before the person allowed it; asking shows the dialog, answered here.
    platform_capture::CaptureTarget main;
    EXPECT_FALSE(backend.openGrabber(main).grabber);
    backend.askScreenPermission();
    ASSERT_TRUE(eventually(5s, [&] { return backend.screenPermission().state == Permission::State::asking; }));
    ASSERT_TRUE(session.answerDialog(false));
    ASSERT_TRUE(eventually(20s, [&] { return backend.screenPermission().granted(); })) << first->log();
    EXPECT_FALSE(first->savedToken().empty()) << first->log();
    auto client = session.startEventLog("#2050c0");
    ASSERT_TRUE(client) << "the event log window did not map";

    // The monitor at its size; the blue window fills it.
    auto displays = backend.openDisplays();
    ASSERT_TRUE(displays);
    const auto monitors = displays->monitors();
    ASSERT_EQ(monitors.size(), 1u) << first->log();
    EXPECT_EQ(monitors[0].bounds, (platform_display::Rect{0, 0, 1280, 720}));
    main.id = monitors[0].id;
    const auto exclusion = std::make_shared<platform_capture::WindowExclusion>();
    main.exclusion = exclusion;
    auto opened = backend.openGrabber(main);
    ASSERT_TRUE(opened.grabber) << opened.detail << "\n" << first->log();
    auto& grabber = *opened.grabber;
    EXPECT_EQ(grabber.width(), 1280);
    EXPECT_EQ(grabber.height(), 720);
    auto blue = frameWhere(grabber, 5s, [](const Picture& p) { return near(p.rgb(640, 200), {0x20, 0x50, 0xc0}); });
    ASSERT_TRUE(blue) << first->log();

    // A still screen is idle, not an error.
    std::this_thread::sleep_for(300ms);
    std::vector<std::uint8_t> scratch(std::size_t(grabber.width()) * std::size_t(grabber.height()) * 4);
    int idle = 0;
    for (int i = 0; i < 20; ++i) {
        const auto outcome = grabber.grab(scratch.data(), std::size_t(grabber.width()) * 4);
        ASSERT_NE(outcome, platform_capture::GrabOutcome::stopped);
        idle += outcome == platform_capture::GrabOutcome::idle ? 1 : 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(idle, 18);
    // A second capture of the still screen (another viewer, the thumbnails) starts from the
    // picture on the screen: the compositor sends the new stream nothing until the screen changes.
    {
        auto beside = backend.openGrabber(main);
        ASSERT_TRUE(beside.grabber) << beside.detail;
        Picture picture{beside.grabber->width(), beside.grabber->height(), scratch};
        EXPECT_EQ(beside.grabber->grab(picture.pixels.data(), std::size_t(picture.width) * 4),
                  platform_capture::GrabOutcome::frame);
        EXPECT_TRUE(near(picture.rgb(640, 200), {0x20, 0x50, 0xc0}));
    }

    // Remote input: asked for, answered, then the pointer and typed text reach the window.
    auto injector = backend.openInjector(nullptr);
    ASSERT_TRUE(injector);
    injector->movePointer(300, 300);  // asks
    ASSERT_TRUE(eventually(5s, [&] { return backend.inputPermission().state == Permission::State::asking; }));
    ASSERT_TRUE(session.answerDialog(true));
    ASSERT_TRUE(eventually(20s, [&] { return backend.inputPermission().granted(); })) << first->log();
    injector->movePointer(400, 250);
    EXPECT_TRUE(eventually(10s, [&] { return client->log().find("MOTION 400 250") != std::string::npos; }))
        << client->log();
    // The pointer travels beside the picture and is drawn in for a viewer who wants it.
    const auto pointerAt = [](const Picture& p) {
        return !near(p.rgb(402, 254), {0x20, 0x50, 0xc0}) || !near(p.rgb(404, 258), {0x20, 0x50, 0xc0});
    };
    EXPECT_TRUE(frameWhere(grabber, 3s, pointerAt)) << "no pointer drawn at 400,250";
    // Characters by keysym (the compositor picks key and level, pressing Shift itself) and keys by
    // keycode, mixed and sent without pause, arrive as typed, in order.
    for (const char c : std::string("hi!")) injector->typeKeysym(std::uint32_t(c));
    injector->key(38, true);  // the X keycode of "a"
    injector->key(38, false);
    for (const char c : std::string("Q?z, Ok.")) injector->typeKeysym(std::uint32_t(c));
    EXPECT_TRUE(eventually(10s, [&] { return WaylandSession::typedText(client->log()) == "hi!aQ?z, Ok."; }))
        << client->log();

    // A window to leave out holds every frame back, however the screen changes; once it is gone
    // the picture comes back with the first change composed after the settling time (what was
    // composed before may still show the window).
    exclusion->setPrivate({7});
    injector->movePointer(500, 500);
    injector->typeKeysym(0x62);  // "b"
    int withheld = 0;
    EXPECT_FALSE(frameWhere(grabber, 1s, [](const Picture&) { return true; }, &withheld));
    EXPECT_EQ(withheld, 0);
    exclusion->setPrivate({});
    injector->typeKeysym(0x63);  // "c", composed at once: still held back
    EXPECT_FALSE(frameWhere(grabber, 300ms, [](const Picture&) { return true; }));
    std::this_thread::sleep_for(400ms);
    injector->typeKeysym(0x64);  // "d"
    EXPECT_TRUE(frameWhere(grabber, 5s, [](const Picture&) { return true; }));

    // A new backend with the remembered answer captures without a dialog.
    const auto token = first->savedToken();
    opened.grabber.reset();
    injector.reset();
    first.reset();
    Backend second(session, token);
    EXPECT_TRUE(second.backend->screenPermission().granted());
    auto again = second.backend->openGrabber(platform_capture::CaptureTarget{});
    ASSERT_TRUE(again.grabber) << again.detail << "\n" << second.log();
    EXPECT_TRUE(frameWhere(*again.grabber, 5s, [](const Picture& p) { return near(p.rgb(640, 200), {0x20, 0x50, 0xc0}); }));
    EXPECT_FALSE(second.savedToken().empty());
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// A desktop whose portal has no remote desktop back-end that answers (the portal still offers the
// interface, with no devices, as on wlroots desktops): control is unavailable, with the reason,
// and nothing is asked. No compositor is needed for it.
TEST(WaylandBackend, APortalWithoutInputDevicesOffersNoControl) {
    WaylandSession::Options options;
    options.compositor = false;
    options.portalActivatable = true;
    options.portalBackends = {{"none.portal", "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.none\n"
                                              "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\nUseIn=gnome\n"}};
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    Backend desktop(session, "");
    auto& backend = *desktop.backend;
    ASSERT_TRUE(eventually(20s, [&] { return backend.inputPermission().state == Permission::State::unavailable; }))
        << desktop.log();
    EXPECT_EQ(backend.inputPermission().detail, "the desktop portal offers no keyboard or pointer to control");
    EXPECT_NE(desktop.log().find("remote input: not on this desktop: the desktop portal offers no keyboard or pointer"),
              std::string::npos)
        << desktop.log();
    backend.askInputPermission();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.inputPermission().state, Permission::State::unavailable);
    EXPECT_EQ(desktop.log().find("remote input: asking"), std::string::npos) << desktop.log();
}

}  // namespace
}  // namespace qm::test
