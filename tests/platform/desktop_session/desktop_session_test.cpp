// The front application: told from a window's class and process (a table on a fake /proc), and
// watched on a real X server (Xvfb) where the test plays the window manager and sets
// _NET_ACTIVE_WINDOW itself.
#include "platform/desktop_session/desktop_session.h"
#include "platform/desktop_session/window_list.h"

#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qm::platform_desktop_session {
namespace {

using namespace std::chrono_literals;
using platform_applications::DesktopApp;
using platform_applications::parseDesktopEntry;

DesktopApp app(std::string id, std::string name, std::string exec) {
    return {id, "/apps/" + id + ".desktop",
            *parseDesktopEntry("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n")};
}

TEST(ApplicationOf, ClassFirstThenTheProcessThenWhatTheWindowSays) {
    test::TempDir proc;
    std::filesystem::create_directories(proc.file("20"));
    std::filesystem::create_symlink("/usr/bin/xterm", proc.file("20/exe"));
    std::filesystem::create_directories(proc.file("21"));
    std::filesystem::create_symlink("/usr/bin/python3.11", proc.file("21/exe"));
    std::filesystem::create_directories(proc.file("22"));
    std::ofstream(proc.file("22/environ"), std::ios::binary)
        << std::string("GIO_LAUNCHED_DESKTOP_FILE=/apps/org.example.Notes.desktop\0", 58);
    const std::vector<DesktopApp> apps = {app("debian-xterm", "XTerm", "xterm"), app("python3.11", "Python (v3.11)", "python3.11"),
                                          app("org.example.Notes", "Notes", "notes"), app("gimp", "GNU Image Manipulation Program", "gimp-2.10")};
    struct Case {
        std::string name;
        WindowFacts window;
        FrontApplication expected;
    };
    const std::vector<Case> cases = {
        {"class names the entry, any case", {"gimp-2.10", "Gimp", "Untitled", 0}, {"gimp", "GNU Image Manipulation Program"}},
        {"the process's program", {"xterm", "XTerm", "root@host: ~", 20}, {"debian-xterm", "XTerm"}},
        {"the class beats the interpreter", {"gimp", "Gimp", "", 21}, {"gimp", "GNU Image Manipulation Program"}},
        {"launched from its entry", {"notes", "Notes-window", "Shopping", 22}, {"org.example.Notes", "Notes"}},
        {"no entry: the class names it", {"tool", "Tool", "A tool", 99}, {"", "Tool"}},
        {"nothing but a title", {"", "", "Only a title", 0}, {"", "Only a title"}},
    };
    for (const auto& c : cases) EXPECT_EQ(applicationOf(c.window, apps, proc.path()), c.expected) << c.name;
}

// An Xvfb display with no window manager: the test makes the windows and names the active one.
class FrontApplicationOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::find_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        const auto number = test::startXServer({"Xvfb", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                               dir.file("xvfb.log"), server);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        XInitThreads();  // the session under test uses Xlib from a thread of its own
        dpy = XOpenDisplay(display.c_str());
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }

    ::Window window(const char* instance, const char* className, const char* title) {
        const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
        XSetClassHint(dpy, w, &hint);
        XStoreName(dpy, w, title);
        XSync(dpy, False);
        return w;
    }
    void activate(::Window w) {
        const long value = long(w);
        XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(dpy, False);
    }

    test::TempDir dir;
    test::ChildProcess server;
    std::string display;
    ::Display* dpy = nullptr;
};

TEST_F(FrontApplicationOnX, TheActiveWindowsApplicationAndItsChanges) {
    std::string problem;
    auto desktop = openX11DesktopSession(display, &problem);
    ASSERT_TRUE(desktop) << problem;
    EXPECT_FALSE(desktop->frontApplication()) << "no window is active yet";
    EXPECT_TRUE(desktop->declareUserActivity());

    std::mutex lock;
    std::condition_variable changed;
    std::vector<FrontApplication> seen;
    desktop->watchFrontApplication([&](const FrontApplication& app) {
        std::lock_guard guard(lock);
        seen.push_back(app);
        changed.notify_all();
    });
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 5s, [&] { return seen.size() >= count; });
    };

    const ::Window first = window("quillmere-probe", "QuillmereProbe", "Probe one");
    const ::Window second = window("quillmere-probe", "QuillmereProbe", "Probe two");
    const ::Window other = window("other-tool", "OtherTool", "Other");
    activate(first);
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(desktop->frontApplication(), (FrontApplication{"", "QuillmereProbe"}));
    activate(second);  // the same application: not told again
    activate(other);
    ASSERT_TRUE(waitFor(2));
    activate(first);
    ASSERT_TRUE(waitFor(3));
    std::lock_guard guard(lock);
    EXPECT_EQ(seen, (std::vector<FrontApplication>{{"", "QuillmereProbe"}, {"", "OtherTool"}, {"", "QuillmereProbe"}}));
}

