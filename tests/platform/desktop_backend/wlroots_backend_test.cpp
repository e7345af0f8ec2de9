// The wlroots backend on a headless sway, as the host uses it, with nobody at the computer: it is
// chosen for the session and says so, the output is the monitor, frames come at its size with
// the pointer drawn in, the pointer, buttons, keys and characters (ones the keyboard map lacks
// too) reach a GTK window, the clipboard crosses both ways with that window focused, and the
// window list tells the application in front. One sway, in one test, for all of it.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include <poll.h>

#include <mutex>
#include <thread>

#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using platform_desktop::Permission;

// The backend the host would choose in the session, with its log lines.
struct Backend {
    explicit Backend(const SwaySession& session) {
        platform_desktop::WaylandSettings settings;
        settings.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines += std::string(line) + "\n";
        };
        backend = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", std::move(settings));
    }
    std::string log() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::string lines;
    std::shared_ptr<platform_desktop::DesktopBackend> backend;
};

// Types `text` character by character, as the input poster does.
void typeText(platform_input::InputInjector& injector, std::string_view text) {
    for (const unsigned char c : text) injector.typeKeysym(c);
}

TEST(WlrootsBackend, SeesAndControlsTheDesktopAndSharesItsClipboardWithNobodyThere) {
    SwaySession sway;
    if (!sway.unavailable().empty()) GTEST_SKIP() << sway.unavailable();
    auto* session = &sway;
    auto window = session->startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    Backend chosen(sway);
    const auto log = [&chosen] { return chosen.log(); };
    auto& backend = chosen.backend;
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->kind(), platform_desktop::SessionKind::wayland);
    EXPECT_EQ(backend->description(),
              "Wayland (wlroots: screen copy, virtual pointer and keyboard, clipboard control, window list)")
        << log();
    // Nobody is asked anything.
    EXPECT_TRUE(backend->screenPermission().granted());
    EXPECT_TRUE(backend->inputPermission().granted());
    EXPECT_FALSE(backend->leavesWindowsOut());

    auto displays = backend->openDisplays();
    ASSERT_TRUE(displays);
    const auto monitors = displays->monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].name, "HEADLESS-1");
    EXPECT_EQ(monitors[0].bounds, (platform_display::Rect{0, 0, 1280, 800}));
    EXPECT_EQ(displays->mainDisplay(), monitors[0].id);

    platform_capture::CaptureTarget screen;
    screen.id = monitors[0].id;
    auto opened = backend->openGrabber(screen);
    ASSERT_TRUE(opened.grabber) << opened.detail;
    EXPECT_EQ(opened.grabber->width(), 1280);
    EXPECT_EQ(opened.grabber->height(), 800);
    // A window is no source here.
    platform_capture::CaptureTarget windowTarget;
    windowTarget.kind = platform_capture::CaptureTarget::Kind::window;
    EXPECT_EQ(backend->openGrabber(windowTarget).error, platform_capture::OpenError::unsupported);

    // The pointer, a click and a wheel turn.
    auto injector = backend->openInjector(nullptr);
    ASSERT_TRUE(injector);
    // Until the window, busy coming up full screen, has seen the pointer arrive.
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        injector->movePointer(321, 288);
        injector->movePointer(320, 288);
        return SwaySession::waitFor(200ms, [&] { return window->log().find("MOTION 320 288") != std::string::npos; });
    })) << window->log();
    EXPECT_EQ(injector->pointer(), (platform_input::PointerLocation{320, 288}));
    injector->button(1, true);
    injector->button(1, false);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return window->log().find("CLICK button=1 320 288") != std::string::npos; }))
        << window->log();
    injector->movePointer(1000, 700);
    injector->button(3, true);
    injector->button(3, false);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return window->log().find("CLICK button=3 1000 700") != std::string::npos; }))
        << window->log();
    // Wheel clicks: down two, each its own scroll as a wheel's are, then sideways one (GTK 4.8
    // turns sideways wheel clicks around, any mouse's too: only the axis is looked at).
    injector->wheel(5, 2);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        const auto log = window->log();
        const auto first = log.find("SCROLL 0 1");
        return first != std::string::npos && log.find("SCROLL 0 1", first + 1) != std::string::npos;
    })) << window->log();
    injector->wheel(7, 1);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        const auto log = window->log();
        return log.find("SCROLL 1 0") != std::string::npos || log.find("SCROLL -1 0") != std::string::npos;
    })) << window->log();
    // Past the screen's edge the pointer stops at it.
    injector->movePointer(5000, -20);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return window->log().find("MOTION 1279 0") != std::string::npos; }))
        << window->log();

    // Characters by keysym, keys by X keycode, mixed and without pause, arrive in order; so do
    // characters no key of the map types (spare keys), and Shift held by keycode shifts a letter.
    typeText(*injector, "Hi there!");
    injector->key(38, true);  // "a"
    injector->key(38, false);
    injector->key(50, true);  // Shift
    injector->key(56, true);  // "b"
    injector->key(56, false);
    injector->key(50, false);
    injector->typeKeysym(XKB_KEY_EuroSign);
    injector->typeKeysym(0x10000e9);  // é, as the poster sends it: a Unicode keysym
    typeText(*injector, " ok");
    const std::string wanted = "Hi there!aB\u20ac\u00e9 ok";
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return WaylandSession::typedText(window->log()) == wanted; }))
        << window->log();
    // Spare keys go back once idle.
    std::this_thread::sleep_for(1100ms);
    injector->idle();
    injector->typeKeysym(XKB_KEY_EuroSign);
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        return WaylandSession::typedText(window->log()) == wanted + "\u20ac";
    })) << window->log();

    // The window list: the event log in front, by its application id.
    auto desktop = backend->openDesktopSession(nullptr);
    ASSERT_TRUE(desktop);
    const auto front = desktop->frontApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->name, "test.quillmere.eventlog");
    const auto windows = displays->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].title, "event log");
    EXPECT_TRUE(windows[0].onScreen);
    // Another window in front is told.
    std::mutex changes;
    std::vector<std::string> fronts;
    desktop->watchFrontApplication([&](const platform_desktop_session::FrontApplication& app) {
        std::lock_guard lock(changes);
        fronts.push_back(app.name);
    });
    auto second = std::make_unique<ChildProcess>(
        session->wrap({"GDK_BACKEND=wayland", "/usr/bin/python3", "-c",
                       "import gi; gi.require_version('Gtk', '4.0'); from gi.repository import Gtk, GLib\n"
                       "app = Gtk.Application(application_id='test.quillmere.second')\n"
                       "app.connect('activate', lambda a: Gtk.ApplicationWindow(application=a, title='second').present())\n"
                       "app.run([])"}),
        session->logFile("second"));
    const auto lastFront = [&] {
        std::lock_guard lock(changes);
        return fronts.empty() ? std::string() : fronts.back();
    };
    // sway keeps the focus on a full-screen window: the person gives it to the new one.
    EXPECT_TRUE(SwaySession::waitFor(20s, [&] { return displays->windows().size() == 2; }));
    EXPECT_TRUE(session->command("[app_id=test.quillmere.second] focus"));
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return lastFront() == "test.quillmere.second"; })) << lastFront();
    EXPECT_EQ(displays->windows().front().title, "second");
    second.reset();
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return lastFront() == "test.quillmere.eventlog"; })) << lastFront();
    EXPECT_TRUE(desktop->declareUserActivity());

    // The clipboard, both ways, while a new event log has the focus (its text field empty).
    window.reset();
    window = session->startEventLog("#2050c0");
    ASSERT_TRUE(window);
    // Once it is the one window, in front (keys go there).
    ASSERT_TRUE(SwaySession::waitFor(10s, [&] {
        const auto list = displays->windows();
        return list.size() == 1 && desktop->frontApplication() &&
               desktop->frontApplication()->name == "test.quillmere.eventlog";
    }));
    std::string problem;
    auto connection = platform_wayland::Connection::open(session->socket(), &problem);
    ASSERT_TRUE(connection) << problem;
    auto clipboard = platform_wayland::DataControlClipboard::make(connection, &problem);
    ASSERT_TRUE(clipboard) << problem;
    const auto ctrl = [&](unsigned keycode) {
        injector->key(37, true);
        injector->key(keycode, true);
        injector->key(keycode, false);
        injector->key(37, false);
    };

    // Ours, pasted into the focused window.
    const auto before = clipboard->changeCount();
    clipboard->write("from the phone \u2713");
    EXPECT_GT(clipboard->changeCount(), before);
    EXPECT_EQ(clipboard->text(), "from the phone \u2713");
    ctrl(55);  // Ctrl+V
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        return WaylandSession::typedText(window->log()) == "from the phone \u2713";
    })) << window->log();
    // Our own selection, handed back by the compositor, is no new change.
    std::this_thread::sleep_for(200ms);
    const auto settled = clipboard->changeCount();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(clipboard->changeCount(), settled);

    // The window's, read while it keeps the focus: select all, copy.
    typeText(*injector, " and back");
    ctrl(38);  // Ctrl+A
    ctrl(54);  // Ctrl+C
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return clipboard->changeCount() > settled; }));
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] { return clipboard->text() == "from the phone \u2713 and back"; }))
        << clipboard->text().value_or("(none)");
    const auto types = clipboard->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "text/plain;charset=utf-8"), types.end());
    // At most the limit is read.
    EXPECT_EQ(clipboard->text(4), "from");
    // A big text crosses whole.
    const std::string big(900'000, 'x');
    clipboard->write(big);
    auto reader = platform_wayland::DataControlClipboard::make(platform_wayland::Connection::open(session->socket(), nullptr),
                                                               &problem);
    ASSERT_TRUE(reader) << problem;
    EXPECT_TRUE(SwaySession::waitFor(5s, [&] { return reader->text() == big; }));
}

}  // namespace
}  // namespace qm::test
