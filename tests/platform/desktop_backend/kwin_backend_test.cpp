// The KDE backend on a headless KWin that trusts this program as the host's desktop entry asks
// (its interfaces, named in X-KDE-Wayland-Interfaces): it is chosen and says so, nobody is asked
// anything, the pointer, buttons, the wheel, keys and characters reach a GTK window through KWin's
// fake input, the clipboard crosses both ways with that window focused, and the window list
// tells the application in front, with places and processes. The picture: a window's stream
// brings the window as drawn; the screen's is asked for and agreed, its frames looked for as far as
// KWin's virtual backend delivers them, and where it delivers none another consumer of a stream of
// KWin's own asking shows that none come.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/desktop_backend/desktop_backend.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"
#include "tests/support/kwin_session.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

KWinSession::Options trustingThisProgram() {
    KWinSession::Options options;
    options.trusted = {std::filesystem::canonical("/proc/self/exe")};
    return options;
}

std::shared_ptr<platform_desktop::DesktopBackend> chosenIn(const KWinSession& session) {
    return platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return SwaySession::waitFor(limit, done);
}

TEST(KWinBackend, ControlsTheDesktopSharesItsClipboardAndTellsItsWindowsWithNobodyThere) {
    KWinSession session(trustingThisProgram());
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    auto backend = chosenIn(session);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->description(), "Wayland (KWin: screen cast, fake input, clipboard control, window list)");
    EXPECT_TRUE(backend->screenPermission().granted());
    EXPECT_TRUE(backend->inputPermission().granted());

    auto displays = backend->openDisplays();
    ASSERT_TRUE(displays);
    const auto monitors = displays->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].bounds, (platform_display::Rect{0, 0, 1280, 800}));

    auto injector = backend->openInjector(nullptr);
    ASSERT_TRUE(injector);
    const auto logged = [&](const std::string& line) {
        return waitFor(10s, [&] { return window->log().find(line) != std::string::npos; });
    };
    // Until the window, busy coming up full screen, has seen the pointer arrive.
    EXPECT_TRUE(waitFor(10s, [&] {
        injector->movePointer(321, 288);
        injector->movePointer(320, 288);
        return waitFor(200ms, [&] { return window->log().find("MOTION 320 288") != std::string::npos; });
    })) << window->log();
    injector->button(1, true);
    injector->button(1, false);
    EXPECT_TRUE(logged("CLICK button=1 320 288")) << window->log();
    injector->movePointer(1000, 700);
    injector->button(3, true);
    injector->button(3, false);
    EXPECT_TRUE(logged("CLICK button=3 1000 700")) << window->log();
    injector->wheel(5, 1);
    EXPECT_TRUE(waitFor(10s, [&] { return window->log().find("SCROLL 0 ") != std::string::npos; })) << window->log();
    // Characters through KWin's own keyboard map, keys by keycode, Shift held by keycode.
    for (const unsigned char c : std::string("Hi there!")) injector->typeKeysym(c);
    injector->key(38, true);  // "a"
    injector->key(38, false);
    injector->key(50, true);  // Shift
    injector->key(56, true);  // "b"
    injector->key(56, false);
    injector->key(50, false);
    EXPECT_TRUE(waitFor(10s, [&] { return WaylandSession::typedText(window->log()) == "Hi there!aB"; })) << window->log();

    // The window list: the event log in front, with its place and process.
    const auto windows = displays->windows();
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows[0].title, "event log");
    EXPECT_EQ(windows[0].pid, window->pid());
    EXPECT_EQ(windows[0].frame, (platform_display::Rect{0, 0, 1280, 800}));
    auto desktop = backend->openDesktopSession(nullptr);
    ASSERT_TRUE(desktop);
    const auto front = desktop->frontApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->name, "test.quillmere.eventlog");

    // The clipboard both ways while the window has the focus.
    std::string problem;
    auto clipboard = platform_wayland::DataControlClipboard::make(platform_wayland::Connection::open(session.socket(), nullptr),
                                                                  &problem);
    ASSERT_TRUE(clipboard) << problem;
    const auto ctrl = [&](unsigned keycode) {
        injector->key(37, true);
        injector->key(keycode, true);
        injector->key(keycode, false);
        injector->key(37, false);
    };
    clipboard->write(" from the phone");
    std::this_thread::sleep_for(200ms);
    ctrl(55);  // Ctrl+V
    EXPECT_TRUE(waitFor(10s, [&] { return WaylandSession::typedText(window->log()) == "Hi there!aB from the phone"; }))
        << window->log();
    const auto before = clipboard->changeCount();
    ctrl(38);  // Ctrl+A
    ctrl(54);  // Ctrl+C
    EXPECT_TRUE(waitFor(10s, [&] { return clipboard->changeCount() > before; }));
    EXPECT_TRUE(waitFor(10s, [&] { return clipboard->text() == "Hi there!aB from the phone"; }))
        << clipboard->text().value_or("(none)");

    // A virtual display: an output KWin makes, listed at the size asked for for as long as it is
    // held, the window in front moved onto it. KWin makes such outputs only on its real (DRM)
    // backend: on the virtual one it answers that it found no output, which comes back as the
    // reason.
    ::setenv("XDG_RUNTIME_DIR", session.runtimeDir().c_str(), 1);  // the session's PipeWire
    platform_display::MonitorRequest request;
    request.name = "Quillmere";
    request.width = 640;
    request.height = 844;
    auto made = backend->addVirtualMonitor(request, &problem);
    if (!made) {
        EXPECT_NE(problem.find("KWin could not stream the screen"), std::string::npos) << problem;
        EXPECT_EQ(displays->monitors().size(), 1u);
        return;
    }
    ASSERT_TRUE(made->waitUntilOnline(5s));
    const auto added = made->monitor();
    EXPECT_EQ(added.bounds.width, 640);
    EXPECT_EQ(added.bounds.height, 844);
    EXPECT_TRUE(waitFor(5s, [&] { return displays->monitors().size() == 2; }));
    EXPECT_TRUE(made->moveFocusedWindow(0, 0));
    EXPECT_TRUE(waitFor(5s, [&] {
        const auto list = displays->windows();
        return !list.empty() && list[0].frame.x >= added.bounds.x && list[0].frame.x < added.bounds.x + 640;
    }));
    made.reset();
    EXPECT_TRUE(waitFor(5s, [&] { return displays->monitors().size() == 1; }));
}