TEST(OpenX11DesktopSession, AMissingDisplaySaysWhy) {
    std::string problem;
    EXPECT_FALSE(openX11DesktopSession(":987", &problem));
    EXPECT_NE(problem.find(":987"), std::string::npos);
}

// The window list as a compositor's events build it: only windows whose facts are complete are
// listed; wlroots' state arrays (of any length) set the focus, which orders the list; KWin's
// stacking order orders it where told, a window it leaves out at the back; frames past any
// screen's size are told at the longest side, not as negative sizes.
TEST(WindowList, ListsCompleteWindowsInTheOrderTheCompositorTells) {
    const auto titles = [](const std::vector<WaylandWindow>& list) {
        std::string out;
        for (const auto& w : list) out += (out.empty() ? "" : ",") + w.title;
        return out;
    };
    WindowList wlroots;
    const auto log = wlroots.add(), second = wlroots.add();
    wlroots.title(log, "event log");
    wlroots.appId(log, "test.quillmere.eventlog");
    const std::uint32_t focused[] = {0, 2};  // maximized, activated
    wlroots.toplevelState(log, focused, sizeof focused);
    EXPECT_TRUE(wlroots.frontToBack(false).empty());  // not done yet
    wlroots.shown(log);
    wlroots.title(second, "second");
    wlroots.shown(second);
    EXPECT_EQ(titles(wlroots.frontToBack(false)), "event log,second");
    // The second takes the focus; a state array cut short in its last value is read to there.
    const unsigned char cut[] = {2, 0, 0, 0, 1, 0};
    wlroots.toplevelState(second, cut, sizeof cut);
    wlroots.toplevelState(log, nullptr, 0);
    const auto list = wlroots.frontToBack(false);
    EXPECT_EQ(titles(list), "second,event log");
    EXPECT_TRUE(list[0].active);
    EXPECT_FALSE(list[0].minimized);
    EXPECT_FALSE(list[1].active);
    EXPECT_TRUE(wlroots.remove(second));
    EXPECT_FALSE(wlroots.remove(second));
    wlroots.title(second, "gone");  // events of a window gone reach nothing
    EXPECT_EQ(titles(wlroots.frontToBack(false)), "event log");

    WindowList kwin;
    const auto a = kwin.add("{a}"), b = kwin.add("{b}"), c = kwin.add("{c}");
    for (const auto& [number, title] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}}) {
        kwin.title(number, title);
        kwin.shown(number);
    }
    kwin.plasmaState(c, 1);
    EXPECT_EQ(titles(kwin.frontToBack(true)), "c,a,b");  // no stacking told yet: by focus
    kwin.stacking(";{b};;{a}");                           // bottom to top, empty names skipped
    EXPECT_EQ(titles(kwin.frontToBack(true)), "a,b,c");
    kwin.stacking(nullptr);
    EXPECT_EQ(titles(kwin.frontToBack(true)), "c,a,b");
    kwin.plasmaState(a, 3);  // active and minimized
    kwin.frame(a, -20, 10, 0xffffffffu, 600);
    kwin.pid(a, 4242);
    const auto front = kwin.frontToBack(true).front();
    EXPECT_EQ(front.title, "a");
    EXPECT_TRUE(front.active && front.minimized);
    EXPECT_EQ(front.frame, (platform_display::Rect{-20, 10, 1 << 20, 600}));
    EXPECT_EQ(front.pid, 4242);
}

}  // namespace
}  // namespace qm::platform_desktop_session
