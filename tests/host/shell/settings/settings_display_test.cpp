// The setup and settings windows as a person sees them: the program on an Xvfb screen with
// openbox, in a network namespace of its own with a fresh HOME, its windows read through the
// layout it reports and clicked with xdotool, and a screenshot of each kept in the test folder.
#include "platform/settings/settings_store.h"
#include "tests/host/network/remote_access/peers/fake_logind.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/own_daemon.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/widgets/letter_case.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"
#include "tests/support/x_tray.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"
#include "tests/relay/support/test_pki.h"
#include "host/wording/linux_words.h"
#include "host/wording/rights.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");
const std::string phonePath = qm::test::buildPath("tests/tools/phone/phone");
const std::string driverPath = qm::test::buildPath("tests/tools/host_driver/host_driver");
const std::string daemonPath = qm::test::buildPath("daemon/bin/quillmered");

namespace settings_display_test {
struct LinkedComputer;
}

class SettingsWindows : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        if (!find_program("Xvfb") || !find_program("openbox")) GTEST_SKIP() << "Xvfb or openbox is not installed";
        if (!find_program("xdotool") || !find_program("import")) GTEST_SKIP() << "xdotool or ImageMagick is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", screenSize(), "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        for (const char* sub : {".config", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        // Run from a folder anyone may write to, as a build folder or a download is: not the
        // system's place.
        const auto programs = fs::path(dir.path()) / "programs";
        fs::create_directories(programs);
        ::chmod(programs.c_str(), 0777);
        program = (programs / "quillmere-host").string();
        fs::copy_file(hostPath, program);
        std::this_thread::sleep_for(300ms);
    }

    // The test screen: tall enough for every window at once, unless a test asks for another.
    virtual std::string screenSize() const { return "1280x1000x24"; }
    std::string configFolder() const { return dir.path() + "/home/.config"; }
    void setting(const std::string& key, const settings::Value& value) const {
        settings::SettingsStore store(fs::path(configFolder()) / "quillmere" / "defaults.json", settings::SettingsStore::Sharing::lockedFile);
        store.set(key, value);
    }
    std::optional<settings::Value> stored(const std::string& key) const {
        settings::SettingsStore store(fs::path(configFolder()) / "quillmere" / "defaults.json", settings::SettingsStore::Sharing::lockedFile);
        return store.value(key);
    }
    // `extra`: more NAME=value entries of the program's environment.
    std::unique_ptr<LineProcess> launch(const std::vector<std::string>& extra = {}) const {
        setting("stunServers", settings::Value::Array{});
        // The in-memory network service unless the test runs a network daemon of its own.
        if (!stored("networkServiceBackend")) setting("networkServiceBackend", std::string("memory"));
        const std::string home = dir.path() + "/home";
        std::vector<std::string> command = {
            "env", "HOME=" + home, "XDG_CONFIG_HOME=" + configFolder(), "XDG_DATA_HOME=" + home + "/.local/share",
            "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off"};
        command.insert(command.end(), extra.begin(), extra.end());
        command.push_back(program);
        return std::make_unique<LineProcess>(where.wrap(command));
    }
    void stop(std::unique_ptr<LineProcess>& host) const {
        ::kill(host->pid(), SIGTERM);
        host->finish(10s);
        EXPECT_EQ(foreignTexts(*host), "") << "texts the windows showed that speak of the other desktop";
        host.reset();
    }
    // Every label, button, check box and tab text a window or the popover reported that still
    // holds a word of the other desktop, a line each.
    static std::string foreignTexts(const LineProcess& host) {
        std::string found;
        for (const auto& line : host.transcript()) {
            if (line.rfind("window ", 0) != 0 && line.rfind("layout ", 0) != 0) continue;
            for (const char* kind : {" label ", " button ", " check ", " tab "}) {
                const auto at = line.find(kind);
                if (at != std::string::npos && host::wording::holdsForeignWords(line.substr(at))) {
                    found += line + "\n";
                    break;
                }
            }
        }
        return found;
    }
    // The centre of the last reported rectangle of the settings window named `name`.
    static std::optional<WindowLayout::Control> settingsArea(const LineProcess& host, const std::string& name) {
        std::optional<WindowLayout::Control> found;
        std::istringstream all(host.transcriptText());
        const std::string prefix = "window main area ";
        for (std::string line; std::getline(all, line);) {
            if (line.rfind(prefix, 0) != 0) continue;
            std::istringstream words(line.substr(prefix.size()));
            int x = 0, y = 0, width = 0, height = 0;
            std::string named;
            words >> x >> y >> width >> height;
            std::getline(words >> std::ws, named);
            if (named == name) found = WindowLayout::Control{x + width / 2, y + height / 2, "", named};
        }
        return found;
    }
    // Opens the settings window from the popover's "Settings…" row; its first report.
    std::optional<WindowLayout> openSettings(LineProcess& host) const {
        if (!popoverButton(host, "Settings\u2026") && !host.waitForText("layout button", 10s)) return std::nullopt;
        return openFromPopover(host, "Settings\u2026", [this](const WindowLayout::Control& row) { click(row); }, [&host] {
            return windowLayoutWhere(host, "main", [](const WindowLayout& l) { return !l.tabs.empty(); }, 2);
        });
    }
    // Makes the settings window tall enough for a device's whole detail; its report after that.
    std::optional<WindowLayout> enlargeSettings(LineProcess& host) const {
        onDisplay("xdotool search --onlyvisible --name '^Quillmere Host$' windowsize %@ 640 980");
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) host.readLine(100ms);
        return nextWindowLayout(host, "main", 5s);
    }
    // The program, set up and with access from away off, its settings window open and enlarged;
    // the window's report after that in `shown` (nothing when it did not come).
    std::unique_ptr<LineProcess> launchWithSettings(std::optional<WindowLayout>& shown) const {
        setting("setupComplete", true);
        setting("remoteAccessEnabled", false);
        auto host = launch();
        if (host->waitForText("listening on port 47020", 20s) && openSettings(*host)) shown = enlargeSettings(*host);
        return host;
    }
    // The program with its settings window turned to Devices; there the first report that
    // satisfies `want` in `devices` (nothing when none came).
    std::unique_ptr<LineProcess> launchOnDevices(std::optional<WindowLayout>& devices,
                                                 const std::function<bool(const WindowLayout&)>& want,
                                                 int reports = 8) const {
        std::optional<WindowLayout> shown;
        auto host = launchWithSettings(shown);
        if (!shown) return host;
        click(*WindowLayout::find(shown->tabs, "Devices"));
        devices = windowLayoutWhere(*host, "main", want, reports);
        return host;
    }
    // Clicks the check box (or button) `text` of the settings window's report `layout`, again on
    // the newest report while no report satisfies `want`: a redraw between the press and the
    // release swallows a click.
    std::optional<WindowLayout> clickUntil(LineProcess& host, WindowLayout layout, bool check, const std::string& text,
                                           const std::function<bool(const WindowLayout&)>& want) const {
        const auto* control = WindowLayout::find(check ? layout.checks : layout.buttons, text);
        if (!control) return std::nullopt;
        const std::string before = control->state;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Reports already on their way show the window before the click.
            while (host.readLine(300ms)) {
            }
            click(*control);
            for (int report = 0; report < 8; ++report) {
                auto newest = nextWindowLayout(host, "main", 5s);
                if (!newest) return std::nullopt;
                if (want(*newest)) return newest;
                layout = *newest;
                control = WindowLayout::find(check ? layout.checks : layout.buttons, text);
                if (!control) return std::nullopt;
                // A check box that changed took the click: its report is still to come.
                if (check && control->state != before) continue;
                if (report >= 5) break;
            }
        }
        return std::nullopt;
    }
    // A report whose check box `title` is "on" or "off".
    static std::function<bool(const WindowLayout&)> checkIs(std::string title, std::string state) {
        return [title = std::move(title), state = std::move(state)](const WindowLayout& l) {
            const auto* c = WindowLayout::find(l.checks, title);
            return c && c->state == state;
        };
    }
    std::unique_ptr<LineProcess> phone() const { return std::make_unique<LineProcess>(where.wrap({phonePath})); }
    // The host driver on the program's HOME and stores (run while the program is not), or on
    // another HOME in another namespace.
    std::unique_ptr<LineProcess> driver() const { return driverIn(where, dir.path() + "/home", "Lab Host"); }
    std::unique_ptr<LineProcess> driverIn(const NetNamespace& in, const std::string& home, const std::string& name) const {
        return std::make_unique<LineProcess>(in.wrap(
            {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
             "QUILLMERE_NOTE_BOARD=off", driverPath, "--name", name}));
    }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(const WindowLayout::Control& control) const {
        onDisplay("xdotool mousemove " + std::to_string(control.x) + " " + std::to_string(control.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    bool windowShown(const std::string& title) const {
        return onDisplay("xdotool search --onlyvisible --name '^" + title + "$'").output.find_first_of("0123456789") !=
               std::string::npos;
    }
    void linkBravo(settings_display_test::LinkedComputer& bravo) const;
    // The file of update announcements the program reads in place of an update feed (emptied
    // here), and an app-info file that names an update key and `feed`, as the program's
    // environment entry.
    std::string updateScript() const {
        const std::string script = dir.file("updates");
        std::ofstream(script).close();
        return script;
    }
    std::string appInfo(const std::string& name, const std::string& feed) const {
        const auto path = dir.file(name);
        std::ofstream(path) << R"({"QMUpdatePublicKey": "test key", "QMUpdateFeedURL": ")" << feed << "\"}";
        return "QUILLMERE_APP_INFO=" + path;
    }
    // A screenshot kept beside the test's logs (and printed, so a person can open it).
    void screenshot(const std::string& name) const { keepScreenshot(display, dir.file(name), "settings-" + name); }

    TempDir dir;
    ChildProcess xvfb;
    ChildProcess wm;
    std::string display;
    std::string program;
    NetNamespace where{"settings"};
};

TEST_F(SettingsWindows, FirstRunOpensSetupUntilEveryStepIsDone) {
    const auto folder = fs::path(dir.path());
    // The polkit stand-in records each argument on its own line and refuses.
    {
        std::ofstream script(folder / "pkexec");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (folder / "arguments").string()
               << "'; done\necho 'Request dismissed' >&2\nexit 126\n";
    }
    ::chmod((folder / "pkexec").c_str(), 0755);
    setting("pkexecPath", (folder / "pkexec").string());
    setting("applicationsFolder", (folder / "opt").string());
    const auto started = std::chrono::steady_clock::now();
    auto host = launch();
    auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    ASSERT_TRUE(setup) << host->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(windowShown("Quillmere Setup"));
    EXPECT_TRUE(setup->hasLabel("A few quick steps so your phone and tablet can use this computer.")) << setup->describe();
    for (const char* title : {"Install Quillmere Host", "Screen Capture", "Input Control",
                              "Reach this computer from other networks", "Pair your phone or tablet"})
        EXPECT_TRUE(setup->hasLabel(title)) << title << "\n" << setup->describe();
    ASSERT_FALSE(setup->buttons.empty());
    EXPECT_EQ(setup->buttons.front().text, "Install Quillmere Host") << setup->describe();
    screenshot("setup.png");

    click(setup->buttons.front());
    const std::string refused = "Couldn't install Quillmere Host: Request dismissed. Install its package with apt instead.";
    setup = windowLayoutWhere(*host, "setup", [&](const WindowLayout& l) { return l.hasLabel(refused); });
    ASSERT_TRUE(setup) << host->transcriptText();
    std::ifstream recorded(folder / "arguments");
    const std::string arguments((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    EXPECT_EQ(arguments, "/usr/bin/install\n-D\n-m\n0755\n--\n" + program + "\n" + (folder / "opt").string() +
                             "/bin/quillmere-host\n");
    screenshot("setup-refused.png");

    // The window reports its layout again while it settles around the new line: click where the
    // last report puts the button (a click at an earlier report's place can miss it under load).
    while (auto settled = nextWindowLayout(*host, "setup", 1s)) setup = settled;
    const auto* later = WindowLayout::find(setup->buttons, "Finish Later");
    ASSERT_TRUE(later) << setup->describe();
    click(*later);
    for (int i = 0; i < 50 && windowShown("Quillmere Setup"); ++i) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(windowShown("Quillmere Setup"));
    stop(host);
    EXPECT_FALSE(stored("setupComplete")) << "Finish Later marks nothing";

    host = launch();
    EXPECT_TRUE(windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); }))
        << "the next start opens it again\n" << host->transcriptText();
    stop(host);
}

