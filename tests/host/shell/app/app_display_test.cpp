// Quillmere Host as a person starts it: on an Xvfb screen with openbox, with and without a tray
// (trayer), in a network namespace of its own (so nothing it sends leaves the test) with its own
// HOME and runtime folder.
#include "host/wording/linux_words.h"
#include "kit/channel/event_stream.h"
#include "kit/channel/secure_channel.h"
#include "kit/pairing/phone_device_list.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"
#include "tests/host/sharing/desktop_access_window/viewer_channel.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/own_daemon.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"
#include "tests/support/private_bus.h"
#include "tests/support/x_tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <optional>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");
const std::string phonePath = qm::test::buildPath("tests/tools/phone/phone");
const std::string daemonPath = qm::test::buildPath("daemon/bin/quillmered");
const std::string ownDeviceCaption =
    "It joins your devices: it can open your other computers and add more devices. Leave this off for someone else's phone.";

class HostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        if (!find_program("Xvfb") || !find_program("openbox")) GTEST_SKIP() << "Xvfb or openbox is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", "1024x600x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        for (const char* sub : {".config", ".local/share", ".local/state", "runtime"}) {
            std::filesystem::create_directories(std::filesystem::path(dir.path()) / "home" / sub);
        }
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        // A tray or window that comes up before openbox manages the screen stays where it was
        // mapped (trayer at the left, not the right edge).
        if (!waitForWindowManager(display)) GTEST_SKIP() << "openbox did not take the screen: " << logText("openbox.log");
    }

    std::vector<std::string> environment() const {
        const std::string home = dir.path() + "/home";
        return {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
                "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime",
                "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"};
    }
    // The host asks no STUN server in tests; other settings as the test gives them.
    void setting(const std::string& key, const settings::Value& value) const {
        ::setenv("XDG_CONFIG_HOME", (dir.path() + "/home/.config").c_str(), 1);
        const auto file = settings::SettingsStore::defaultsFile();
        ::unsetenv("XDG_CONFIG_HOME");
        settings::SettingsStore store(*file, settings::SettingsStore::Sharing::lockedFile);
        store.set(key, value);
    }
    // `extra`: more NAME=value entries of the program's environment.
    // `setupDone`: the first-run setup window, which would stand over the popover most tests
    // click, is not shown.
    std::unique_ptr<LineProcess> launch(std::vector<std::string> args = {}, std::vector<std::string> extra = {},
                                        bool setupDone = true) const {
        setting("stunServers", settings::Value::Array{});
        setting("setupComplete", setupDone);
        auto argv = environment();
        argv.insert(argv.end(), {"QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(hostPath);
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<LineProcess>(where.wrap(argv));
    }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(const WindowLayout::Control& button) const {
        onDisplay("xdotool mousemove " + std::to_string(button.x) + " " + std::to_string(button.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    std::unique_ptr<LineProcess> phone() const { return std::make_unique<LineProcess>(where.wrap({phonePath})); }
    // A phone's key seed: 32 bytes of `fill`, in a file the scripted phone reads.
    std::string seedFile(char fill) const {
        const std::string path = dir.file("seed-" + std::to_string(int(fill)));
        std::ofstream(path, std::ios::binary) << std::string(32, fill);
        return path;
    }
    // A phone with the key of that seed asking to pair; `hostKey` gets this computer's identity
    // key as the phone saw it (hexadecimal), or stays empty when it did not connect.
    std::unique_ptr<LineProcess> seededPhone(const std::string& name, char fill, std::string& hostKey) const {
        auto device = phone();
        device->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":")" + name + R"(","seed":")" +
                          seedFile(fill) + R"("})");
        const auto connected = device->waitForText("\"event\":\"connected\"", 10s);
        const auto at = connected ? connected->find("\"hostKey\":\"") : std::string::npos;
        if (at != std::string::npos) hostKey = connected->substr(at + 11, 64);
        return device;
    }
    using Area = ScreenArea;
    // Dark pixels in a region of a root screenshot (the icon is drawn in the palette's text colour).
    int darkPixelsIn(int x, int y, int w, int h) const { return test::darkPixelsIn(display, {x, y, w, h}, dir.file("shot.txt")); }
    // trayer at the top right (see tests/support/x_tray.h).
    std::optional<Area> startTray(ChildProcess& tray) const {
        return test::startTray(display, tray, dir.file("trayer.log"), dir.file("shot.txt"));
    }
    // The tray icon's dot: how many pixels of the strip are orange and how many green.
    std::pair<int, int> dotPixels(const Area& strip) const {
        const auto shot = dir.file("dot.txt");
        onDisplay("import -window root -crop " + std::to_string(strip.w) + "x" + std::to_string(strip.h) + "+" +
                  std::to_string(strip.x) + "+" + std::to_string(strip.y) + " -depth 8 txt:" + shot);
        std::ifstream in(shot);
        int orange = 0, green = 0;
        for (std::string line; std::getline(in, line);) {
            // "12,3: (255,149,0)  #FF9500  srgb(…)"; the first line is a comment.
            const auto at = line.find("  #");
            if (line.rfind("#", 0) == 0 || at == std::string::npos || line.size() < at + 9) continue;
            const int r = std::stoi(line.substr(at + 3, 2), nullptr, 16), g = std::stoi(line.substr(at + 5, 2), nullptr, 16),
                      b = std::stoi(line.substr(at + 7, 2), nullptr, 16);
            orange += r > 220 && g > 110 && g < 190 && b < 60;
            green += r < 110 && g > 160 && b > 50 && b < 130;
        }
        return {orange, green};
    }
    // Waits until the dot has the colour (`orange` or green) and not the other.
    bool dotTurns(const Area& strip, bool orange) const {
        for (int i = 0; i < 50; ++i) {
            const auto [o, g] = dotPixels(strip);
            if (orange ? (o > 5 && g == 0) : (g > 5 && o == 0)) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // The first of the popover's next few reports that satisfies `want`.
    static std::optional<WindowLayout> popoverWhere(LineProcess& host, const std::function<bool(const WindowLayout&)>& want,
                                                    int reports = 6) {
        return popoverLayoutWhere(host, want, reports);
    }
    // A click on the tray beside the icon: an open popover closes.
    void closePopover() const { onDisplay("xdotool mousemove 912 11 click 1"); }
    // Whether the popover is up, by what the program last said of it (it reports each time it is
    // shown or redrawn, and says when it is hidden).
    static bool popoverShown(const LineProcess& host) {
        const auto text = host.transcriptText();
        const auto shown = text.rfind("layout begin"), hidden = text.rfind("layout hidden");
        return shown != std::string::npos && (hidden == std::string::npos || shown > hidden);
    }
    // The popover with a report that satisfies `want`, opened from the tray icon unless it is up
    // already (the program brings it up by itself for a pairing request; a click would close it).
    std::optional<WindowLayout> popover(LineProcess& host, const std::function<bool(const WindowLayout&)>& want) const {
        for (int i = 0; i < 5; ++i) {
            if (!popoverShown(host)) onDisplay("xdotool mousemove 1012 11 click 1");
            auto layout = popoverWhere(host, want, 4);
            if (layout && popoverShown(host)) return layout;
        }
        return std::nullopt;
    }
    // What a helper program wrote, for a failure's message.
    std::string logText(const std::string& name) const {
        std::ifstream in(dir.file(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir dir;
    ChildProcess xvfb;
    ChildProcess wm;
    std::string display;
    NetNamespace where{"app"};
};

TEST_F(HostProgram, InTheTrayWithOneInstanceAndTheUrlHandIn) {
    QM_REQUIRE_PROGRAM("trayer");
    QM_REQUIRE_PROGRAM("import");
    QM_REQUIRE_PROGRAM("xdotool");
    ChildProcess tray;
    const auto strip = startTray(tray);
    ASSERT_TRUE(strip) << "trayer did not come up; its log: " << logText("trayer.log")
                       << "; openbox's log: " << logText("openbox.log");
    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    int dark = 0;
    for (int i = 0; i < 100 && dark == 0; ++i) {
        std::this_thread::sleep_for(200ms);
        dark = darkPixelsIn(strip->x, strip->y, strip->w, strip->h);
    }
    EXPECT_GT(dark, 10) << "no icon in the tray";
    onDisplay("import -window root " + dir.file("tray.png"));

    // A second launch hands its URL over and exits; a plain one brings the popover up.
    auto second = launch({"quillmere-host://send?file=/tmp/a&file=/tmp/b"});
    EXPECT_EQ(second->finish(10s), 0) << second->transcriptText();
    EXPECT_TRUE(host->waitForText("file manager: 2 item(s) to send", 5s)) << host->transcriptText();
    auto other = launch({"quillmere-host://open?file=/tmp/a"});
    EXPECT_EQ(other->finish(10s), 0);
    auto third = launch();
    EXPECT_EQ(third->finish(10s), 0);
    std::string popup;
    for (int i = 0; i < 25 && popup.find("Quillmere Host") == std::string::npos; ++i) {
        std::this_thread::sleep_for(200ms);
        popup = onDisplay("xdotool search --onlyvisible --name 'Quillmere Host' getwindowname %@").output;
    }
    EXPECT_NE(popup.find("Quillmere Host"), std::string::npos) << "the popover did not come up";
    onDisplay("import -window root " + dir.file("popover.png"));
    const auto transcript = host->transcriptText();
    EXPECT_EQ(transcript.find("file manager: 1 item"), std::string::npos) << transcript;
    std::size_t count = 0;
    for (auto at = transcript.find("file manager: "); at != std::string::npos;
         at = transcript.find("file manager: ", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << transcript;

    // SIGTERM runs the quit path once and ends the process.
    // (By its own pid: other tests run hosts of their own at the same time.)
    ::kill(host->pid(), SIGTERM);
    EXPECT_EQ(host->finish(10s), 0) << host->transcriptText();
    EXPECT_NE(host->transcriptText().find("quit requested by a signal"), std::string::npos);
}

// trayer's light panel under a dark application theme (GTK's dark Adwaita, which Qt follows):
// the icon is drawn dark for the panel it sits on, not in the theme's light text colour, which
// would leave it white on the light grey. The popover keeps the dark theme.
TEST_F(HostProgram, OnALightPanelUnderADarkThemeTheTrayIconIsDrawnDark) {
    QM_REQUIRE_PROGRAM("trayer");
    QM_REQUIRE_PROGRAM("import");
    QM_REQUIRE_PROGRAM("xdotool");
    ChildProcess tray;
    const auto strip = startTray(tray);
    ASSERT_TRUE(strip) << "trayer did not come up; its log: " << logText("trayer.log");
    auto host = launch({}, {"QT_QPA_PLATFORMTHEME=gtk3", "GTK_THEME=Adwaita:dark"});
    ASSERT_TRUE(host->waitForText("tray: the panel beside the icon is light, the icon is drawn for it", 20s))
        << host->transcriptText();
    int dark = 0;
    for (int i = 0; i < 50 && dark <= 20; ++i) {
        std::this_thread::sleep_for(200ms);
        dark = darkPixelsIn(strip->x, strip->y, strip->w, strip->h);
    }
    EXPECT_GT(dark, 20) << "the icon is not dark on the light panel";
    keepScreenshot(display, dir.file("tray.png"), "app-tray-light-panel-dark-theme.png");
    // The theme is dark indeed: the popover is, where the icon is not.
    const auto shown = popover(*host, [](const WindowLayout& l) { return l.hasLabel("Quillmere Host") && l.frame; });
    ASSERT_TRUE(shown && shown->frame) << host->transcriptText();
    const auto& f = *shown->frame;
    EXPECT_GT(darkPixelsIn(f.x + 10, f.y + f.height / 2, 40, 20), 600) << "the popover is not dark";
    keepScreenshot(display, dir.file("popover.png"), "app-popover-dark-theme.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// The scheme registered the way a desktop does it: xdg-open of a send URL starts a second
// instance, which hands the URL to the running one.
TEST_F(HostProgram, ASendUrlOpenedThroughTheDesktopReachesTheRunningHost) {
    QM_REQUIRE_PROGRAM("xdg-open");
    QM_REQUIRE_PROGRAM("xdg-mime");
    QM_REQUIRE_PROGRAM("update-desktop-database");
    const std::string home = dir.path() + "/home";
    const std::string applications = home + "/.local/share/applications";
    std::filesystem::create_directories(applications);
    {
        std::ifstream shipped(qm::test::sourcePath("host/shell/app/app.quillmere.host.desktop"));
        std::stringstream text;
        text << shipped.rdbuf();
        std::string entry = text.str();
        const auto exec = entry.find("Exec=quillmere-host");
        ASSERT_NE(exec, std::string::npos);
        entry.replace(exec, std::string("Exec=quillmere-host").size(), "Exec=" + hostPath);
        std::ofstream(applications + "/app.quillmere.host.desktop") << entry;
    }
    auto registered = where.run([&] {
        auto argv = environment();
        argv.insert(argv.end(), {"sh", "-c",
                                 "xdg-mime default app.quillmere.host.desktop x-scheme-handler/quillmere-host && "
                                 "update-desktop-database \"$XDG_DATA_HOME/applications\" && "
                                 "xdg-mime query default x-scheme-handler/quillmere-host"});
        return argv;
    }());
    ASSERT_EQ(registered.exit_status, 0) << registered.output;
    ASSERT_NE(registered.output.find("app.quillmere.host.desktop"), std::string::npos) << registered.output;

    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    const std::string url = "quillmere-host://send?file=" + dir.path() + "/a&file=" + dir.path() + "/b";
    auto opened = where.run([&] {
        auto argv = environment();
        argv.insert(argv.end(), {"xdg-open", url});
        return argv;
    }());
    EXPECT_EQ(opened.exit_status, 0) << opened.output;
    EXPECT_TRUE(host->waitForText("file manager: 2 item(s) to send", 10s)) << host->transcriptText();
    std::this_thread::sleep_for(300ms);
    const auto transcript = host->transcriptText();
    EXPECT_EQ(transcript.find("file manager: ", transcript.find("file manager: ") + 1), std::string::npos) << transcript;
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

TEST_F(HostProgram, WithoutATrayTheWindowStandsIn) {
    QM_REQUIRE_PROGRAM("xdotool");
    auto host = launch();
    ASSERT_TRUE(host->waitForText("no system tray: the Quillmere Host window stands in for the tray icon", 20s))
        << host->transcriptText();
    std::string found;
    for (int i = 0; i < 25 && found.empty(); ++i) {
        std::this_thread::sleep_for(200ms);
        found = onDisplay("xdotool search --onlyvisible --name '^Quillmere Host$'").output;
    }
    EXPECT_FALSE(found.empty()) << "no window titled Quillmere Host";
    onDisplay("import -window root " + dir.file("window.png"));
    ::kill(host->pid(), SIGINT);
    EXPECT_EQ(host->finish(10s), 0);
}

// Without a tray, at the first start: the setup window comes up alone, and the window that stands
// in for the tray comes once the person is done with setup, so that neither lies over the other.
TEST_F(HostProgram, WithoutATrayTheWindowWaitsForTheFirstSetup) {
    QM_REQUIRE_PROGRAM("xdotool");
    auto host = launch({}, {}, false);
    ASSERT_TRUE(host->waitForText("no system tray: the Quillmere Host window stands in for the tray icon", 20s))
        << host->transcriptText();
    const auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    ASSERT_TRUE(setup) << host->transcriptText();
    const auto standIn = [&] {
        return onDisplay("xdotool search --onlyvisible --name '^Quillmere Host$'").output.find_first_of("0123456789") !=
               std::string::npos;
    };
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(standIn()) << "the stand-in window came up with the setup window";
    keepScreenshot(display, dir.file("setup.png"), "app-setup-without-tray.png");
    const auto* later = WindowLayout::find(setup->buttons, "Finish Later");
    ASSERT_TRUE(later) << setup->describe();
    click(*later);
    bool shown = false;
    for (int i = 0; i < 50 && !shown; ++i) {
        std::this_thread::sleep_for(100ms);
        shown = standIn();
    }
    EXPECT_TRUE(shown) << "the stand-in window did not come once setup was closed\n" << host->transcriptText();
    keepScreenshot(display, dir.file("after-setup.png"), "app-window-after-setup.png");
    ::kill(host->pid(), SIGINT);
    EXPECT_EQ(host->finish(10s), 0);
}

TEST_F(HostProgram, ThePairingPanelComparesCodesAllowsAndDeclines) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    ChildProcess tray;
    const auto strip = startTray(tray);
    ASSERT_TRUE(strip) << "trayer did not come up; its log: " << logText("trayer.log");
    auto host = launch({});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    auto pocket = phone();
    pocket->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
    const auto connected = pocket->waitForText("\"event\":\"connected\"", 10s);
    ASSERT_TRUE(connected) << pocket->transcriptText();
    const auto at = connected->find("\"code\":\"");
    ASSERT_NE(at, std::string::npos);
    const std::string code = connected->substr(at + 8, 6);
    ASSERT_TRUE(pocket->waitForText("notPaired", 10s));

    // The tray icon opens the popover with the request's panel (the icon may take a moment to
    // reach the tray: the click is repeated until the popover reports its layout).
    std::optional<WindowLayout> layout;
    for (int i = 0; i < 5 && !layout; ++i) {
        onDisplay("xdotool mousemove 1012 11 click 1");
        layout = nextPopoverLayout(*host, 3s);
    }
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("\u201cPocket\u201d wants to connect"));
    EXPECT_TRUE(layout->hasLabel("Check the phone shows this code:"));
    EXPECT_TRUE(layout->hasLabel(code.substr(0, 3) + " " + code.substr(3))) << "the phone showed " << code;
    // What the phone may do, as the invite window asks it.
    for (const char* name : {"See the screen", "Control the mouse and keyboard", "Share the clipboard", "Send and receive files", "Hear the sound",
                             "Open a console", "Use the private network", "This is one of my own devices"}) {
        EXPECT_TRUE(WindowLayout::find(layout->buttons, name)) << name;
    }
    EXPECT_EQ(WindowLayout::find(layout->buttons, "This is one of my own devices")->state, "enabled");
    EXPECT_TRUE(layout->hasLabel(ownDeviceCaption)) << layout->describe();
    // The panel, taller than the room under the tray, opens under the tray and scrolls: the tray
    // and its strip stay in view, and the panel ends on the screen.
    ASSERT_TRUE(layout->frame) << layout->describe();
    EXPECT_GE(layout->frame->y, strip->y + strip->h) << "the popover covers the tray";
    EXPECT_LE(layout->frame->y + layout->frame->height, 600);
    EXPECT_GE(layout->frame->x, 0);
    EXPECT_LE(layout->frame->x + layout->frame->width, 1024);
    EXPECT_TRUE(layout->unstyled.empty()) << "buttons outside the button style: " << layout->describe();
    keepScreenshot(display, dir.file("pairing.png"), "app-pairing-popover.png");
    // Limited access can't be one of the person's own devices: the box and its caption say so
    // at once, and come back with the permission.
    const auto ownState = [](const WindowLayout& l) {
        const auto* own = WindowLayout::find(l.buttons, "This is one of my own devices");
        return own ? own->state : std::string();
    };
    click(*WindowLayout::find(layout->buttons, "Control the mouse and keyboard"));
    layout = popoverWhere(*host, [&](const WindowLayout& l) { return ownState(l) == "disabled"; });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("Not for limited access: your own devices can do everything.")) << layout->describe();
    click(*WindowLayout::find(layout->buttons, "Control the mouse and keyboard"));
    layout = popoverWhere(*host, [&](const WindowLayout& l) { return ownState(l) == "enabled"; });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel(ownDeviceCaption)) << layout->describe();

    // Allowed before the phone confirms: the panel waits for the phone, then the pairing completes.
    const auto* allow = WindowLayout::find(layout->buttons, "Codes Match, Allow");
    ASSERT_TRUE(allow && allow->state == "enabled");
    click(*allow);
    layout = popoverWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Waiting for Phone\u2026"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    const auto* waiting = WindowLayout::find(layout->buttons, "Waiting for Phone\u2026");
    ASSERT_TRUE(waiting) << host->transcriptText();
    EXPECT_NE(waiting->state, "enabled");
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    EXPECT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();

    // With a device trusted, pairing opens from the popover; a second phone is then declined: it
    // hears goodbye, then the channel ends.
    // (Once the session has started and the popover shows the phone: its rows have moved then.)
    ASSERT_TRUE(host->waitForText("session started with Pocket", 10s)) << host->transcriptText();
    layout = popoverWhere(*host, [](const WindowLayout& l) {
        return l.hasLabel("Connected") && WindowLayout::find(l.buttons, "Pair New Device\u2026    Nearby");
    });
    ASSERT_TRUE(layout) << host->transcriptText();
    // The session start of the new device redraws the popover meanwhile: the click is repeated on
    // the newest layout until the row goes (pairing open).
    bool opened = false;
    for (int i = 0; i < 4 && !opened && layout; ++i) {
        const auto* pairNew = WindowLayout::find(layout->buttons, "Pair New Device\u2026    Nearby");
        if (!pairNew) break;
        click(*pairNew);
        layout = nextPopoverLayout(*host, 3s);
        opened = layout && !WindowLayout::find(layout->buttons, "Pair New Device\u2026    Nearby");
    }
    ASSERT_TRUE(opened) << host->transcriptText();
    auto stranger = phone();
    stranger->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Stranger"})");
    ASSERT_TRUE(stranger->waitForText("notPaired", 10s)) << stranger->transcriptText();
    // The popover shows the new request; opened again from the tray if it was closed meanwhile.
    layout = popoverWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Decline"); }, 3);
    for (int i = 0; i < 3 && !layout; ++i) {
        onDisplay("xdotool mousemove 1012 11 click 1");
        layout = popoverWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Decline"); }, 3);
    }
    ASSERT_TRUE(layout) << host->transcriptText();
    // The settings window (Ctrl+, on the popover, whose rows lie below the screen's edge now)
    // shows the same panel, with the same choices.
    onDisplay("xdotool key ctrl+comma");
    auto settings = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Codes Match, Allow") != nullptr;
    });
    ASSERT_TRUE(settings) << host->transcriptText();
    EXPECT_TRUE(settings->hasLabel("\u201cStranger\u201d wants to connect")) << settings->describe();
    for (const char* name : {"See the screen", "Control the mouse and keyboard", "Share the clipboard", "Send and receive files", "Hear the sound",
                             "Open a console", "Use the private network", "This is one of my own devices"})
        EXPECT_TRUE(WindowLayout::find(settings->checks, name)) << name << settings->describe();
    EXPECT_EQ(WindowLayout::find(settings->checks, "Open a console")->state, "off");
    EXPECT_EQ(WindowLayout::find(settings->checks, "See the screen")->state, "on");
    EXPECT_TRUE(settings->hasLabel(ownDeviceCaption)) << settings->describe();
    keepScreenshot(display, dir.file("settings-pairing.png"), "app-pairing-settings.png");
    const auto* decline = WindowLayout::find(settings->buttons, "Decline");
    ASSERT_TRUE(decline) << settings->describe();
    click(*decline);
    EXPECT_TRUE(stranger->waitForText("\"kind\":\"goodbye\"", 10s)) << stranger->transcriptText();
    EXPECT_TRUE(stranger->waitForText("\"event\":\"ended\"", 10s)) << stranger->transcriptText();
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// Names people gave their phones stand in the popover as given, while the system's own words
// beside them read as on Linux: a phone called "Mac" is not "Computer", and "this Mac" is.
TEST_F(HostProgram, NamesPeopleGaveShowAsGivenBesideTheSystemsOwnWords) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    ChildProcess tray;
    ASSERT_TRUE(startTray(tray)) << "trayer did not come up; its log: " << logText("trayer.log");
    auto host = launch({});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();

    // The first phone pairs: the request and then the Connected row name it as given.
    std::string hostKey;
    auto anna = seededPhone("Anna's MacBook", 31, hostKey);
    ASSERT_FALSE(hostKey.empty()) << anna->transcriptText();
    auto layout = popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Codes Match, Allow"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("\u201cAnna's MacBook\u201d wants to connect")) << layout->describe();
    click(*WindowLayout::find(layout->buttons, "Codes Match, Allow"));
    anna->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("session started with Anna's MacBook", 10s)) << host->transcriptText();

    // A phone called "Mac" asks while pairing is closed: the popover's warning names it as given
    // and speaks of this computer.
    auto mac = seededPhone("Mac", 32, hostKey);
    ASSERT_TRUE(mac->waitForText("notPaired", 10s)) << mac->transcriptText();
    const std::string refused = "\u26A0 \u201cMac\u201d tried to pair with this computer.";
    layout = popover(*host, [&](const WindowLayout& l) { return l.hasLabel(refused) && l.hasLabel("Anna's MacBook"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    keepScreenshot(display, dir.file("given-names.png"), "app-given-names.png");
    EXPECT_FALSE(layout->hasLabel("Computer")) << layout->describe();

    // Pairing opened from the warning: the phone's request names it as given too.
    click(*WindowLayout::find(layout->buttons, "Allow Pairing"));
    ASSERT_TRUE(popoverWhere(*host, [](const WindowLayout& l) { return !WindowLayout::find(l.buttons, "Allow Pairing"); }))
        << host->transcriptText();
    mac = seededPhone("Mac", 32, hostKey);
    layout = popover(*host, [](const WindowLayout& l) { return l.hasLabel("\u201cMac\u201d wants to connect"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("Anna's MacBook")) << layout->describe();
    keepScreenshot(display, dir.file("given-names-request.png"), "app-given-names-request.png");

    // Once paired, both stand under Connected as given, beside the relay question's "this computer".
    click(*WindowLayout::find(layout->buttons, "Codes Match, Allow"));
    mac->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("session started with Mac", 10s)) << host->transcriptText();
    const std::string question =
        "\u26A0 One question: may your devices use Quillmere\u2019s relay to reach this computer from other networks?";
    layout = popover(*host, [&](const WindowLayout& l) {
        return l.hasLabel("Mac") && l.hasLabel("Anna's MacBook") && l.hasLabel(question);
    });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_FALSE(layout->hasLabel("Computer")) << layout->describe();
    keepScreenshot(display, dir.file("given-names-connected.png"), "app-given-names-connected.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// A phone asking to pair while the person types in another program: the popover comes forward
// with the request, and the program's other windows left open (here the first-run setup) ask
// the window manager for attention.
TEST_F(HostProgram, APairingRequestAsksForAttention) {
    QM_REQUIRE_PROGRAM("xdotool");
    QM_REQUIRE_PROGRAM("xprop");
    QM_REQUIRE_PROGRAM("xterm");
    setting("stunServers", settings::Value::Array{});
    auto argv = environment();
    argv.push_back(hostPath);
    auto host = std::make_unique<LineProcess>(where.wrap(argv));
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    std::string setup;
    for (int i = 0; i < 25 && setup.empty(); ++i) {
        std::this_thread::sleep_for(200ms);
        setup = onDisplay("xdotool search --onlyvisible --name '^Quillmere Setup$'").output;
    }
    ASSERT_FALSE(setup.empty()) << "no setup window";
    setup = setup.substr(0, setup.find('\n'));
    // The person works in another program meanwhile.
    ChildProcess terminal({"env", "HOME=" + dir.path() + "/home", "DISPLAY=" + display, "xterm", "-title", "typing-here", "-geometry", "60x10+300+300"},
                          dir.file("xterm.log"));
    onDisplay("xdotool search --sync --name '^typing-here$' windowactivate --sync");
    const auto state = [&] { return onDisplay("xprop -id " + setup + " _NET_WM_STATE").output; };
    EXPECT_EQ(state().find("_NET_WM_STATE_DEMANDS_ATTENTION"), std::string::npos) << "before any request";

    auto pocket = phone();
    pocket->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
    ASSERT_TRUE(pocket->waitForText("notPaired", 10s)) << pocket->transcriptText();
    std::string now = state();
    for (int i = 0; i < 50 && now.find("_NET_WM_STATE_DEMANDS_ATTENTION") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        now = state();
    }
    EXPECT_NE(now.find("_NET_WM_STATE_DEMANDS_ATTENTION"), std::string::npos) << now;
    onDisplay("import -window root " + dir.file("attention.png"));
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// Another computer on the desktop port: while it asks, the tray icon's dot is orange and the
// Desktop Access window shows its request; once it views, the dot is green, the popover counts
// it in "Desktop Access (1)…" and shows its card, whose buttons take control back and end it.
TEST_F(HostProgram, TheTrayAndThePopoverFollowAComputerViewingThisScreen) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    ChildProcess tray;
    const auto strip = startTray(tray);
    ASSERT_TRUE(strip) << "trayer did not come up; its log: " << logText("trayer.log");
    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    EXPECT_EQ(dotPixels(*strip), std::make_pair(0, 0));

    auto viewer = connectViewer(where, "Studio");
    ASSERT_TRUE(viewer) << host->transcriptText();
    auto stream = viewer->events();
    EXPECT_EQ(nextDesktopState(stream).first, "pairing");
    viewer->send(wire::msg::DesktopState{"compare", ""});
    EXPECT_TRUE(dotTurns(*strip, true)) << "the dot did not turn orange";
    auto access = windowLayoutWhere(*host, "desktop-access", [](const WindowLayout& l) {
        return l.hasLabel("\u201CStudio\u201D wants to see this computer");
    });
    ASSERT_TRUE(access) << host->transcriptText();
    keepScreenshot(display, dir.file("asking.png"), "app-tray-asking.png");
    viewer->send(wire::msg::PairingConfirmed{});
    viewer->send(wire::msg::DesktopRequest{false, false});
    access = windowLayoutWhere(*host, "desktop-access", [](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Viewing");
        return allow && allow->state == "enabled";
    });
    ASSERT_TRUE(access) << host->transcriptText();
    EXPECT_EQ(nextDesktopState(stream).first, "waiting");
    click(*WindowLayout::find(access->buttons, "Allow Viewing"));
    EXPECT_EQ(nextDesktopState(stream).first, "view");
    EXPECT_TRUE(dotTurns(*strip, false)) << "the dot did not turn green";

    auto layout = popover(*host, [](const WindowLayout& l) { return l.hasLabel("Viewing"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(WindowLayout::find(layout->buttons, "Desktop Access (1)\u2026")) << layout->describe();
    EXPECT_TRUE(layout->hasLabel("Studio")) << layout->describe();
    EXPECT_TRUE(WindowLayout::find(layout->buttons, "Stop Sharing")) << layout->describe();
    EXPECT_FALSE(WindowLayout::find(layout->buttons, "Take Back")) << "only a controlling computer's card has it";
    keepScreenshot(display, dir.file("viewing.png"), "app-tray-viewing.png");
    closePopover();  // an open popover takes the next click elsewhere for itself

    // It takes control: its card says so and gives control back with "Take Back".
    viewer->send(wire::msg::DesktopRequest{true, false});
    EXPECT_EQ(nextDesktopState(stream).first, "waiting");
    access = windowLayoutWhere(*host, "desktop-access", [](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Control");
        return allow && allow->state == "enabled";
    });
    ASSERT_TRUE(access) << host->transcriptText();
    click(*WindowLayout::find(access->buttons, "Allow Control"));
    EXPECT_EQ(nextDesktopState(stream).first, "control");
    layout = popover(*host, [](const WindowLayout& l) { return l.hasLabel("Controlling"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    keepScreenshot(display, dir.file("controlling.png"), "app-tray-controlling.png");
    const auto* takeBack = WindowLayout::find(layout->buttons, "Take Back");
    ASSERT_TRUE(takeBack) << layout->describe();
    click(*takeBack);
    EXPECT_EQ(nextDesktopState(stream), std::make_pair(std::string("view"), std::string("The host took back control.")));
    layout = nextPopoverLayout(*host, 5s);
    for (int i = 0; i < 3 && layout && !layout->hasLabel("Viewing"); ++i) layout = nextPopoverLayout(*host, 5s);
    ASSERT_TRUE(layout && layout->hasLabel("Viewing")) << host->transcriptText();
    EXPECT_FALSE(WindowLayout::find(layout->buttons, "Take Back"));
    click(*WindowLayout::find(layout->buttons, "Stop Sharing"));
    EXPECT_EQ(nextDesktopState(stream), std::make_pair(std::string("ended"), std::string("Sharing ended.")));
    for (int i = 0; i < 50 && dotPixels(*strip) != std::make_pair(0, 0); ++i) std::this_thread::sleep_for(200ms);
    EXPECT_EQ(dotPixels(*strip), std::make_pair(0, 0)) << "the dot stays after the session ended";
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// A file a paired phone sends, on a desktop without a notification service (the test's session
// has no bus): it lands in Downloads whole, and the popover's "Received" section names it, says
// where it went, opens its folder with the desktop's opener and forgets it on "Clear".
TEST_F(HostProgram, AReceivedFileShowsInThePopoverWithoutANotificationService) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    ChildProcess tray;
    ASSERT_TRUE(startTray(tray)) << "trayer did not come up; its log: " << logText("trayer.log");
    // The desktop's opener, a stand-in that writes down what it was asked to open.
    const std::string bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << dir.file("opened") << "'\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    auto host = launch({}, {"PATH=" + bin + ":" + std::getenv("PATH")});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    std::string hostKey;
    auto pocket = seededPhone("Pocket", 11, hostKey);
    ASSERT_EQ(hostKey.size(), 64u) << pocket->transcriptText();
    auto layout = popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Codes Match, Allow"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    click(*WindowLayout::find(layout->buttons, "Codes Match, Allow"));
    ASSERT_TRUE(host->waitForText("session started with Pocket", 10s)) << host->transcriptText();
    closePopover();

    // 3 MiB of a photo's size, in the phone's records.
    const std::string source = dir.file("holiday.jpg");
    {
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < 3 * 1024 * 1024; ++i) out.put(char(i * 131 % 251));
    }
    pocket->writeLine(R"({"op":"sendFile","path":")" + source +
                      R"(","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"holiday.jpg"})");
    ASSERT_TRUE(pocket->waitForText("\"fileResult\"", 30s)) << pocket->transcriptText();
    const std::string downloads = dir.path() + "/home/Downloads";
    EXPECT_EQ(std::filesystem::file_size(downloads + "/holiday.jpg"), std::filesystem::file_size(source));
    EXPECT_TRUE(host->waitForText("files: no notification service takes notifications here", 5s)) << host->transcriptText();

    layout = popover(*host, [](const WindowLayout& l) { return l.hasLabel("Received"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("holiday.jpg")) << layout->describe();
    const auto line = std::find_if(layout->labels.begin(), layout->labels.end(),
                                   [](const std::string& l) { return l.rfind("Saved in ~/Downloads at ", 0) == 0; });
    EXPECT_NE(line, layout->labels.end()) << layout->describe();
    EXPECT_TRUE(layout->unstyled.empty()) << layout->describe();
    keepScreenshot(display, dir.file("received.png"), "app-popover-received.png");
    const auto* open = WindowLayout::find(layout->buttons, "Open Folder");
    ASSERT_TRUE(open) << layout->describe();
    click(*open);
    std::string opened;
    for (int i = 0; i < 50 && opened.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        opened = logText("opened");
    }
    EXPECT_NE(opened.find(downloads), std::string::npos) << opened;

    // "Clear" forgets the list: the section goes. The popover may lay itself out again just after
    // it came up (its rows move), and after "Open Folder" it closes, maybe only after one more
    // layout: the click is repeated on the popover as it stands, opened again if it went away,
    // until the section goes.
    const auto current = [&]() -> std::optional<WindowLayout> {
        while (nextPopoverLayout(*host, 500ms)) {
        }
        if (popoverShown(*host)) return latestPopoverLayout(*host);
        return popover(*host, [](const WindowLayout&) { return true; });
    };
    bool cleared = false;
    for (int i = 0; i < 4 && !cleared; ++i) {
        layout = current();
        ASSERT_TRUE(layout) << host->transcriptText();
        if (i > 0 && !layout->hasLabel("Received")) {
            cleared = true;
            break;
        }
        const auto* clear = WindowLayout::find(layout->buttons, "Clear");
        ASSERT_TRUE(clear) << layout->describe();
        click(*clear);
        cleared = popoverWhere(*host, [](const WindowLayout& l) { return !l.hasLabel("Received"); }, 3).has_value();
    }
    EXPECT_TRUE(cleared) << host->transcriptText();
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// The Devices tab of a computer on a device list a phone manages: limiting the phone here keeps
// its right to add devices (the activity says so), "Leave My Devices" leaves the list, and the
// row of the account network shows how joining it went: on a board of a folder the computers
// share, with the private network running (the program's own daemon) and no other computer
// there yet, it is on.
TEST_F(HostProgram, TheDevicesTabLeavesTheListAndShowsWhatALimitedManagerKeeps) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    if (!std::filesystem::exists(daemonPath)) GTEST_SKIP() << "quillmered is not built";
    const std::string folder = dir.path() + "/service";
    useDaemon(dir.path() + "/home", folder);
    ChildProcess daemon = where.spawn({daemonPath, "--dir", folder}, dir.file("daemon.log"));
    ASSERT_TRUE(daemonReady(folder)) << daemon.log();
    ChildProcess tray;
    ASSERT_TRUE(startTray(tray)) << "trayer did not come up; its log: " << logText("trayer.log");
    setting("settingsTab", std::string("devices"));
    const std::string board = dir.path() + "/board";
    std::filesystem::create_directories(board);
    auto argv = environment();
    argv.insert(argv.end(), {"QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=" + board, hostPath});
    setting("stunServers", settings::Value::Array{});
    setting("setupComplete", true);
    auto host = std::make_unique<LineProcess>(where.wrap(argv));
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();

    // A phone pairs; its key comes from its seed.
    std::string hostKey;
    auto pocket = seededPhone("Pocket", 9, hostKey);
    ASSERT_EQ(hostKey.size(), 64u) << pocket->transcriptText();
    std::vector<std::uint8_t> mac;
    for (std::size_t i = 0; i < hostKey.size(); i += 2) mac.push_back(std::uint8_t(std::stoi(hostKey.substr(i, 2), nullptr, 16)));
    auto layout = popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Codes Match, Allow"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    click(*WindowLayout::find(layout->buttons, "Codes Match, Allow"));
    ASSERT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();

    // The phone's own list brings this computer in, without the right to change it.
    const auto phoneIdentity = channel::DeviceIdentity::fromRawPrivateKey(std::vector<std::uint8_t>(32, 9), "phone");
    ASSERT_TRUE(phoneIdentity);
    const std::vector<std::uint8_t> me(phoneIdentity->publicKey().begin(), phoneIdentity->publicKey().end());
    pairing::PhoneDeviceList list;
    list.declare(mac, true);
    ASSERT_EQ(list.addMac(mac, "Lab Host", false, me, "Pocket"), std::nullopt);
    for (const auto& message : list.messages(mac)) {
        const auto bytes = message.encode();
        ASSERT_TRUE(bytes);
        pocket->writeLine(R"({"op":"send","message":)" + std::string(bytes->begin(), bytes->end()) + "}");
    }

    ASSERT_TRUE(popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Settings\u2026    Ctrl+,"); }))
        << host->transcriptText();
    onDisplay("xdotool key ctrl+comma");
    auto devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Leave My Devices") && WindowLayout::find(l.checks, "Control the mouse and keyboard");
    }, 12);
    ASSERT_TRUE(devices) << host->transcriptText();
    EXPECT_TRUE(devices->hasLabel("Phones on this list can open every computer on it. This computer can't change the list."))
        << devices->describe();
    // The account network's row: this computer's member note is on the board, and no other
    // computer's.
    EXPECT_TRUE(host->said("account network: On \u00B7 no other computers yet", 20s)) << host->transcriptText();
    // What the host and the network service said since they started, the logs a person is pointed
    // to, speaks of a Linux computer.
    for (const auto& [who, text] : {std::pair<std::string, std::string>{"host", host->transcriptText()},
                                    {"quillmered", logText("daemon.log")}}) {
        EXPECT_NE(text.find('\n'), std::string::npos) << who << " said nothing";
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(host::wording::holdsForeignWords(line) || line.find("menu bar") != std::string::npos)
                << who << ": " << line;
    }
    devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        const auto account = std::find(l.labels.begin(), l.labels.end(), "Computers on your account");
        return account != l.labels.end() && account + 1 != l.labels.end() && *(account + 1) == "On \u00B7 no other computers yet";
    }, 12);
    ASSERT_TRUE(devices) << host->transcriptText();
    bool noted = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(board)) noted = noted || entry.is_regular_file();
    EXPECT_TRUE(noted) << "no note on the board";

    // Control taken from the phone here: it still manages the list, and the activity says so.
    click(*WindowLayout::find(devices->checks, "Control the mouse and keyboard"));
    const std::string limited = "Limited here, but it may still add devices: turn that off on a device that may";
    devices = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) { return l.hasLabel(limited); }, 12);
    ASSERT_TRUE(devices) << host->transcriptText();

    // Leaving: the section goes and the activity records it. The button lies below the window's
    // edge until the tab is scrolled.
    for (int i = 0; i < 8 && devices && WindowLayout::find(devices->buttons, "Leave My Devices")->y > 560; ++i) {
        onDisplay("xdotool mousemove 280 300 click --repeat 3 5");
        devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
            return WindowLayout::find(l.buttons, "Leave My Devices") != nullptr;
        });
    }
    ASSERT_TRUE(devices) << host->transcriptText();
    keepScreenshot(display, dir.file("devices.png"), "app-devices-tab.png");
    // (A click a busy machine loses is given again, at the button's newest place.)
    std::optional<WindowLayout> left;
    for (int i = 0; i < 3 && !left && devices; ++i) {
        const auto* leave = WindowLayout::find(devices->buttons, "Leave My Devices");
        if (!leave) break;
        click(*leave);
        left = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("Left the device list"); }, 3);
        if (!left) devices = nextWindowLayout(*host, "main", 5s);
    }
    devices = left;
    ASSERT_TRUE(devices) << host->transcriptText();
    EXPECT_FALSE(WindowLayout::find(devices->buttons, "Leave My Devices")) << devices->describe();
    keepScreenshot(display, dir.file("left.png"), "app-devices-left.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// The private network service turned on where polkit does not let it start without asking: the
// popover's row asks for it, and its "Open…" asks the system again, now interactively; once the
// person allows it there (the stand-in's refusal lifted), the service is enabled and started and
// the row goes. systemd's manager is a stand-in on a bus of the test's own.
TEST_F(HostProgram, TheApprovalRowAsksForTheNetworkServiceAgainAndGoesOnceItStarts) {
    for (const char* tool : {"trayer", "xdotool", "import"}) QM_REQUIRE_PROGRAM(tool);
    if (shell("/usr/bin/python3 -c 'import dbus, gi'").exit_status != 0) GTEST_SKIP() << "needs python3-dbus and python3-gi";
    PrivateBus bus;
    if (const auto why = bus.start(); !why.empty()) GTEST_SKIP() << why;
    const std::string state = dir.file("systemd-state.json"), calls = dir.file("systemd-calls");
    std::ofstream(state) << R"({"unit": "disabled", "deny": true})";
    ChildProcess systemd({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3",
                          qm::test::sourcePath("tests/host/network/network_service/fake_systemd.py"), state, calls},
                         dir.file("systemd.log"));
    for (int i = 0; i < 100 && logText("systemd-calls").find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(logText("systemd-calls").find("ready"), std::string::npos) << logText("systemd.log");
    ChildProcess tray;
    ASSERT_TRUE(startTray(tray)) << "trayer did not come up; its log: " << logText("trayer.log");
    auto host = launch({}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();

    // "Turn On Private Network" in the Add Computer window: polkit refuses to start it unasked.
    auto layout = popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Add Computer\u2026"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    click(*WindowLayout::find(layout->buttons, "Add Computer\u2026"));
    const auto off = windowLayoutWhere(*host, "computer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Turn On Private Network") != nullptr;
    });
    ASSERT_TRUE(off) << host->transcriptText();
    click(*WindowLayout::find(off->buttons, "Turn On Private Network"));
    for (int i = 0; i < 50 && logText("systemd-calls").find("EnableUnitFiles") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(logText("systemd-calls").find("EnableUnitFiles quillmered.service"), std::string::npos) << logText("systemd-calls");
    onDisplay("xdotool search --name '^Add Computer$' windowclose");

    const std::string row = "\u26A0 Allow the \u201Cquillmered\u201D service to start the private network.";
    layout = popover(*host, [&](const WindowLayout& l) { return l.hasLabel(row); });
    ASSERT_TRUE(layout) << host->transcriptText();
    keepScreenshot(display, dir.file("approval.png"), "app-popover-approval.png");
    const auto* open = WindowLayout::find(layout->buttons, "Open\u2026");
    ASSERT_TRUE(open) << layout->describe();

    // The person allows it when the system asks: the service is enabled and started.
    std::ofstream(state) << R"({"unit": "disabled", "deny": false})";
    const auto before = logText("systemd-calls").size();
    click(*open);
    std::string after;
    for (int i = 0; i < 50 && after.find("StartUnit quillmered.service") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        after = logText("systemd-calls").substr(before);
    }
    EXPECT_NE(after.find("EnableUnitFiles quillmered.service"), std::string::npos) << after;
    EXPECT_NE(after.find("StartUnit quillmered.service replace"), std::string::npos) << after;
    layout = popover(*host, [&](const WindowLayout& l) { return !l.hasLabel(row); });
    EXPECT_TRUE(layout) << host->transcriptText();
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// A paired phone allowed to open a console opens an SSH stream through the private network: the
// popover lists it under "SSH" with the phone's name, and its "Disconnect" ends it. A stand-in
// sshd (socat, sending a greeting) listens on this computer's own address in the namespace.
TEST_F(HostProgram, AnSSHConnectionThroughTheNetworkShowsInThePopoverUntilItsDisconnect) {
    for (const char* tool : {"trayer", "xdotool", "import", "socat"}) QM_REQUIRE_PROGRAM(tool);
    // This computer's own address on a wired-looking interface, and the phone on the other end
    // of it in a namespace of its own (a node takes nothing from this computer's own addresses).
    NetNamespace away{"appssh"};
    const std::string left = "qsa" + std::to_string(::getpid() % 100000), right = "qsb" + std::to_string(::getpid() % 100000);
    const auto made = shell("ip link add " + left + " type veth peer name " + right + " && ip link set " + left + " netns " +
                            where.name() + " name eth5 && ip link set " + right + " netns " + away.name() + " name eth5");
    ASSERT_EQ(made.exit_status, 0) << made.output;
    for (const auto& [side, address] : {std::pair{&where, "192.168.79.1/24"}, std::pair{&away, "192.168.79.2/24"}}) {
        const auto up = side->shell(std::string("ip link set lo up && ip addr add ") + address +
                                    " dev eth5 && ip link set eth5 up");
        ASSERT_EQ(up.exit_status, 0) << up.output;
    }
    ChildProcess sshd = where.spawn({"socat", "TCP-LISTEN:22,bind=192.168.79.1,fork,reuseaddr",
                                     "SYSTEM:echo SSH-2.0-Stand-in; exec cat"},
                                    dir.file("sshd.log"));
    ChildProcess tray;
    ASSERT_TRUE(startTray(tray)) << "trayer did not come up; its log: " << logText("trayer.log");
    setting("allowConsole", true);
    setting("remoteAccessEnabled", true);
    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();

    std::string hostKey;
    auto pocket = seededPhone("Pocket", 21, hostKey);
    ASSERT_EQ(hostKey.size(), 64u) << pocket->transcriptText();
    const std::string seed = seedFile(21);
    auto layout = popover(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Open a console"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    click(*WindowLayout::find(layout->buttons, "Open a console"));
    layout = nextPopoverLayout(*host, 3s);
    ASSERT_TRUE(layout) << host->transcriptText();
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    click(*WindowLayout::find(layout->buttons, "Codes Match, Allow"));
    ASSERT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();
    ASSERT_TRUE(pocket->waitForText("welcome", 10s)) << pocket->transcriptText();

    // One stream to mesh port 22, held open.
    ChildProcess held = away.spawn({"bash", "-c", "exec " + phonePath + " --streams 1 " + seed + " 192.168.79.1 47021 " +
                                                       hostKey + " 22 < <(exec sleep 120)"},
                                    dir.file("held.log"));
    bool greeted = false;
    for (int i = 0; i < 100 && !greeted; ++i) {
        std::this_thread::sleep_for(200ms);
        greeted = logText("held.log").find("read SSH-2.0-Stand-in") != std::string::npos;
    }
    ASSERT_TRUE(greeted) << logText("held.log") << host->transcriptText()
                         << shell("cat " + dir.path() + "/home/.local/state/quillmere/logs/*").output;
    layout = popover(*host, [](const WindowLayout& l) { return l.hasLabel("SSH") && l.hasLabel("Pocket"); });
    ASSERT_TRUE(layout) << host->transcriptText();
    EXPECT_TRUE(layout->hasLabel("Through Quillmere's network to this computer's SSH login.")) << layout->describe();
    keepScreenshot(display, dir.file("ssh.png"), "app-popover-ssh.png");
    // The phone's own row has a "Disconnect" too: the SSH row's is the last one.
    const WindowLayout::Control* disconnect = nullptr;
    for (const auto& b : layout->buttons)
        if (b.text == "Disconnect") disconnect = &b;
    ASSERT_TRUE(disconnect) << layout->describe();
    click(*disconnect);
    EXPECT_TRUE(host->waitForText("ssh over Quillmere: Pocket disconnected on this computer", 10s)) << host->transcriptText();
    bool ended = false;
    for (int i = 0; i < 50 && !ended; ++i) {
        std::this_thread::sleep_for(200ms);
        ended = logText("held.log").find("stream 0 ended") != std::string::npos;
    }
    EXPECT_TRUE(ended) << logText("held.log");
    layout = nextPopoverLayout(*host, 5s);
    for (int i = 0; i < 3 && layout && layout->hasLabel("SSH"); ++i) layout = nextPopoverLayout(*host, 5s);
    EXPECT_TRUE(layout && !layout->hasLabel("SSH")) << host->transcriptText();
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

TEST_F(HostProgram, InviteArgumentsAndTheNoteBoardCheckNeverServe) {
    // An invite command never opens a display: DISPLAY is not even set. An unknown one prints
    // the usage and fails.
    {
        LineProcess invite({"env", "-u", "DISPLAY", hostPath, "--invite-bogus"});
        EXPECT_EQ(invite.finish(10s), 1);
        EXPECT_NE(invite.transcriptText().find("--invite-keygen <new-private-key-file>"), std::string::npos)
            << invite.transcriptText();
    }
    // "cloudCheck": the icon's program starts, serves nothing and fails its check.
    setting("cloudCheck", true);
    auto host = launch();
    EXPECT_EQ(host->finish(15s), 1) << host->transcriptText();
    const auto out = host->transcriptText();
    EXPECT_NE(out.find("\u2717 note board check failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::test
