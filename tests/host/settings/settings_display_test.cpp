// The setup and settings windows as a person sees them: the program on an Xvfb screen with
// openbox, in a network namespace of its own with a fresh HOME, its windows read through the
// layout it reports and clicked with xdotool, and a screenshot of each kept in the test folder.
#include "platform/settings/settings_store.h"
#include "tests/host/server/line_process.h"
#include "tests/host/server/window_layout.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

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

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the built program from the outside, as a separate process on a private X display. A test
// writes settings into defaults.json under a temporary home, launches the program, then alternates
// between waiting for a window layout that meets a condition and clicking a control found in it.
// SetUp has to fill the display name and the program path before launch can build its command
// line. The home outlives a stop, so a second launch sees what the first one stored. A layout
// describes one moment, so the tests read it again after a click has changed the window.
const std::string hostPath = std::string(QM_BINARY_DIR) + "/host/app/quillmere-host";

// GoogleTest builds a new fixture object for each test, so folder, display, namespace and stored
// settings are not carried from one test to the next.
class SettingsWindows : public ::testing::Test {
protected:
    // A missing tool skips the test instead of failing it: GTEST_SKIP returns from SetUp, and
    // GoogleTest then does not run the test body. The order matters, because the server's number
    // makes the display name that the window manager and the program both need.
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        if (!find_program("Xvfb") || !find_program("openbox")) GTEST_SKIP() << "Xvfb or openbox is not installed";
        if (!find_program("xdotool") || !find_program("import")) GTEST_SKIP() << "xdotool or ImageMagick is not installed";
        const auto number = startXServer({"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        // These folders back the XDG paths that launch passes on. The runtime folder is then
        // narrowed to 0700, since the XDG rules want it open to its owner alone.
        for (const char* sub : {".config", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        // Run from a folder anyone may write to, as a build folder or a download is: not the
        // system's place.
        const auto programs = fs::path(dir.path()) / "programs";
        fs::create_directories(programs);
        ::chmod(programs.c_str(), 0777);
        program = (programs / "quillmere-host").string();
        // Without an error_code argument copy_file throws, so a program that was not built ends
        // SetUp here. The copy's path, not the build's, is what the setup test later expects as
        // the source to install.
        fs::copy_file(hostPath, program);
        // Nothing reports that the window manager has taken over the display, so this is a plain
        // pause before the first window can open.
        std::this_thread::sleep_for(300ms);
    }

    std::string configFolder() const { return dir.path() + "/home/.config"; }
    // Opens the store for a single write and lets it go again. The path is the one the program
    // reaches through XDG_CONFIG_HOME, so a value set before launch is there when the program
    // starts.
    void setting(const std::string& key, const settings::Value& value) const {
        settings::SettingsStore store(fs::path(configFolder()) / "quillmere" / "defaults.json", settings::SettingsStore::Sharing::lockedFile);
        store.set(key, value);
    }
    // Reads the file anew on each call. An empty result means the key was not stored, which is
    // different from a stored false.
    std::optional<settings::Value> stored(const std::string& key) const {
        settings::SettingsStore store(fs::path(configFolder()) / "quillmere" / "defaults.json", settings::SettingsStore::Sharing::lockedFile);
        return store.value(key);
    }
    // Writes its two settings before the process starts, and does so on each launch. The other
    // settings are left as the test or an earlier run stored them.
    std::unique_ptr<LineProcess> launch() const {
        setting("stunServers", settings::Value::Array{});
        setting("networkServiceBackend", std::string("memory"));
        const std::string home = dir.path() + "/home";
        // Putting env in front gives the variables to the child alone and leaves the test's own
        // environment as it was. The xcb platform makes Qt use X11, and so this DISPLAY, even when
        // the tests are run from a Wayland session.
        return std::make_unique<LineProcess>(where.wrap(
            {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + configFolder(), "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
             "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", program}));
    }
    // Asks the program to end, waits up to ten seconds and clears the caller's pointer, so the
    // same variable can take the next launch. Tests call this before they read the store, so that
    // the program's own writes come first.
    void stop(std::unique_ptr<LineProcess>& host) const {
        ::kill(host->pid(), SIGTERM);
        host->finish(10s);
        host.reset();
    }
    // The command goes through a shell with the display set in front of it, so callers quote their
    // own arguments.
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    // Uses the control's x and y as screen coordinates. The pauses let the window notice the
    // pointer before the press, and the press before the release. It does not wait for an effect:
    // the caller has to wait for a layout, a text or a window.
    void click(const WindowLayout::Control& control) const {
        onDisplay("xdotool mousemove " + std::to_string(control.x) + " " + std::to_string(control.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    // xdotool prints the number of each matching window, so a digit in the output means that one
    // was found. The title is placed inside an anchored regular expression: "Quillmere Host" does
    // not match a longer title, and special characters in a title would act as a pattern.
    bool windowShown(const std::string& title) const {
        return onDisplay("xdotool search --onlyvisible --name '^" + title + "$'").output.find_first_of("0123456789") !=
               std::string::npos;
    }
    // A screenshot kept beside the test's logs (and printed, so a person can open it).
    void screenshot(const std::string& name) const {
        const std::string file = dir.file(name);
        onDisplay("import -window root " + file);
        const std::string kept = "/tmp/qm-settings-" + name;
        // Passing an error_code keeps copy_file from throwing, so a screenshot that could not be
        // taken does not end the test. The name under /tmp is fixed, so a later run replaces the
        // picture.
        std::error_code ignored;
        fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ignored);
        std::printf("screenshot: %s\n", kept.c_str());
    }

    // Declared first and therefore destroyed last, after the processes below that write their logs
    // into it.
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
        // The inner block closes the file before anything runs it: the script is then complete on
        // disk, and the system does not refuse it as a file still open for writing.
        std::ofstream script(folder / "pkexec");
        // Status 126 is what pkexec returns when the person dismisses its dialog. The line on
        // stderr is the text expected later inside the window's message.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (folder / "arguments").string()
               << "'; done\necho 'Request dismissed' >&2\nexit 126\n";
    }
    ::chmod((folder / "pkexec").c_str(), 0755);
    // Both paths are stored before launch and point into the temporary folder, so the click on the
    // button reaches neither the real pkexec nor a real applications folder.
    setting("pkexecPath", (folder / "pkexec").string());
    setting("applicationsFolder", (folder / "opt").string());
    // Taken before launch, so the ten-second bound covers the start of the process as well as the
    // first layout.
    const auto started = std::chrono::steady_clock::now();
    auto host = launch();
    auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    ASSERT_TRUE(setup) << host->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The layout is the program's own report, while this asks the X server. Together they show
    // that the window is really on the screen.
    EXPECT_TRUE(windowShown("Quillmere Setup"));
    EXPECT_TRUE(setup->hasLabel("A few quick steps so your iPhone and iPad can use this Mac.")) << setup->describe();
    for (const char* title : {"Move to Applications", "Screen Recording", "Accessibility",
                              "Reach this Mac from other networks", "Pair your iPhone or iPad"})
        EXPECT_TRUE(setup->hasLabel(title)) << title << "\n" << setup->describe();
    // The next lines use front(), which is undefined on an empty list, so the test has to stop
    // here if there are no buttons.
    ASSERT_FALSE(setup->buttons.empty());
    EXPECT_EQ(setup->buttons.front().text, "Move to Applications") << setup->describe();
    screenshot("setup.png");

    click(setup->buttons.front());
    const std::string refused = "Couldn't copy to Applications: Request dismissed. Drag Quillmere Host there in Finder instead.";
    setup = windowLayoutWhere(*host, "setup", [&](const WindowLayout& l) { return l.hasLabel(refused); });
    ASSERT_TRUE(setup) << host->transcriptText();
    // The script writes its arguments before it prints the refusal, so once the refusal shows in
    // the window this file is complete.
    std::ifstream recorded(folder / "arguments");
    const std::string arguments((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
    // One argument stands on each line, so the comparison also catches a path that was split or an
    // extra option. With -D, install creates the missing parent folders, which is why the test
    // does not create opt.
    EXPECT_EQ(arguments, "/usr/bin/install\n-D\n-m\n0755\n--\n" + program + "\n" + (folder / "opt").string() +
                             "/bin/quillmere-host\n");
    screenshot("setup-refused.png");

    const auto* later = WindowLayout::find(setup->buttons, "Finish Later");
    ASSERT_TRUE(later) << setup->describe();
    click(*later);
    // Closing takes a moment, so this polls up to 25 times with 200 ms between, about five
    // seconds, and stops as soon as the window is gone.
    for (int i = 0; i < 25 && windowShown("Quillmere Setup"); ++i) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(windowShown("Quillmere Setup"));
    stop(host);
    // This tests whether the key is present, not its value: a stored false would fail here too.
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
    // The commands are joined with &&, so one status covers them all. Both ends of the veth pair
    // are brought up, because one end has no carrier while its peer is down.
    ASSERT_EQ(added.exit_status, 0) << added.output;
    auto host = launch();
    auto setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return l.hasLabel("Welcome to Quillmere"); });
    ASSERT_TRUE(setup) << host->transcriptText();
    const auto* show = WindowLayout::find(setup->buttons, "Show Pairing Code");
    ASSERT_TRUE(show) << setup->describe();
    click(*show);
    // Waits for the code's label and for the hiding notice to be gone. A layout that still has the
    // notice is passed over, so that the screenshot is taken after that step.
    setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) {
        return l.hasLabel("Scan with Quillmere on your phone") && !l.hasLabel("Hiding this window from phones\u2026");
    });
    ASSERT_TRUE(setup) << host->transcriptText();
    EXPECT_TRUE(setup->hasLabel("Works once, for 5 min more.")) << setup->describe();
    // The count of 1 matches the single address given to eth7 above.
    EXPECT_NE(host->transcriptText().find(" made from the setup; 1 address(es)"), std::string::npos) << host->transcriptText();
    screenshot("setup-pairing-code.png");
    // Decoding the screenshot shows that the code can be scanned as drawn on the screen. With
    // --raw zbarimg prints the content without the code type, and the check looks for the invite's
    // prefix alone.
    const auto read = shell("zbarimg --raw -q " + dir.file("setup-pairing-code.png"));
    EXPECT_NE(read.output.find("QMINVITE1."), std::string::npos) << read.output;

    const auto* cancel = WindowLayout::find(setup->buttons, "Cancel Invite");
    ASSERT_TRUE(cancel) << setup->describe();
    click(*cancel);
    setup = windowLayoutWhere(*host, "setup", [](const WindowLayout& l) { return !l.hasLabel("Scan with Quillmere on your phone"); });
    EXPECT_TRUE(setup) << host->transcriptText();
    stop(host);
}

TEST_F(SettingsWindows, TabsFromThePopover) {
    setting("setupComplete", true);
    // This is why the Remote Access tab further down is expected to say that phones on this
    // network alone can connect.
    setting("remoteAccessEnabled", false);
    auto host = launch();
    ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
    // The popover stands in for the tray here: its "Settings…" row opens the window.
    ASSERT_TRUE(host->waitForText("layout button", 10s));
    std::string settingsRow;
    // Up to 40 lines are read, each with a wait of at most two seconds, until the Settings row
    // turns up. If it does not, the transcript is searched below.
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
    const auto popoverButton = [&](const std::string& text) -> std::optional<WindowLayout::Control> {
        // The transcript keeps earlier layouts too, so the loop runs to the end and the last match
        // wins: that is the newest position of the button.
        std::optional<WindowLayout::Control> found;
        std::istringstream all(host->transcriptText());
        for (std::string line; std::getline(all, line);) {
            if (line.rfind("layout button", 0) != 0 || line.find(text) == std::string::npos) continue;
            // "layout button" and the space after it are 14 characters, so the stream begins at
            // the coordinates. From "layout button 120 340" it reads x as 120 and y as 340.
            std::istringstream at(line.substr(14));
            WindowLayout::Control c;
            at >> c.x >> c.y;
            found = c;
        }
        return found;
    };
    const auto devicesRow = popoverButton("My Devices");
    ASSERT_TRUE(devicesRow) << host->transcriptText();
    click(*devicesRow);
    ASSERT_TRUE(host->waitForText("layout label This Mac", 5s)) << host->transcriptText();
    EXPECT_TRUE(host->waitForText("layout button", 2s));
    screenshot("my-devices.png");
    const auto back = popoverButton("Back");
    ASSERT_TRUE(back);
    click(*back);
    ASSERT_TRUE(host->waitForText("Settings\u2026", 5s));
    settingsRow = popoverButton("Settings\u2026") ? "found" : "";
    ASSERT_FALSE(settingsRow.empty());
    // Looked up again because the popover has changed pages since the first search. The transcript
    // does not lose lines, so the match checked just above is still there.
    const auto settingsButton = *popoverButton("Settings\u2026");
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
    EXPECT_TRUE(general->hasLabel("Screen Recording"));
    screenshot("settings-general.png");

    // The login switch writes the autostart entry, and the next report reads it back.
    const auto* login = WindowLayout::find(general->checks, "Open Quillmere Host when I log in");
    ASSERT_TRUE(login) << general->describe();
    EXPECT_EQ(login->state, "off");
    click(*login);
    // Desktop sessions start the entries they find in the autostart folder under XDG_CONFIG_HOME,
    // which here lies in the temporary home.
    const auto entry = fs::path(configFolder()) / "autostart" / "quillmere-host.desktop";
    // The pointer is checked before its state, because a layout without this switch gives null.
    general = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        const auto* c = WindowLayout::find(l.checks, "Open Quillmere Host when I log in");
        return c && c->state == "on";
    });
    ASSERT_TRUE(general) << host->transcriptText();
    EXPECT_TRUE(fs::exists(entry));
    // The validator is an extra: without it this one check is left out and the test goes on.
    if (find_program("desktop-file-validate"))
        EXPECT_EQ(shell("desktop-file-validate '" + entry.string() + "'").exit_status, 0);

    click(*WindowLayout::find(general->tabs, "Remote Access"));
    auto remote = windowLayoutWhere(*host, "main", [](const WindowLayout& l) {
        return WindowLayout::find(l.checks, "Reach this Mac away from home") != nullptr;
    });
    ASSERT_TRUE(remote) << host->transcriptText();
    EXPECT_TRUE(remote->hasLabel("Only phones on this network can connect.")) << remote->describe();
    EXPECT_FALSE(WindowLayout::find(remote->checks, "Keep this Mac awake")) << "only the first toggle while away is off";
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
    // Devices was the last tab clicked, and the program has been stopped, so the file holds its
    // final choice.
    EXPECT_EQ(stored("settingsTab"), settings::Value(std::string("devices"))) << "the chosen tab is kept";
}

}  // namespace
}  // namespace qm::test