TEST_F(SettingsWindows, ShowPairingCodeMakesAnInviteWhoseCodeReadsBackAndCancelRemovesIt) {
    QM_REQUIRE_PROGRAM("zbarimg");
    // An address on a local network for the invite to offer (on an interface named as a wired one).
    const auto added = where.shell("ip link add eth7 type veth peer name qminv1 && ip addr add 192.168.79.1/24 dev eth7 "
                                   "&& ip link set qminv1 up && ip link set eth7 up");
    ASSERT_EQ(added.exit_status, 0) << added.output;
    auto host = launch();
    auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    ASSERT_TRUE(setup) << host->transcriptText();
    const auto* show = WindowLayout::find(setup->buttons, "Show Pairing Code");
    ASSERT_TRUE(show) << setup->describe();
    click(*show);
    setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) {
        return l.hasLabel("Scan with Quillmere on your phone") && !l.hasLabel("Hiding this window from phones\u2026");
    });
    ASSERT_TRUE(setup) << host->transcriptText();
    EXPECT_TRUE(setup->hasLabel("Works once, for 5 min more.")) << setup->describe();
    EXPECT_NE(host->transcriptText().find(" made from the setup; 1 address(es)"), std::string::npos) << host->transcriptText();
    screenshot("setup-pairing-code.png");
    const auto read = read_qr_codes(dir.file("setup-pairing-code.png"));
    EXPECT_NE(read.find("QMINVITE1."), std::string::npos) << read;

    const auto* cancel = WindowLayout::find(setup->buttons, "Cancel Invite");
    ASSERT_TRUE(cancel) << setup->describe();
    click(*cancel);
    setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return !l.hasLabel("Scan with Quillmere on your phone"); });
    EXPECT_TRUE(setup) << host->transcriptText();
    stop(host);
}

TEST_F(SettingsWindows, TabsFromThePopover) {
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    // The popover stands in for the tray here: its "Settings…" row opens the window.
    ASSERT_TRUE(host->waitForText("layout button", 10s));
    std::string settingsRow;
    for (int i = 0; i < 40 && settingsRow.empty(); ++i) {
        auto line = host->readLine(2s);
        if (line && line->find("layout button") == 0 && line->find("Settings\u2026") != std::string::npos) settingsRow = *line;
    }
    if (settingsRow.empty()) {
        // The layout came before we looked: the whole transcript holds it.
        std::istringstream all(host->transcriptText());
        for (std::string line; std::getline(all, line);)
            if (line.rfind("layout button", 0) == 0 && line.find("Settings\u2026") != std::string::npos) settingsRow = line;
    }
    ASSERT_FALSE(settingsRow.empty()) << host->transcriptText();
    // The popover's "My Devices" page first: this computer alone, and back.
    const auto devicesRow = popoverButton(*host, "My Devices");
    ASSERT_TRUE(devicesRow) << host->transcriptText();
    click(*devicesRow);
    ASSERT_TRUE(host->waitForText("layout label This computer", 5s)) << host->transcriptText();
    EXPECT_TRUE(host->waitForText("layout button", 2s));
    screenshot("my-devices.png");
    const auto back = popoverButton(*host, "Back");
    ASSERT_TRUE(back);
    click(*back);
    ASSERT_TRUE(host->waitForText("Settings\u2026", 5s));
    settingsRow = popoverButton(*host, "Settings\u2026") ? "found" : "";
    ASSERT_FALSE(settingsRow.empty());
    const auto settingsButton = *popoverButton(*host, "Settings\u2026");
    std::istringstream words(std::to_string(settingsButton.x) + " " + std::to_string(settingsButton.y));
    WindowLayout::Control row;
    words >> row.x >> row.y;
    click(row);

    auto general = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("Device nickname"); });
    ASSERT_TRUE(general) << host->transcriptText();
    EXPECT_TRUE(windowShown("Quillmere Host"));
    EXPECT_TRUE(WindowLayout::find(general->tabs, "General")) << general->describe();
    EXPECT_EQ(WindowLayout::find(general->tabs, "General")->state, "chosen");
    const auto* save = WindowLayout::find(general->buttons, "Save");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->state, "disabled") << "the nickname did not change";
    EXPECT_TRUE(general->hasLabel("Screen Capture"));
    screenshot("settings-general.png");

    // The login switch writes the autostart entry, and the next report reads it back.
    const auto* login = WindowLayout::find(general->checks, "Open Quillmere Host when I log in");
    ASSERT_TRUE(login) << general->describe();
    EXPECT_EQ(login->state, "off");
    click(*login);
    const auto entry = fs::path(configFolder()) / "autostart" / "quillmere-host.desktop";
    general = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        const auto* c = WindowLayout::find(l.checks, "Open Quillmere Host when I log in");
        return c && c->state == "on";
    });
    ASSERT_TRUE(general) << host->transcriptText();
    EXPECT_TRUE(fs::exists(entry));
    if (find_program("desktop-file-validate")) {
        EXPECT_EQ(shell("desktop-file-validate '" + entry.string() + "'").exit_status, 0);
    }

    click(*WindowLayout::find(general->tabs, "Remote Access"));
    auto remote = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.checks, "Reach this computer away from home") != nullptr;
    });
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(remote->hasLabel("Only phones on this network can connect.")) << remote->describe();
    EXPECT_FALSE(WindowLayout::find(remote->checks, "Keep this computer awake")) << "only the first toggle while away is off";
    EXPECT_TRUE(remote->hasLabel("Private network"));
    screenshot("settings-remote.png");

    click(*WindowLayout::find(remote->tabs, "Advanced"));
    auto advanced = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("Port"); });
    ASSERT_TRUE(advanced) << host->transcriptText();
    EXPECT_TRUE(advanced->hasLabel("47020")) << advanced->describe();
    EXPECT_TRUE(advanced->hasLabel("Not running.")) << advanced->describe();
    EXPECT_TRUE(WindowLayout::find(advanced->checks, "Allow Console and scripts"));
    screenshot("settings-advanced.png");

    click(*WindowLayout::find(advanced->tabs, "Devices"));
    auto devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("No devices yet."); });
    ASSERT_TRUE(devices) << host->transcriptText();
    EXPECT_TRUE(WindowLayout::find(devices->buttons, "Add Computer\u2026")) << devices->describe();
    EXPECT_TRUE(WindowLayout::find(devices->buttons, "Invite a Phone\u2026"));
    screenshot("settings-devices.png");
    stop(host);
    EXPECT_EQ(stored("settingsTab"), settings::Value(std::string("devices"))) << "the chosen tab is kept";
}