TEST(KWinBackend, AWindowsCastAndTheScreensAsFarAsKWinsVirtualBackendDeliversPictures) {
    QM_REQUIRE_PROGRAM("gst-launch-1.0");
    KWinSession session(trustingThisProgram());
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window);
    // The session's PipeWire, as a program of the session finds it.
    ::setenv("XDG_RUNTIME_DIR", session.runtimeDir().c_str(), 1);
    auto backend = chosenIn(session);
    ASSERT_TRUE(backend);
    // The screen changes meanwhile: KWin sends pictures only of changes.
    ChildProcess changing({"sh", "-c", "while kill -USR1 " + std::to_string(window->pid()) + "; do sleep 0.05; done"});
    std::vector<std::uint8_t> pixels(std::size_t(1280) * 800 * 4);
    const auto leftHalf = [&] {
        const auto* p = &pixels[(std::size_t(100) * 1280 + 320) * 4];
        const std::array<int, 3> seen{p[2], p[1], p[0]}, blue{0x20, 0x50, 0xc0}, green{0x20, 0xa0, 0x40};
        return seen == blue || seen == green;
    };
    // The window, by its number in the list: its own picture, at its size.
    {
        auto displays = backend->openDisplays();
        ASSERT_TRUE(displays);
        const auto windows = displays->windows();
        ASSERT_FALSE(windows.empty());
        platform_capture::CaptureTarget target;
        target.kind = platform_capture::CaptureTarget::Kind::window;
        target.id = windows[0].number;
        auto cast = backend->openGrabber(target);
        ASSERT_TRUE(cast.grabber) << cast.detail;
        EXPECT_EQ(cast.grabber->width(), 1280);
        EXPECT_EQ(cast.grabber->height(), 800);
        EXPECT_TRUE(waitFor(5s, [&] {
            cast.grabber->hasChange();
            return cast.grabber->grab(pixels.data(), std::size_t(1280) * 4) == platform_capture::GrabOutcome::frame &&
                   leftHalf();
        }));
    }
    platform_capture::CaptureTarget screen;
    auto opened = backend->openGrabber(screen);
    // KWin makes the stream and agrees its format; the grabber opens at the output's size once a
    // picture follows, and does not open at all (and says why) when none does.
    bool framed = false;
    std::fill(pixels.begin(), pixels.end(), 0);
    if (opened.grabber) {
        auto& grabber = *opened.grabber;
        EXPECT_EQ(grabber.width(), 1280);
        EXPECT_EQ(grabber.height(), 800);
        EXPECT_EQ(grabber.bounds(), (platform_display::Rect{0, 0, 1280, 800}));
        for (int i = 0; i < 40 && !framed; ++i) {
            std::this_thread::sleep_for(50ms);
            grabber.hasChange();
            framed = grabber.grab(pixels.data(), std::size_t(grabber.width()) * 4) == platform_capture::GrabOutcome::frame;
        }
    } else {
        EXPECT_NE(opened.detail.find("agreed a picture format but brought no picture"), std::string::npos) << opened.detail;
    }
    changing.stop();
    if (framed) {
        // The window's left half, in one of its two colours.
        EXPECT_TRUE(leftHalf());
        return;
    }
    // None came: does any consumer of a stream of KWin's get a picture? A stream of this test's own
    // asking, read by GStreamer's PipeWire source.
    std::string problem;
    auto connection = platform_wayland::Connection::open(session.socket(), &problem);
    ASSERT_TRUE(connection) << problem;
    struct Asked {
        std::mutex mutex;
        std::optional<std::uint32_t> node;
    } asked;
    static const zkde_screencast_stream_unstable_v1_listener listener = {
        [](void*, zkde_screencast_stream_unstable_v1*) {},
        [](void* data, zkde_screencast_stream_unstable_v1*, uint32_t node) {
            auto& a = *static_cast<Asked*>(data);
            std::lock_guard lock(a.mutex);
            a.node = node;
        },
        [](void*, zkde_screencast_stream_unstable_v1*, const char*) {}};
    auto* stream = connection->call([&] {
        auto* cast = static_cast<zkde_screencast_unstable_v1*>(connection->bind(&zkde_screencast_unstable_v1_interface, 3));
        wl_output* output = connection->output(connection->outputs().front().id);
        auto* s = zkde_screencast_unstable_v1_stream_output(cast, output, ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_EMBEDDED);
        zkde_screencast_stream_unstable_v1_add_listener(s, &listener, &asked);
        return s;
    });
    ASSERT_TRUE(waitFor(5s, [&] {
        std::lock_guard lock(asked.mutex);
        return asked.node.has_value();
    })) << "KWin made no stream for a second consumer";
    ChildProcess changes({"sh", "-c", "while kill -USR1 " + std::to_string(window->pid()) + "; do sleep 0.1; done"});
    const auto read = run(session.wrap({"timeout", "5", "gst-launch-1.0", "-q", "pipewiresrc",
                                        "path=" + std::to_string(*asked.node), "num-buffers=1", "!", "fakesink"}),
                          15s);
    connection->call([stream] { zkde_screencast_stream_unstable_v1_close(stream); });
    if (read.exit_status == 0)
        FAIL() << "GStreamer's PipeWire source got a picture of KWin's stream, but the host's grabber got none";
    GTEST_SKIP() << "KWin's virtual backend delivers no picture of the screen: its stream agreed a format but no buffer came "
                 << "of a changing screen (" << (opened.grabber ? "none in 2 s" : opened.detail) << "), and "
                 << "GStreamer's PipeWire source, a second consumer of a stream of KWin's, got none in 5 s either";
}

}  // namespace
}  // namespace qm::test
