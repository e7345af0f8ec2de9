// Quillmere Host as a person starts it: on an Xvfb screen with openbox, with and without a tray
// (trayer), in a network namespace of its own (so nothing it sends leaves the test) with its own
// HOME and runtime folder.
#include "platform/settings/settings_store.h"
#include "tests/host/server/line_process.h"
#include "tests/host/server/window_layout.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <algorithm>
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

const std::string hostPath = qm::test::buildPath("host/app/quillmere-host");
const std::string phonePath = qm::test::buildPath("tests/tools/phone/phone");

// The first layout report that has a button with that text (reports before it are skipped).
std::optional<WindowLayout> layoutWithButton(LineProcess& host, const std::string& text, int reports = 6) {
    for (int i = 0; i < reports; ++i) {
        auto layout = nextPopoverLayout(host, 3s);
        if (!layout) return std::nullopt;
        if (WindowLayout::find(layout->buttons, text)) return layout;
    }
    return std::nullopt;
}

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
    std::unique_ptr<LineProcess> launch(std::vector<std::string> args = {}) const {
        setting("stunServers", settings::Value::Array{});
        // The first-run setup window would stand over the popover these tests click.
        setting("setupComplete", true);
        auto argv = environment();
        argv.push_back("QUILLMERE_TEST_LAYOUT=1");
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
    // Dark pixels in a region of a root screenshot (the icon is drawn in the palette's text colour).
    int darkPixelsIn(int x, int y, int w, int h) const {
        const auto shot = dir.file("shot.txt");
        onDisplay("import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                  std::to_string(x) + "+" + std::to_string(y) + " -colorspace gray txt:" + shot);
        std::ifstream in(shot);
        std::string line;
        int dark = 0;
        while (std::getline(in, line)) {
            const auto at = line.find("gray(");
            if (at == std::string::npos) continue;
            // "gray(85.5%)" or "gray(218)", by the version of ImageMagick.
            std::size_t used = 0;
            const double value = std::stod(line.substr(at + 5), &used);
            const bool percent = line.size() > at + 5 + used && line[at + 5 + used] == '%';
            if ((percent ? value / 100 : value / 255) < 0.4) ++dark;
        }
        return dark;
    }

    struct Area {
        int x = 0, y = 0, w = 0, h = 0;
    };
    // Where trayer's panel is on the screen, once it is mapped.
    std::optional<Area> trayArea() const {
        // A line of the tree: 0x400003 "panel": ("panel" "trayer")  120x24+0+0  +904+0
        std::istringstream lines(onDisplay("xwininfo -root -tree").output);
        std::string line;
        while (std::getline(lines, line)) {
            const std::string names = "(\"panel\" \"trayer\")";
            const auto at = line.find(names);
            if (at == std::string::npos) continue;
            Area area;
            int relativeX = 0, relativeY = 0;
            if (std::sscanf(line.c_str() + at + names.size(), " %dx%d%d%d %d%d", &area.w, &area.h, &relativeX, &relativeY, &area.x,
                            &area.y) == 6 && area.w > 0 && area.h > 0)
                return area;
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
    ChildProcess tray({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align", "right", "--widthtype",
                       "pixel", "--width", "120", "--height", "24"},
                      dir.file("trayer.log"));
    // The empty tray is a light strip on the black root window, wherever trayer put it (at the
    // right edge as asked, or at the left when it came up before openbox took the screen).
    // Bounds, not timings: a loaded machine (the whole suite at once) can take several seconds
    // to bring trayer and the icon up.
    std::optional<Area> strip;
    int empty = 120 * 24;
    for (int i = 0; i < 100 && empty > 0; ++i) {
        std::this_thread::sleep_for(200ms);
        strip = trayArea();
        if (strip) empty = darkPixelsIn(strip->x, strip->y, strip->w, strip->h);
    }
    ASSERT_EQ(empty, 0) << "trayer did not come up; its log: " << logText("trayer.log")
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
    EXPECT_TRUE(host->waitForText("Finder: 2 item(s) to send", 5s)) << host->transcriptText();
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
    EXPECT_EQ(transcript.find("Finder: 1 item"), std::string::npos) << transcript;
    std::size_t count = 0;
    for (auto at = transcript.find("Finder: "); at != std::string::npos; at = transcript.find("Finder: ", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << transcript;

    // SIGTERM runs the quit path once and ends the process.
    // (By its own pid: other tests run hosts of their own at the same time.)
    ::kill(host->pid(), SIGTERM);
    EXPECT_EQ(host->finish(10s), 0) << host->transcriptText();
    EXPECT_NE(host->transcriptText().find("quit requested by a signal"), std::string::npos);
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
        std::ifstream shipped(qm::test::sourcePath("host/app/quillmere-host.desktop"));
        std::stringstream text;
        text << shipped.rdbuf();
        std::string entry = text.str();
        const auto exec = entry.find("Exec=quillmere-host");
        ASSERT_NE(exec, std::string::npos);
        entry.replace(exec, std::string("Exec=quillmere-host").size(), "Exec=" + hostPath);
        std::ofstream(applications + "/quillmere-host.desktop") << entry;
    }
    auto registered = where.run([&] {
        auto argv = environment();
        argv.insert(argv.end(), {"sh", "-c",
                                 "xdg-mime default quillmere-host.desktop x-scheme-handler/quillmere-host && "
                                 "update-desktop-database \"$XDG_DATA_HOME/applications\" && "
                                 "xdg-mime query default x-scheme-handler/quillmere-host"});
        return argv;
    }());
    ASSERT_EQ(registered.exit_status, 0) << registered.output;
    ASSERT_NE(registered.output.find("quillmere-host.desktop"), std::string::npos) << registered.output;

    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    const std::string url = "quillmere-host://send?file=" + dir.path() + "/a&file=" + dir.path() + "/b";
    auto opened = where.run([&] {
        auto argv = environment();
        argv.insert(argv.end(), {"xdg-open", url});
        return argv;
    }());
    EXPECT_EQ(opened.exit_status, 0) << opened.output;
    EXPECT_TRUE(host->waitForText("Finder: 2 item(s) to send", 10s)) << host->transcriptText();
    std::this_thread::sleep_for(300ms);
    const auto transcript = host->transcriptText();
    EXPECT_EQ(transcript.find("Finder: ", transcript.find("Finder: ") + 1), std::string::npos) << transcript;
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

TEST_F(HostProgram, ThePairingPanelComparesCodesAllowsAndDeclines) {
    QM_REQUIRE_PROGRAM("trayer");
    QM_REQUIRE_PROGRAM("xdotool");
    ChildProcess tray({"env", "DISPLAY=" + display, "trayer", "--edge", "top", "--align", "right", "--widthtype",
                       "pixel", "--width", "120", "--height", "24"},
                      dir.file("trayer.log"));
    std::this_thread::sleep_for(700ms);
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
    for (const char* name : {"Screen", "Audio", "Control", "Clipboard", "Files", "Private network", "Console",
                             "This is one of my own devices"}) {
        EXPECT_TRUE(WindowLayout::find(layout->buttons, name)) << name;
    }
    onDisplay("import -window root " + dir.file("pairing.png"));

    // Allowed before the phone confirms: the panel waits for the phone, then the pairing completes.
    const auto* allow = WindowLayout::find(layout->buttons, "Codes match, allow");
    ASSERT_TRUE(allow && allow->state == "enabled");
    click(*allow);
    layout = layoutWithButton(*host, "Waiting for phone\u2026");
    ASSERT_TRUE(layout) << host->transcriptText();
    const auto* waiting = WindowLayout::find(layout->buttons, "Waiting for phone\u2026");
    ASSERT_TRUE(waiting) << host->transcriptText();
    EXPECT_NE(waiting->state, "enabled");
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    EXPECT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();

    // With a device trusted, pairing opens from the popover; a second phone is then declined: it
    // hears goodbye, then the channel ends.
    layout = layoutWithButton(*host, "Pair New Device\u2026    Nearby");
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
    layout = layoutWithButton(*host, "Decline", 3);
    for (int i = 0; i < 3 && !layout; ++i) {
        onDisplay("xdotool mousemove 1012 11 click 1");
        layout = layoutWithButton(*host, "Decline", 3);
    }
    ASSERT_TRUE(layout) << host->transcriptText();
    const auto* decline = WindowLayout::find(layout->buttons, "Decline");
    click(*decline);
    EXPECT_TRUE(stranger->waitForText("\"kind\":\"goodbye\"", 10s)) << stranger->transcriptText();
    EXPECT_TRUE(stranger->waitForText("\"event\":\"ended\"", 10s)) << stranger->transcriptText();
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
    EXPECT_NE(out.find("\u2717 iCloud check failed: "), std::string::npos) << out;
    EXPECT_EQ(out.find("listening on port"), std::string::npos) << out;
}

}  // namespace
}  // namespace qm::test