TEST_F(SettingsWindows, APairingRequestBringsDevicesForwardAndTheDetailChangesAndRemovesTheDevice) {
    std::optional<WindowLayout> first;
    auto host = launchWithSettings(first);
    ASSERT_TRUE(first) << host->transcriptText();

    // Advanced: "Never" under the lighthouse role is stored as the role.
    click(*WindowLayout::find(first->tabs, "Advanced"));
    ASSERT_TRUE(windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("Port"); }))
        << host->transcriptText();
    const auto role = settingsArea(*host, "Lighthouse role");
    ASSERT_TRUE(role) << host->transcriptText();
    click(*role);
    std::this_thread::sleep_for(500ms);
    onDisplay("xdotool key End sleep 0.2 key Return");
    for (int i = 0; i < 50 && stored("meshRole") != settings::Value(std::string("never")); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stored("meshRole"), settings::Value(std::string("never")));

    // A phone asks to pair: the window turns to Devices and shows the request.
    auto pocket = phone();
    pocket->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
    ASSERT_TRUE(pocket->waitForText("notPaired", 10s)) << pocket->transcriptText();
    auto request = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        const auto* tab = WindowLayout::find(l.tabs, "Devices");
        return tab && tab->state == "chosen" && WindowLayout::find(l.buttons, "Codes Match, Allow");
    });
    ASSERT_TRUE(request) << host->transcriptText();
    EXPECT_TRUE(request->hasLabel("\u201cPocket\u201d wants to connect")) << request->describe();
    screenshot("settings-request.png");
    click(*WindowLayout::find(request->buttons, "Codes Match, Allow"));
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();

    // The full detail of a phone paired here, with full access that never ends.
    auto detail = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Remove Device") != nullptr;
    });
    ASSERT_TRUE(detail) << host->transcriptText();
    EXPECT_TRUE(WindowLayout::find(detail->buttons, "Add to My Devices")) << detail->describe();
    EXPECT_TRUE(detail->hasLabel("Never")) << detail->describe();
    for (const char* flag : {"See the screen", "Control the mouse and keyboard", "Share the clipboard", "Send and receive files", "Hear the sound",
                             "Open a console", "Use the private network"})
        EXPECT_TRUE(WindowLayout::find(detail->checks, flag)) << flag;
    screenshot("settings-device-detail.png");

    // Console allowed for the phone and a console open: turning "Allow Console and scripts" off ends it.
    detail = clickUntil(*host, *detail, true, "Open a console", checkIs("Open a console", "on"));
    ASSERT_TRUE(detail) << host->transcriptText();
    pocket->writeLine(R"({"op":"send","message":{"consoleOpen":{"id":"6F1D2A3B-0000-4000-8000-000000000001",)"
                      R"("cols":80,"rows":24,"received":0}}})");
    ASSERT_TRUE(host->waitForText("console: started", 10s)) << host->transcriptText() << pocket->transcriptText();
    click(*WindowLayout::find(detail->tabs, "Advanced"));
    auto advanced = windowLayoutWhere(*host, "main", checkIs("Allow Console and scripts", "on"));
    ASSERT_TRUE(advanced) << host->transcriptText();
    ASSERT_TRUE(clickUntil(*host, *advanced, true, "Allow Console and scripts", checkIs("Allow Console and scripts", "off")))
        << host->transcriptText();
    EXPECT_TRUE(pocket->waitForText("consoleEnded", 10s)) << pocket->transcriptText();
    advanced = nextWindowLayout(*host, "main", 5s);
    ASSERT_TRUE(advanced);
    click(*WindowLayout::find(advanced->tabs, "Devices"));
    detail = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Remove Device") != nullptr;
    });
    ASSERT_TRUE(detail) << host->transcriptText();

    // "Change Access Expiry": 24 hours gives the access an end, and the own-device offer goes.
    const auto* change = WindowLayout::find(detail->buttons, "Change Access Expiry");
    ASSERT_TRUE(change) << detail->describe();
    click(*change);
    std::this_thread::sleep_for(500ms);
    onDisplay("xdotool key Down sleep 0.1 key Down sleep 0.1 key Down sleep 0.1 key Return");
    detail = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Remove Device") && !l.hasLabel("Never");
    });
    ASSERT_TRUE(detail) << host->transcriptText();
    EXPECT_FALSE(WindowLayout::find(detail->buttons, "Add to My Devices")) << detail->describe();
    screenshot("settings-device-expiry.png");

    // Removing it from its detail ends its session and forgets it.
    click(*WindowLayout::find(detail->buttons, "Remove Device"));
    EXPECT_TRUE(pocket->waitForText("\"event\":\"ended\"", 10s)) << pocket->transcriptText();
    auto empty = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("No devices yet."); });
    ASSERT_TRUE(empty) << host->transcriptText();
    EXPECT_TRUE(empty->hasLabel("Removed")) << empty->describe();
    stop(host);
}

// "Turn Off" the private network where the system (polkit) won't allow it: the service runs on,
// and the window shows it on with the reason, not a request to approve it starting. systemd's
// manager is a stand-in on the program's system bus that refuses as systemd passes polkit's
// answer on; the network service's status is a fresh status.json of a running daemon.
TEST_F(SettingsWindows, ARefusedTurnOffShowsTheNetworkStillOnAndWhy) {
    FakeLogind bus;  // the program's system bus; the stand-in systemd joins it
    if (auto problem = bus.start(); !problem.empty()) GTEST_SKIP() << problem;
    const auto folder = fs::path(dir.path()) / "service";
    fs::create_directories(folder);
    const std::string state = dir.file("systemd-state.json"), calls = dir.file("systemd-calls");
    std::ofstream(state) << R"({"unit": "enabled", "deny": true})";
    ChildProcess systemd({"/usr/bin/python3", qm::test::sourcePath("tests/host/network/network_service/fake_systemd.py"),
                          state, calls},
                         dir.file("systemd.log"));
    const auto readCalls = [&] {
        std::ifstream in(calls);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 0; i < 100 && readCalls().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_NE(readCalls().find("ready"), std::string::npos) << systemd.log();
    const std::string status = (folder / "status.json").string();
    std::ofstream(status) << R"({"host_build": "", "public_key": ")" << std::string(64, 'a')
                          << R"(", "listen_port": 47200, "overlay_ip": "10.77.170.171", "overlay_ip6": "fd71:6c6d:7265:aaaa::",)"
                          << R"( "interface": "qm0", "lighthouse": false, "candidates": [], "service_used": false, "peers": []})";
    // A running daemon rewrites its status every 2 s.
    ChildProcess fresh({"sh", "-c", "while :; do touch '" + status + "'; sleep 1; done"});
    setting("networkServiceBackend", std::string("systemd"));
    setting("networkServiceFolder", folder.string());
    setting("networkDaemonLog", dir.file("quillmered.log"));

    std::optional<WindowLayout> first;
    auto host = launchWithSettings(first);
    ASSERT_TRUE(first) << host->transcriptText();
    click(*WindowLayout::find(first->tabs, "Remote Access"));
    const std::string on = "On. Works even before anyone logs in.";
    auto remote = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) {
        return l.hasLabel(on) && WindowLayout::find(l.buttons, "Turn Off");
    });
    ASSERT_TRUE(remote) << host->transcriptText();

    const std::string refused = "Couldn't turn off the private network: the system didn't allow it (Access denied)";
    remote = clickUntil(*host, *remote, false, "Turn Off", [&](const WindowLayout& l) { return l.hasLabel(refused); });
    ASSERT_TRUE(remote) << host->transcriptText() << readCalls();
    EXPECT_TRUE(remote->hasLabel(on)) << remote->describe();
    EXPECT_TRUE(WindowLayout::find(remote->buttons, "Turn Off")) << remote->describe();
    EXPECT_FALSE(WindowLayout::find(remote->buttons, "Approve\u2026")) << remote->describe();
    EXPECT_NE(readCalls().find("StopUnit quillmered.service replace (interactive)"), std::string::npos) << readCalls();
    EXPECT_NE(host->transcriptText().find("network: couldn't turn the network service off"), std::string::npos);
    screenshot("settings-turn-off-refused.png");
    // The next status checks read the same.
    std::this_thread::sleep_for(2500ms);
    remote = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) { return l.hasLabel(on); });
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(remote->hasLabel(refused)) << remote->describe();

    // Allowed, it goes off.
    std::ofstream(state) << R"({"unit": "enabled", "deny": false})";
    remote = clickUntil(*host, *remote, false, "Turn Off",
                        [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Turn On") != nullptr; });
    ASSERT_TRUE(remote) << host->transcriptText() << readCalls();
    EXPECT_FALSE(remote->hasLabel(refused)) << remote->describe();
    stop(host);
}

TEST_F(SettingsWindows, RemoteAccessTogglesStoreTheirChoicesAndKeepingAwakeGoesThroughLogind) {
    FakeLogind logind;  // the program's system bus
    if (auto problem = logind.start(); !problem.empty()) GTEST_SKIP() << problem;
    std::optional<WindowLayout> first;
    auto host = launchWithSettings(first);
    ASSERT_TRUE(first) << host->transcriptText();
    click(*WindowLayout::find(first->tabs, "Remote Access"));
    auto remote = windowLayoutWhere(*host, "main", checkIs("Reach this computer away from home", "off"));
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(remote->hasLabel("Only phones on this network can connect.")) << remote->describe();
    EXPECT_EQ(remote->checks.size(), 1u) << remote->describe();

    remote = clickUntil(*host, *remote, true, "Reach this computer away from home", checkIs("Keep this computer awake", "off"));
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_EQ(stored("remoteAccessEnabled"), settings::Value(true));
    // The test's namespace has only loopback: the status says so rather than blaming a router.
    const auto says = [](const WindowLayout& l, const std::string& words) {
        return std::any_of(l.labels.begin(), l.labels.end(),
                           [&](const std::string& label) { return label.find(words) != std::string::npos; });
    };
    auto offline = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) { return says(l, "isn't connected to a network"); });
    ASSERT_TRUE(offline) << host->transcriptText();
    EXPECT_FALSE(says(*offline, "didn't allow an automatic port forward")) << offline->describe();
    screenshot("settings-remote-no-network.png");
    remote = offline;

    // Kept awake: logind is asked to hold off idle sleep; let go, the descriptor is closed.
    remote = clickUntil(*host, *remote, true, "Keep this computer awake", checkIs("Keep this computer awake", "on"));
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(FakeLogind::waitFor([&] {
        return logind.record().find("Inhibit idle:sleep|Quillmere|Quillmere: reachable from anywhere|block") !=
               std::string::npos;
    })) << logind.record();
    EXPECT_EQ(stored("keepAwakeForRemote"), settings::Value(true));
    EXPECT_EQ(logind.record().find("closed"), std::string::npos) << logind.record();
    remote = clickUntil(*host, *remote, true, "Keep this computer awake", checkIs("Keep this computer awake", "off"));
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(FakeLogind::waitFor([&] { return logind.record().find("closed") != std::string::npos; }))
        << logind.record();
    EXPECT_EQ(stored("keepAwakeForRemote"), settings::Value(false));

    // Relaying for the person's other computers is on until turned off.
    const auto* others = WindowLayout::find(remote->checks, "Relay for my other computers");
    ASSERT_TRUE(others) << remote->describe();
    EXPECT_EQ(others->state, "on");
    remote = clickUntil(*host, *remote, true, "Relay for my other computers", checkIs("Relay for my other computers", "off"));
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_EQ(stored("relayForOtherMacs"), settings::Value(false));

    // The relay used here: the choice is stored, and it can be stopped on every device.
    const std::string relay = "Use Quillmere\u2019s relay as a last resort";
    ASSERT_TRUE(WindowLayout::find(remote->checks, relay)) << remote->describe();
    EXPECT_FALSE(WindowLayout::find(remote->buttons, "Stop Using the Relay on All My Devices")) << remote->describe();
    EXPECT_EQ(WindowLayout::find(remote->checks, relay)->state, "off");
    const auto before = stored("serviceChoice");
    remote = clickUntil(*host, *remote, true, relay, [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Stop Using the Relay on All My Devices") != nullptr;
    });
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(stored("serviceChoice"));
    EXPECT_NE(stored("serviceChoice"), before);
    EXPECT_EQ(stored("hostedRelayAllowed"), settings::Value(true));
    screenshot("settings-remote-on.png");
    stop(host);
}

TEST_F(SettingsWindows, AnUpdateWaitsUntilNoPhoneIsConnectedAndIsOfferedOnlyWithAKeyAndASecureFeed) {
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    const std::string script = updateScript();
    const auto announce = [&](const std::string& line) { std::ofstream(script, std::ios::app) << line << "\n"; };
    // Lets the popover's newest report in.
    const auto settle = [](LineProcess& host) {
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) host.readLine(100ms);
    };

    // A feed that is not https: no update row, no switch, and announcements go unheard.
    {
        auto host = launch({appInfo("plain.json", "http://updates.test/feed"), "QUILLMERE_TEST_UPDATE_SCRIPT=" + script});
        ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
        ASSERT_TRUE(host->waitForText("layout button", 10s)) << host->transcriptText();
        settle(*host);
        EXPECT_FALSE(popoverButton(*host, "Check for Updates")) << host->transcriptText();
        announce("update 9.0 900");
        auto general = openSettings(*host);
        ASSERT_TRUE(general) << host->transcriptText();
        EXPECT_FALSE(WindowLayout::find(general->checks, "Install updates automatically")) << general->describe();
        EXPECT_EQ(host->transcriptText().find("update:"), std::string::npos) << host->transcriptText();
        stop(host);
    }

    std::ofstream(script, std::ios::trunc).close();
    auto host = launch({appInfo("secure.json", "https://updates.test/feed"), "QUILLMERE_TEST_UPDATE_SCRIPT=" + script});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    ASSERT_TRUE(host->waitForText("layout button", 10s)) << host->transcriptText();
    settle(*host);
    EXPECT_TRUE(popoverButton(*host, "Check for Updates\u2026")) << host->transcriptText();

    // A phone pairs through the popover's panel and stays connected.
    auto pocket = phone();
    pocket->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
    ASSERT_TRUE(pocket->waitForText("notPaired", 10s)) << pocket->transcriptText();
    ASSERT_TRUE(host->waitForText("Codes Match, Allow", 10s)) << host->transcriptText();
    settle(*host);
    const auto allow = popoverButton(*host, "Codes Match, Allow");
    ASSERT_TRUE(allow);
    click(*allow);
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    ASSERT_TRUE(host->waitForText("paired with Pocket", 10s)) << host->transcriptText();
    // The session starts a moment after the pairing: only then does the phone count as connected.
    ASSERT_TRUE(host->waitForText("1 device connected", 10s)) << host->transcriptText();

    // "No update found" is no news; an update waits for the phone; another error is logged.
    announce("abort 1001 No update found");
    announce("update 2.0 200");
    ASSERT_TRUE(host->waitForText("update: 2.0 (200) downloaded", 10s)) << host->transcriptText();
    ASSERT_TRUE(host->waitForText("Update ready: installs when phones disconnect", 10s)) << host->transcriptText();
    announce("abort 7 The update is not signed with the update key");
    ASSERT_TRUE(host->waitForText("update: The update is not signed with the update key", 10s)) << host->transcriptText();
    EXPECT_EQ(host->transcriptText().find("No update found"), std::string::npos) << host->transcriptText();
    EXPECT_EQ(host->transcriptText().find("update: installing"), std::string::npos) << "a phone is connected";

    // The phone goes: the update installs.
    pocket->writeLine(R"({"op":"close"})");
    ASSERT_TRUE(host->waitForText("update: installing now that no phone is connected", 15s)) << host->transcriptText();
    EXPECT_TRUE(host->waitForText("update: installed 200", 5s)) << host->transcriptText();
    screenshot("update-installed.png");

    auto general = openSettings(*host);
    ASSERT_TRUE(general) << host->transcriptText();
    EXPECT_TRUE(WindowLayout::find(general->checks, "Install updates automatically")) << general->describe();
    stop(host);
}


// The judge of the windows' letter case, on texts of both kinds.
TEST(LetterCase, TitleCaseForButtonsSentenceCaseForCheckBoxes) {
    const std::pair<const char*, bool> titles[] = {
        {"Change Access Expiry", true},      {"Change access expiry", false},  {"Remove From All My Devices", true},
        {"Invite a Phone\u2026", true},      {"Turn Off SSH Invites", true},   {"Codes match, allow", false},
        {"\u2039 Back", true},               {"Quit Quillmere Host    Ctrl+Q", true}, {"Invite a Phone\u2026    QR code", true}, {"Stop Using the Relay on All My Devices", true},
        {"Access preset", false},            {"24 Hours", true},               {"the End", false}};
    for (const auto& [text, ok] : titles) EXPECT_EQ(inTitleCase(text), ok) << text;
    const std::vector<std::string_view> names{"Quillmere"};
    const std::pair<const char*, bool> sentences[] = {
        {"This is one of my own devices", true}, {"Screen Sharing", false}, {"Allow SSH from Quillmere phones", true},
        {"Open at login", true},                 {"open at login", false},  {"Terminal Access", false},
        {"Done. Next one", true}};
    for (const auto& [text, ok] : sentences) EXPECT_EQ(inSentenceCase(text, names), ok) << text;
}

// Every window of the program on the screens of small laptops, with a tray at the top right as a
// desktop's panel: each one's frame lies on the screen (the popover's beside the tray), the setup
// window's pairing code and its footer button are in view, the "Add Computer" window stays on the
// screen as it grows to its invite, every button is drawn in the one button style, and no text a
// window shows speaks of the other desktop (⌘, "Mac", "Apple", "Finder", "FileVault", "iCloud").
// This computer's only link is named as a container's is ("host0"), with no default route: the
// pairing code still carries its address.
class WindowsOnASmallScreen : public SettingsWindows, public ::testing::WithParamInterface<const char*> {
protected:
    std::string screenSize() const override { return GetParam(); }

    // What the test found wrong with one report: a frame off the screen or over the tray, a
    // button outside the style, or foreign words.
    static std::vector<std::string> faults(const std::string& scene, const WindowLayout& layout, int width, int height,
                                           const std::optional<ScreenArea>& tray) {
        std::vector<std::string> found;
        if (!layout.frame) {
            found.push_back(scene + ": no frame reported");
        } else {
            const auto& f = *layout.frame;
            const auto where = std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.width) + "x" +
                               std::to_string(f.height);
            if (f.x < 0 || f.y < 0 || f.x + f.width > width || f.y + f.height > height)
                found.push_back(scene + ": frame " + where + " is not on the screen");
            // The popover opens beside the tray icon (windows are the window manager's to place).
            if (tray && scene.rfind("popover", 0) == 0 && f.x < tray->x + tray->w && tray->x < f.x + f.width &&
                f.y < tray->y + tray->h && tray->y < f.y + f.height)
                found.push_back(scene + ": frame " + where + " covers the tray");
        }
        for (const auto& plain : layout.unstyled) found.push_back(scene + ": button \"" + plain + "\" outside the button style");
        // One letter case: buttons and tabs in title case, check boxes in sentence case.
        // Names: the program's, and Console, the feature's name as phones are told it.
        const std::vector<std::string_view> names{"Quillmere", "Host", "Console"};
        for (const auto& check : layout.checks)
            if (!inSentenceCase(check.text, names)) found.push_back(scene + ": check box \"" + check.text + "\" not in sentence case");
        for (const auto* list : {&layout.buttons, &layout.tabs})
            for (const auto& control : *list)
                if (!WindowLayout::find(layout.checks, control.text) && !inTitleCase(control.text))
                    found.push_back(scene + ": \"" + control.text + "\" not in title case");
        std::vector<std::string> texts = layout.labels;
        for (const auto* list : {&layout.buttons, &layout.checks, &layout.tabs})
            for (const auto& control : *list) texts.push_back(control.text);
        for (const auto& text : texts)
            if (host::wording::holdsForeignWords(text)) found.push_back(scene + ": \"" + text + "\"");
        return found;
    }
};

TEST_P(WindowsOnASmallScreen, EveryWindowFitsTheScreenAndSpeaksLinux) {
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(GetParam(), "%dx%d", &width, &height), 2);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto added = where.shell("ip link add host0 type veth peer name qminv1 && ip addr add 192.168.79.1/24 dev host0 "
                                   "&& ip link set qminv1 up && ip link set host0 up");
    ASSERT_EQ(added.exit_status, 0) << added.output;
    ASSERT_EQ(where.shell("ip route show default").output, "");
    // The program's own network daemon, started once the "Add Computer" window is open, as the
    // person turns the private network on there: the window grows from its first page to its
    // invite, the tallest.
    if (!fs::exists(daemonPath)) GTEST_SKIP() << "quillmered is not built";
    const std::string folder = dir.path() + "/service";
    useDaemon(dir.path() + "/home", folder);
    ChildProcess daemon;
    ChildProcess tray;
    std::optional<ScreenArea> strip;
    if (find_program("trayer")) strip = startTray(display, tray, dir.file("trayer.log"), dir.file("tray.txt"));
    if (!strip) std::printf("no tray (trayer missing or it did not come up): the popover stands in as a window\n");

    std::vector<std::string> found;
    const auto judge = [&](const std::string& scene, const std::optional<WindowLayout>& layout) {
        ASSERT_TRUE(layout) << scene;
        const auto more = faults(scene, *layout, width, height, strip);
        found.insert(found.end(), more.begin(), more.end());
    };
    // The relay's note board, whose name the namespace cannot look up: the Devices tab's account
    // row says so once the network runs.
    auto host = launch({"QUILLMERE_NOTE_BOARD="});
    // The setup window comes up at the start; its pairing code is shown whole, with the footer.
    auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    judge("setup", setup);
    screenshot("setup-steps-" + size + ".png");
    const auto* show = WindowLayout::find(setup->buttons, "Show Pairing Code");
    ASSERT_TRUE(show) << setup->describe();
    click(*show);
    setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.area("pairing code") != nullptr; });
    ASSERT_TRUE(setup) << host->transcriptText();
    while (auto settled = nextWindowLayout(*host, "setup", 1s)) setup = settled;
    judge("setup with its pairing code", setup);
    EXPECT_NE(host->transcriptText().find("made from the setup; 1 address(es)"), std::string::npos)
        << "the pairing code carries host0's address\n" << host->transcriptText();
    const auto* code = setup->area("pairing code");
    ASSERT_TRUE(code && setup->frame) << setup->describe();
    EXPECT_GE(code->y, setup->frame->y) << size;
    EXPECT_LE(code->y + code->height, std::min(setup->frame->y + setup->frame->height, height)) << size;
    const auto* later = WindowLayout::find(setup->buttons, "Finish Later");
    ASSERT_TRUE(later) << setup->describe();
    EXPECT_LT(later->y, height) << size;
    // The code's Cancel button is scrolled into view with it, above the footer.
    const auto* cancel = WindowLayout::find(setup->buttons, "Cancel Invite");
    ASSERT_TRUE(cancel) << setup->describe();
    EXPECT_LT(cancel->y, later->y - 30) << size << "\n" << setup->describe();
    screenshot("setup-" + size + ".png");
    click(*later);

    // The popover comes from the tray (or stands in as a window); a row hides it, and starting
    // the program again brings it back, as a person does from the desktop's menu.
    std::optional<WindowLayout> popover;
    const auto reopen = [&] {
        launch()->finish(10s);
        popover = nextPopoverLayout(*host);
    };
    reopen();
    judge("popover", popover);
    for (const auto& [row, scene] : {std::pair<const char*, const char*>{"Add Computer\u2026", "computer"},
                                     {"Invite a Phone\u2026", "invite"},
                                     {"View a Computer\u2026", "desktop-viewer"},
                                     {"Share My Screen\u2026", "desktop-offer"},
                                     {"Desktop Access\u2026", "desktop-access"}}) {
        if (row != std::string("Add Computer\u2026")) reopen();
        const auto button = popoverButton(*host, row);
        ASSERT_TRUE(button) << row;
        click(*button);
        const auto window = windowLayoutWithin(*host, scene, [](const WindowLayout&) { return true; });
        judge(scene, window);
        screenshot(std::string(scene) + "-" + size + ".png");
        if (scene != std::string("computer")) continue;
        EXPECT_TRUE(window && window->hasLabel("Private Network Is Off")) << (window ? window->describe() : "");
        daemon = where.spawn({daemonPath, "--dir", folder}, dir.file("daemon.log"));
        ASSERT_TRUE(daemonReady(folder)) << daemon.log();
        // The window grows to its invite, the tallest of its pages, and stays on the screen.
        const auto start = windowLayoutWithin(*host, scene, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Make Invite"); });
        ASSERT_TRUE(start) << host->transcriptText();
        click(*WindowLayout::find(start->buttons, "Make Invite"));
        auto invite = windowLayoutWithin(*host, scene, [](const WindowLayout& l) { return l.hasLabel("Invite Ready"); });
        ASSERT_TRUE(invite) << host->transcriptText();
        // Its countdown reports it every second: it has settled once its frame stays put.
        for (int i = 0; i < 6; ++i) {
            auto next = nextWindowLayout(*host, scene, 1500ms);
            if (!next) break;
            const bool still = next->frame && invite->frame && next->frame->x == invite->frame->x &&
                               next->frame->y == invite->frame->y && next->frame->height == invite->frame->height;
            invite = next;
            if (still) break;
        }
        judge("computer's invite", invite);
        screenshot("computer-invite-" + size + ".png");
    }
    // The popover's My Devices page, and back.
    reopen();
    judge("popover", popover);
    screenshot("popover-" + size + ".png");
    const auto devicesRow = popoverButton(*host, "My Devices");
    ASSERT_TRUE(devicesRow);
    click(*devicesRow);
    auto page = popoverLayoutWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "\u2039 Back") != nullptr; });
    judge("popover's My Devices", page);
    screenshot("popover-devices-" + size + ".png");
    click(*WindowLayout::find(page->buttons, "\u2039 Back"));
    ASSERT_TRUE(popoverLayoutWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Quit Quillmere Host    Ctrl+Q"); }));
    // The settings window and each of its tabs, and the Join My Account window from Devices.
    auto settings = openSettings(*host);
    judge("settings", settings);
    for (const char* tab : {"Devices", "Remote Access", "Advanced", "General"}) {
        const auto* chosen = settings ? WindowLayout::find(settings->tabs, tab) : nullptr;
        ASSERT_TRUE(chosen) << tab;
        click(*chosen);
        const auto shown = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) {
            const auto* now = WindowLayout::find(l.tabs, tab);
            return now && now->state == "chosen";
        });
        judge(std::string("settings ") + tab, shown);
        std::string name = tab;
        std::replace(name.begin(), name.end(), ' ', '-');
        screenshot("settings-" + name + "-" + size + ".png");
        if (shown) settings = shown;
        if (tab != std::string("Devices") || !shown) continue;
        const auto row = std::find(shown->labels.begin(), shown->labels.end(), "Computers on your account");
        EXPECT_TRUE(row != shown->labels.end() && row + 1 != shown->labels.end() &&
                    *(row + 1) == "Couldn't reach the note board: The relay's name can't be looked up. Check that "
                                      "this computer is connected to the internet.")
            << shown->describe();
        const auto* join = WindowLayout::find(shown->buttons, "Join My Account\u2026");
        ASSERT_TRUE(join) << shown->describe();
        click(*join);
        const auto account = windowLayoutWithin(*host, "account", [](const WindowLayout& l) { return !l.buttons.empty(); });
        judge("Join My Account", account);
        screenshot("account-" + size + ".png");
        if (account)
            if (const auto* done = WindowLayout::find(account->buttons, "Done")) click(*done);
    }
    // A phone asks to pair: the popover comes up beside the tray with the request, scrolling.
    std::ofstream(dir.file("seed")) << std::string(32, '\x05');
    auto pocket = phone();
    pocket->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket","seed":")" + dir.file("seed") + "\"}");
    ASSERT_TRUE(pocket->waitForText("notPaired", 10s)) << pocket->transcriptText();
    auto asking = popoverLayoutWhere(*host, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Codes Match, Allow"); }, 10);
    judge("popover with a pairing request", asking);
    screenshot("popover-pairing-" + size + ".png");
    pocket->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    click(*WindowLayout::find(asking->buttons, "Codes Match, Allow"));
    ASSERT_TRUE(host->said("session started with Pocket", 15s)) << host->transcriptText();
    // It sends a photo: the popover's Received section names it (no notification service here).
    const std::string photo = dir.file("holiday.jpg");
    std::ofstream(photo, std::ios::binary) << std::string(2 << 20, '\x5a');
    pocket->writeLine(R"({"op":"sendFile","path":")" + photo + R"(","id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"holiday.jpg"})");
    ASSERT_TRUE(pocket->waitForText("\"fileResult\"", 30s)) << pocket->transcriptText();
    std::optional<WindowLayout> received;
    for (int i = 0; i < 3 && !received; ++i) {
        reopen();
        received = popover && popover->hasLabel("Received") ? popover : popoverLayoutWhere(*host, [](const WindowLayout& l) {
            return l.hasLabel("Received");
        }, 3);
    }
    judge("popover with a received file", received);
    EXPECT_TRUE(received && received->hasLabel("holiday.jpg")) << (received ? received->describe() : "");
    screenshot("popover-received-" + size + ".png");
    // The Devices tab with the phone paired: the device's page, its rights by the names the
    // pairing panel used and its buttons in the same case, scrolled into view.
    reopen();
    const auto withPhone = openSettings(*host);
    const auto* devicesTab = withPhone ? WindowLayout::find(withPhone->tabs, "Devices") : nullptr;
    ASSERT_TRUE(devicesTab) << host->transcriptText();
    click(*devicesTab);
    const auto device = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Change Access Expiry") != nullptr;
    });
    judge("settings Devices with a paired phone", device);
    for (const auto& right : host::wording::rights())
        EXPECT_TRUE(WindowLayout::find(device->checks, std::string(right.sentence))) << right.sentence << "\n" << device->describe();
    if (device->frame)
        onDisplay("xdotool mousemove " + std::to_string(device->frame->x + device->frame->width / 2) + " " +
                  std::to_string(device->frame->y + device->frame->height / 2) + " click --repeat 12 --delay 30 5");
    std::this_thread::sleep_for(400ms);
    screenshot("settings-device-" + size + ".png");
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const auto& f : found) all += f + "\n";
        return all;
    }();
    stop(host);
}

INSTANTIATE_TEST_SUITE_P(Laptops, WindowsOnASmallScreen, ::testing::Values("1280x800x24", "1024x768x24"));

// The updater for real: a feed and a package on an HTTPS server in the test's namespace (a
// certificate of a throw-away authority the program is told to trust), the feed written by
// scripts/sign-update, the program's install step run as root without pkexec, and apt-get a
// stand-in. Without a feed the General tab says updates are off. "Check for Updates…" refuses a
// feed signed with another key, in the log and in the updater's window; its "Check Again" then
// finds the good feed, and the verified package goes to the installer at once, nothing being
// connected.
TEST_F(SettingsWindows, TheUpdaterReadsASignedFeedOverHttpsAndHandsTheVerifiedPackageToTheInstaller) {
    QM_REQUIRE_PROGRAM("openssl");
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    {
        auto host = launch();
        ASSERT_TRUE(host->waitForText("update: off: no update feed is set", 20s)) << host->transcriptText();
        auto general = openSettings(*host);
        ASSERT_TRUE(general) << host->transcriptText();
        EXPECT_TRUE(general->hasLabel("Updates are off: no update feed is set.")) << general->describe();
        EXPECT_FALSE(popoverButton(*host, "Check for Updates"));
        stop(host);
    }

    const fs::path folder = dir.path();
    const auto pki = make_test_pki(dir.path(), "updates", {"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(pki.ok);
    const fs::path served = folder / "served";
    fs::create_directories(served);
    const std::string sign = sourcePath("scripts/sign-update");
    const auto made = shell(sign + " new-key " + (folder / "update.pem").string());
    ASSERT_EQ(made.exit_status, 0) << made.output;
    const std::string key = made.output.substr(0, made.output.find('\n'));
    ASSERT_EQ(shell(sign + " new-key " + (folder / "stranger.pem").string()).exit_status, 0);
    std::ofstream(served / "quillmere-host_2.0_amd64.deb") << "!<arch>\ndebian-binary   version 2.0 of the host";
    const auto publish = [&](const std::string& signer) {
        const auto feed = shell(sign + " feed " + (folder / signer).string() + " " +
                                (served / "quillmere-host_2.0_amd64.deb").string() +
                                " 2.0 https://127.0.0.1:8443/quillmere-host_2.0_amd64.deb > " + (served / "feed.json").string());
        ASSERT_EQ(feed.exit_status, 0) << feed.output;
    };
    publish("stranger.pem");
    LineProcess server(where.wrap({buildPath("tests/tools/https_files/https_files"), "--cert", pki.cert_file, "--key",
                                   pki.key_file, "--root", served.string(), "--port", "8443"}));
    ASSERT_TRUE(server.waitForText("listening on port 8443", 10s)) << server.transcriptText();
    // The program's own install step, run without pkexec (the test runs as root), with a
    // stand-in for apt-get that keeps what it was handed.
    const auto apt = folder / "apt-get";
    std::ofstream(apt) << "#!/bin/sh\nfor last; do :; done\ncp \"$last\" '" << (folder / "installed").string() << "'\n";
    ::chmod(apt.c_str(), 0755);

    setting("updateFeedURL", std::string("https://127.0.0.1:8443/feed.json"));
    setting("updatePublicKey", key);
    auto host = launch({"SSL_CERT_FILE=" + pki.ca_file,
                        "QUILLMERE_UPDATE_INSTALLER=" + buildPath("host/shell/lib/quillmere/quillmere-install-update"),
                        "QUILLMERE_UPDATE_APT=" + apt.string(), "QUILLMERE_UPDATE_SPOOL=" + (folder / "spool").string()});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    ASSERT_TRUE(host->waitForText("layout button", 10s)) << host->transcriptText();
    const auto settle = [&] {
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) host->readLine(100ms);
    };
    settle();
    const auto check = popoverButton(*host, "Check for Updates\u2026");
    ASSERT_TRUE(check) << host->transcriptText();
    click(*check);
    ASSERT_TRUE(host->waitForText("update: The update feed is not signed with the update key.", 15s))
        << host->transcriptText();
    settle();
    auto report = latestWindowLayout(*host, "update");
    ASSERT_TRUE(report) << host->transcriptText();
    EXPECT_TRUE(report->hasLabel("Couldn\u2019t update Quillmere Host")) << report->describe();
    EXPECT_TRUE(report->hasLabel("The update feed is not signed with the update key.")) << report->describe();
    screenshot("update-refused.png");
    EXPECT_FALSE(fs::exists(folder / "installed"));

    publish("update.pem");
    const auto again = WindowLayout::find(report->buttons, "Check Again");
    ASSERT_TRUE(again) << report->describe();
    click(*again);
    ASSERT_TRUE(host->waitForText("update: 2.0 (2.0) downloaded", 15s)) << host->transcriptText();
    ASSERT_TRUE(host->waitForText("update: installing now that no phone is connected", 5s)) << host->transcriptText();
    ASSERT_TRUE(host->waitForText("update: installed 2.0 (2.0)", 10s)) << host->transcriptText();
    // apt-get had the package the feed names, copied out of the person's cache, which is emptied.
    std::ifstream record(folder / "installed");
    const std::string handed((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
    EXPECT_EQ(handed, "!<arch>\ndebian-binary   version 2.0 of the host");
    EXPECT_FALSE(fs::exists(folder / "home" / ".cache" / "quillmere" / "updates" / "quillmere-host-update.deb"));
    settle();
    report = latestWindowLayout(*host, "update");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->hasLabel("Quillmere Host 2.0 is ready")) << report->describe();
    screenshot("update-ready.png");
    stop(host);
}

// A computer viewing this screen uses it as much as a phone does: a downloaded update waits
// until its session ends.
TEST_F(SettingsWindows, AnUpdateWaitsWhileAComputerViewsThisScreen) {
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    const std::string script = updateScript();
    auto host = launch({appInfo("secure.json", "https://updates.test/feed"), "QUILLMERE_TEST_UPDATE_SCRIPT=" + script});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();

    // The other computer asks to view this screen, and the person allows it.
    auto viewer = phone();
    viewer->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47021,"name":"Studio","purpose":"desktop"})");
    ASSERT_TRUE(viewer->waitForText("\"event\":\"connected\"", 10s)) << viewer->transcriptText();
    viewer->writeLine(R"({"op":"send","message":{"desktopState":{"mode":"compare","detail":""}}})");
    viewer->writeLine(R"({"op":"send","message":{"pairingConfirmed":{}}})");
    viewer->writeLine(R"({"op":"send","message":{"desktopRequest":{"control":false,"h264":false}}})");
    const auto question = windowLayoutWhere(*host, "desktop-access", [](const WindowLayout& l) {
        const auto* allow = WindowLayout::find(l.buttons, "Allow Viewing");
        return allow && allow->state == "enabled";
    }, 30);
    ASSERT_TRUE(question) << host->transcriptText() << viewer->transcriptText();
    click(*WindowLayout::find(question->buttons, "Allow Viewing"));
    ASSERT_TRUE(viewer->waitForText("\"mode\":\"view\"", 15s)) << viewer->transcriptText() << host->transcriptText();

    std::ofstream(script, std::ios::app) << "update 2.0 200\n";
    ASSERT_TRUE(host->waitForText("update: 2.0 (200) downloaded", 10s)) << host->transcriptText();
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) host->readLine(100ms);
    EXPECT_EQ(host->transcriptText().find("update: installing"), std::string::npos) << "a computer is viewing";

    viewer->writeLine(R"({"op":"close"})");
    EXPECT_TRUE(host->waitForText("update: installing now that no phone is connected", 15s)) << host->transcriptText();
    stop(host);
}

TEST_F(SettingsWindows, UnattendedRowsFollowTheSshAndScreenServersOfThisComputer) {
    QM_REQUIRE_PROGRAM("x11vnc");
    QM_REQUIRE_PROGRAM("ssh-keygen");
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "sshd is not installed";
    const auto folder = fs::path(dir.path());
    ASSERT_EQ(shell("ssh-keygen -q -t ed25519 -N '' -f " + (folder / "hostkey").string()).exit_status, 0);
    std::ofstream(folder / "sshd_config") << "Port 22\nListenAddress 127.0.0.1\nHostKey " << (folder / "hostkey").string()
                                          << "\nPidFile " << (folder / "sshd.pid").string()
                                          << "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n";
    fs::create_directories("/run/sshd");
    // sshd on this namespace's port 22 and a VNC server of the test's display on its port 5900.
    ChildProcess sshd(where.wrap({"/usr/sbin/sshd", "-D", "-e", "-f", (folder / "sshd_config").string()}),
                      dir.file("sshd.log"));
    ChildProcess vnc(where.wrap({"x11vnc", "-display", display, "-rfbport", "5900", "-localhost", "-forever", "-shared",
                                 "-nopw", "-quiet"}),
                     dir.file("x11vnc.log"));
    const auto listening = [&] {
        const auto ports = where.shell("ss -ltn").output;
        return ports.find("127.0.0.1:22 ") != std::string::npos && ports.find(":5900 ") != std::string::npos;
    };
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(listening()) << sshd.log() << vnc.log();

    std::optional<WindowLayout> first;
    auto host = launchWithSettings(first);
    ASSERT_TRUE(first) << host->transcriptText();
    click(*WindowLayout::find(first->tabs, "Advanced"));
    const std::string sshOn = "On: SSH works even at the login window, over the private network.";
    const std::string screenOn = "On: with nobody logged in, Quick Connect shows the login window so you can log in.";
    auto advanced = windowLayoutWhere(*host, "main", [&](const WindowLayout& l) {
        return l.hasLabel(sshOn) && l.hasLabel(screenOn);
    });
    ASSERT_TRUE(advanced) << host->transcriptText();
    EXPECT_TRUE(advanced->hasLabel("SSH Server")) << advanced->describe();
    EXPECT_TRUE(advanced->hasLabel("VNC Server")) << advanced->describe();
    screenshot("settings-unattended-on.png");

    // Both stopped: a new check shows the fixes.
    sshd.stop();
    vnc.stop();
    const auto* again = WindowLayout::find(advanced->buttons, "Check Again");
    ASSERT_TRUE(again) << advanced->describe();
    click(*again);
    advanced = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return l.hasLabel("Off: with nobody logged in, there's no terminal to reach.") &&
               l.hasLabel("Off: with nobody logged in, there's no way to see the login window from your phone.");
    });
    ASSERT_TRUE(advanced) << host->transcriptText();
    EXPECT_TRUE(advanced->hasLabel("Install and start the SSH server: sudo apt install openssh-server."))
        << advanced->describe();
    EXPECT_TRUE(advanced->hasLabel("Run a VNC server on port 5900 (x11vnc, or the desktop's own screen sharing)."));
    const auto* done = WindowLayout::find(advanced->buttons, "Check Again");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->state, "enabled");
    screenshot("settings-unattended-off.png");
    stop(host);
}

// Three invites made while the program was not running are loaded with its pairing state; a
// phone redeems one just before "Cancel All" is clicked: only the two still open are cancelled,
// the activity records exactly two, and the phone stays paired.
TEST_F(SettingsWindows, CancelAllCancelsTheOpenInvitesAndLeavesTheJustRedeemedOneRecordedAsPaired) {
    const auto added = where.shell("ip link add eth7 type veth peer name qminv2 && ip addr add 192.168.79.1/24 dev eth7 "
                                   "&& ip link set qminv2 up && ip link set eth7 up");
    ASSERT_EQ(added.exit_status, 0) << added.output;
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    setting("stunServers", settings::Value::Array{});
    setting("networkServiceBackend", std::string("memory"));
    std::vector<std::string> invites;
    {
        auto maker = driver();
        for (int i = 0; i < 3; ++i) {
            // The invite windows keep one invite at a time; the command line's add up.
            maker->writeLine("invite command-line screen,files");
            const auto line = maker->waitForText("driver: invite ", 20s);
            ASSERT_TRUE(line) << maker->transcriptText();
            const auto text = line->substr(line->find("driver: invite ") + 15);
            ASSERT_EQ(text.rfind("QMINVITE1.", 0), 0u) << *line << "\n" << maker->transcriptText();
            invites.push_back(text);
        }
        maker->writeLine("quit");
        maker->finish(10s);
    }

    std::optional<WindowLayout> devices;
    auto host = launchOnDevices(devices, [](const WindowLayout& l) { return l.hasLabel("3 unused invites"); });
    ASSERT_TRUE(devices) << host->transcriptText();
    ASSERT_TRUE(WindowLayout::find(devices->buttons, "Cancel All")) << devices->describe();
    screenshot("settings-invites.png");

    auto pocket = phone();
    pocket->writeLine(R"({"op":"redeem","invite":")" + invites[1] + R"(","name":"Pocket"})");
    ASSERT_TRUE(pocket->waitForText("inviteAccepted", 15s)) << pocket->transcriptText() << host->transcriptText();
    // The window redraws as the phone pairs: the button is clicked where it is now.
    devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) { return l.hasLabel("Paired by invite (local network)"); });
    ASSERT_TRUE(devices) << host->transcriptText();
    auto after = clickUntil(*host, *devices, false, "Cancel All", [](const WindowLayout& l) {
        return !WindowLayout::find(l.buttons, "Cancel All") && l.hasLabel("Cancelled");
    });
    ASSERT_TRUE(after) << host->transcriptText();
    EXPECT_EQ(std::count(after->labels.begin(), after->labels.end(), "Cancelled"), 2) << after->describe();
    EXPECT_TRUE(after->hasLabel("Paired by invite (local network)")) << after->describe();
    EXPECT_TRUE(after->hasLabel("Pocket")) << after->describe();
    screenshot("settings-invites-cancelled.png");

    // The cancelled ones are gone for good: a phone with one of them is turned away.
    auto late = phone();
    late->writeLine(R"({"op":"redeem","invite":")" + invites[0] + R"(","name":"Late"})");
    EXPECT_TRUE(late->waitFor([](const std::string& l) { return l.find("goodbye") != std::string::npos ||
                                                               l.find("\"ended\"") != std::string::npos; }, 15s))
        << late->transcriptText();
    EXPECT_EQ(late->transcriptText().find("inviteAccepted"), std::string::npos) << late->transcriptText();
    stop(host);
}

// A computer beside the program's: a network daemon in a namespace of its own, linked with the
// program's computer over a veth between the two.
namespace settings_display_test {

struct OtherComputer {
    NetNamespace net{"other"};
    TempDir home;
    ChildProcess daemon;
    std::string folder() const { return home.path() + "/service"; }
};

// The other computer linked with this one: its host driver, and this computer's own daemon.
struct LinkedComputer {
    OtherComputer other;
    ChildProcess ownDaemon;
    std::unique_ptr<LineProcess> host;
};

}  // namespace settings_display_test

// This computer and another ("Bravo", on 10.99.0.2, its host driver left running on the same
// screen), each with its network daemon, linked both ways through their hosts' network services;
// this computer's link is kept in its settings for the program to find.
void SettingsWindows::linkBravo(settings_display_test::LinkedComputer& bravo) const {
    using namespace settings_display_test;
    if (!fs::exists(daemonPath)) GTEST_SKIP() << "quillmered is not built";
    auto& other = bravo.other;
    auto& daemon = bravo.ownDaemon;
    auto& otherHost = bravo.host;
    ASSERT_TRUE(other.net.ok());
    ASSERT_TRUE(connect_namespaces(where, "10.99.0.1/24", other.net, "10.99.0.2/24").ok);
    for (const char* sub : {".config", ".local/share", ".local/state", "runtime"})
        fs::create_directories(fs::path(other.home.path()) / sub);
    const std::string folder = dir.path() + "/service";
    useDaemon(dir.path() + "/home", folder);
    useDaemon(other.home.path(), other.folder());
    daemon = where.spawn({daemonPath, "--dir", folder}, dir.file("daemon.log"));
    other.daemon = other.net.spawn({daemonPath, "--dir", other.folder()}, other.home.file("daemon.log"));
    ASSERT_TRUE(daemonReady(folder)) << daemon.log();
    ASSERT_TRUE(daemonReady(other.folder())) << other.daemon.log();

    const std::string ownKey = daemonStatus(folder, "public_key"), otherKey = daemonStatus(other.folder(), "public_key");
    otherHost = driverIn(other.net, other.home.path(), "Bravo");
    ASSERT_TRUE(otherHost->waitForText("driver: started", 20s)) << otherHost->transcriptText();
    auto ownHost = driver();
    ASSERT_TRUE(ownHost->waitForText("driver: started", 20s)) << ownHost->transcriptText();
    for (auto* host : {otherHost.get(), ownHost.get()}) {
        host->writeLine("advance 2");
        ASSERT_TRUE(host->waitForText("driver: advanced", 10s)) << host->transcriptText();
    }
    ownHost->writeLine("link Bravo " + otherKey + " 10.99.0.2:" + daemonStatus(other.folder(), "listen_port"));
    ASSERT_TRUE(ownHost->waitForText("driver: linked Bravo", 10s)) << ownHost->transcriptText();
    otherHost->writeLine("link Alpha " + ownKey + " 10.99.0.1:" + daemonStatus(folder, "listen_port"));
    ASSERT_TRUE(otherHost->waitForText("driver: linked Alpha", 10s)) << otherHost->transcriptText();
    ownHost->writeLine("quit");
    ownHost->finish(10s);
}

// Viewing a linked computer's screen, then unlinking it: the viewer ends its session (its window
// goes back to the list of computers) and forgets the identity it pinned for that address.
TEST_F(SettingsWindows, UnlinkingAComputerBeingViewedEndsTheSessionAndForgetsItsIdentity) {
    using namespace settings_display_test;
    LinkedComputer bravo;
    linkBravo(bravo);
    if (HasFatalFailure() || IsSkipped()) return;
    auto& [other, daemon, otherHost] = bravo;
    const std::string address = daemonStatus(other.folder(), "overlay_ip");
    const std::string endpoint = address + ":47021";

    std::optional<WindowLayout> devices;
    auto host = launchOnDevices(devices, [](const WindowLayout& l) {
        return l.hasLabel("Bravo") && WindowLayout::find(l.buttons, "View Screen") && WindowLayout::find(l.buttons, "Unlink");
    }, 20);
    ASSERT_TRUE(devices) << host->transcriptText() << daemon.log();
    click(*WindowLayout::find(devices->buttons, "View Screen"));
    auto chooser = windowLayoutWhere(*host, "desktop-viewer", [](const WindowLayout& l) { return l.hasLabel("View a Computer"); }, 20);
    ASSERT_TRUE(chooser) << host->transcriptText();
    onDisplay("xdotool search --name '^Remote Desktop$' windowactivate --sync");
    onDisplay("xdotool type --delay 30 '" + address + "'");
    onDisplay("xdotool key Return");

    // Bravo's person allows it (after the codes are compared, when the viewer is asked to).
    const auto pending = [&] {
        otherHost->writeLine("desktop");
        const auto line = otherHost->waitForText("driver: desktop ");
        return line && line->find("driver: desktop 0 pending") != std::string::npos;
    };
    bool allowed = false;
    for (int i = 0; i < 60 && !allowed; ++i) {
        while (host->readLine(100ms)) {
        }
        if (auto asked = latestWindowLayout(*host, "desktop-viewer"); asked && WindowLayout::find(asked->buttons, "Codes Match"))
            click(*WindowLayout::find(asked->buttons, "Codes Match"));
        if (pending()) {
            otherHost->writeLine("desktop-allow 0 view");
            allowed = otherHost->waitForText("driver: desktop done").has_value();
        } else {
            std::this_thread::sleep_for(400ms);
        }
    }
    ASSERT_TRUE(allowed) << host->transcriptText() << otherHost->transcriptText();
    auto viewing = windowLayoutWhere(*host, "desktop-viewer", [](const WindowLayout& l) {
        return WindowLayout::find(l.buttons, "Request Control") != nullptr;
    }, 40);
    ASSERT_TRUE(viewing) << host->transcriptText() << otherHost->transcriptText();
    const auto pinned = [&] {
        const auto pins = stored("desktopViewerPins");
        const auto* map = pins ? pins->dictionary() : nullptr;
        return map && map->count(endpoint) != 0;
    };
    EXPECT_TRUE(pinned()) << "the viewer pins the identity it met";
    screenshot("viewer-linked-computer.png");

    // Unlinked from the settings window (the viewer moved down off its button): the session ends
    // and the pin is gone.
    onDisplay("xdotool search --name '^Remote Desktop$' windowmove --sync 0 300");
    std::this_thread::sleep_for(500ms);
    auto settingsNow = latestWindowLayout(*host, "main");
    ASSERT_TRUE(settingsNow && WindowLayout::find(settingsNow->buttons, "Unlink")) << host->transcriptText();
    click(*WindowLayout::find(settingsNow->buttons, "Unlink"));
    // Without a target the window is back at its list of computers, where Bravo is no more.
    auto unlinked = windowLayoutWhere(*host, "desktop-viewer", [](const WindowLayout& l) {
        return l.hasLabel("View a Computer");
    }, 30);
    ASSERT_TRUE(unlinked) << host->transcriptText();
    EXPECT_FALSE(WindowLayout::find(unlinked->buttons, "Request Control")) << unlinked->describe();
    EXPECT_FALSE(pinned());
    EXPECT_TRUE(otherHost->waitForText(" ended: ", 15s)) << otherHost->transcriptText();
    screenshot("viewer-unlinked.png");
    stop(host);
    otherHost->writeLine("quit");
    otherHost->finish(10s);
}

// The row of a linked computer tests the tunnel with ping: "Checking…" while it runs, "Mac
// answered." while the other computer's daemon runs, and the advice within 4 s once it is gone.
TEST_F(SettingsWindows, TestConnectionPingsTheLinkedComputerOverTheTunnel) {
    using namespace settings_display_test;
    QM_REQUIRE_PROGRAM("ping");
    LinkedComputer bravo;
    linkBravo(bravo);
    if (HasFatalFailure() || IsSkipped()) return;
    auto& [other, daemon, otherHost] = bravo;

    std::optional<WindowLayout> devices;
    auto host = launchOnDevices(devices, [](const WindowLayout& l) {
        const auto* test = WindowLayout::find(l.buttons, "Test Connection");
        return l.hasLabel("Bravo") && test && test->state == "enabled";
    }, 20);
    ASSERT_TRUE(devices) << host->transcriptText() << daemon.log();

    // Waits for the report that shows `result`, noting whether the button read "Checking…" while
    // disabled on the way.
    const auto testUntil = [&](const std::string& result, bool& sawChecking) -> std::optional<WindowLayout> {
        sawChecking = false;
        for (int attempt = 0; attempt < 3; ++attempt) {
            while (host->readLine(300ms)) {
            }
            const auto* button = WindowLayout::find(devices->buttons, "Test Connection");
            if (!button) return std::nullopt;
            const auto clicked = std::chrono::steady_clock::now();
            click(*button);
            for (int report = 0; report < 20; ++report) {
                auto newest = nextWindowLayout(*host, "main", 10s);
                if (!newest) return std::nullopt;
                const auto* checking = WindowLayout::find(newest->buttons, "Checking\u2026");
                if (checking && checking->state == "disabled") sawChecking = true;
                if (sawChecking && !checking && newest->hasLabel(result)) {
                    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 4s) << result;
                    return newest;
                }
                *devices = *newest;
                if (!sawChecking && report >= 3) break;  // the click was swallowed by a redraw
            }
        }
        return std::nullopt;
    };
    bool sawChecking = false;
    auto answered = testUntil("The computer answered.", sawChecking);
    EXPECT_TRUE(sawChecking) << host->transcriptText();
    ASSERT_TRUE(answered) << host->transcriptText() << daemon.log() << other.daemon.log();
    *devices = *answered;
    screenshot("settings-linked-answered.png");

    other.daemon.stop(5s);
    auto silent = testUntil("No reply. Check that the other computer is awake and its private network is on.", sawChecking);
    EXPECT_TRUE(sawChecking) << host->transcriptText();
    ASSERT_TRUE(silent) << host->transcriptText();
    EXPECT_FALSE(silent->hasLabel("The computer answered.")) << silent->describe();
    screenshot("settings-linked-no-reply.png");
    stop(host);
    otherHost->writeLine("quit");
    otherHost->finish(10s);
    daemon.stop(5s);
}

// The relay's note board where the relay's name can't be looked up (the program's namespace has
// no name server): the Devices tab's row for the account network says so in a sentence, not in
// the resolver's words. The network runs (the program's own daemon), so the account network is
// really tried.
TEST_F(SettingsWindows, TheAccountRowSaysInASentenceWhyTheRelaysBoardCantBeReached) {
    if (!fs::exists(daemonPath)) GTEST_SKIP() << "quillmered is not built";
    const std::string folder = dir.path() + "/service";
    useDaemon(dir.path() + "/home", folder);
    ChildProcess daemon = where.spawn({daemonPath, "--dir", folder}, dir.file("daemon.log"));
    ASSERT_TRUE(daemonReady(folder)) << daemon.log();
    setting("setupComplete", true);
    setting("remoteAccessEnabled", false);
    // The relay's board: no folder named (the launch's "off" undone).
    auto host = launch({"QUILLMERE_NOTE_BOARD="});
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    ASSERT_TRUE(host->said("presence: the note board is the relay's", 5s)) << host->transcriptText();
    const std::string why = "The relay's name can't be looked up. Check that this computer is connected to the internet.";
    ASSERT_TRUE(host->said("account network: Couldn't reach the note board: " + why, 30s)) << host->transcriptText();
    ASSERT_TRUE(openSettings(*host)) << host->transcriptText();
    auto shown = enlargeSettings(*host);
    ASSERT_TRUE(shown) << host->transcriptText();
    click(*WindowLayout::find(shown->tabs, "Devices"));
    const auto devices = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return std::find(l.labels.begin(), l.labels.end(), "Computers on your account") != l.labels.end();
    });
    ASSERT_TRUE(devices) << host->transcriptText();
    const auto row = std::find(devices->labels.begin(), devices->labels.end(), "Computers on your account");
    ASSERT_NE(row + 1, devices->labels.end()) << devices->describe();
    EXPECT_EQ(*(row + 1), "Couldn't reach the note board: " + why) << devices->describe();
    screenshot("devices-account-unreachable.png");
    stop(host);
}

// Devices' "Join My Account": this computer's join code as text and as a QR code that reads back
// as the same code, the same code each time it is shown.
TEST_F(SettingsWindows, JoinMyAccountShowsTheCodeAsTextAndAReadableQrCode) {
    QM_REQUIRE_PROGRAM("zbarimg");
    std::optional<WindowLayout> devices;
    auto host = launchOnDevices(devices, [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Join My Account\u2026"); });
    ASSERT_TRUE(devices) << host->transcriptText();
    const auto* open = WindowLayout::find(devices->buttons, "Join My Account\u2026");
    ASSERT_TRUE(open);
    std::optional<WindowLayout> account;
    for (int attempt = 0; attempt < 3 && !account; ++attempt) {
        click(*open);
        account = windowLayoutWhere(*host, "account", [](const WindowLayout& l) { return !l.buttons.empty(); }, 2);
    }
    ASSERT_TRUE(account) << host->transcriptText();
    EXPECT_TRUE(WindowLayout::find(account->buttons, "Copy Code")) << account->describe();
    EXPECT_TRUE(WindowLayout::find(account->buttons, "Join")) << account->describe();
    std::this_thread::sleep_for(500ms);
    screenshot("join-my-account.png");
    const auto decoded = read_qr_codes(dir.file("join-my-account.png"));
    EXPECT_EQ(decoded.rfind("quillmere-account:1:", 0), 0u) << decoded;
    EXPECT_EQ(decoded.size(), std::string("quillmere-account:1:").size() + 86 + 1) << decoded;
    stop(host);
}

}  // namespace
}  // namespace qm::test
