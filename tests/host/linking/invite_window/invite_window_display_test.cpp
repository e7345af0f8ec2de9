// The "Invite a Phone" window through the program on an Xvfb screen with openbox, in a network
// namespace of its own with a fresh HOME and a stand-in polkit authority on a bus of the test's
// own: the form and its texts, an administrator key enrolled after the owner check, an invite
// whose QR code in a screenshot reads back as the text the clipboard gets (with its concealed
// markers), and a cancel that takes the invite out of the clipboard too.
#include "platform/settings/settings_store.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace invite_window_display_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

class InviteWindowOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        if (!find_program("Xvfb") || !find_program("openbox")) GTEST_SKIP() << "Xvfb or openbox is not installed";
        for (const char* tool : {"xdotool", "import", "zbarimg", "xclip", "dbus-daemon"})
            if (!find_program(tool)) GTEST_SKIP() << tool << " is not installed";
        if (shell("/usr/bin/python3 -c 'import dbus, gi'").exit_status != 0)
            GTEST_SKIP() << "/usr/bin/python3 with python3-dbus and python3-gi is needed for the polkit stand-in";
        for (const char* sub : {".config", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(dir.path()) / "home" / sub);
        ::chmod((dir.path() + "/home/runtime").c_str(), 0700);
        // The system bus stand-in with an authority that says yes.
        // A socket path (not an abstract one), so that the program in its namespace reaches it.
        bus = ChildProcess({"dbus-daemon", "--session", "--nofork", "--print-address",
                            "--address=unix:path=" + dir.file("system_bus_socket")},
                           dir.file("bus"));
        for (int i = 0; i < 100 && busAddress.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            const auto out = slurp(dir.file("bus"));
            if (const auto end = out.find('\n'); end != std::string::npos) busAddress = out.substr(0, end);
        }
        ASSERT_FALSE(busAddress.empty());
        authority = ChildProcess({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "/usr/bin/python3", qm::test::sourcePath(QM_FAKE_AUTHORITY),
                                  "yes", dir.file("authority-log")},
                                 dir.file("authority"));
        for (int i = 0; i < 100 && slurp(dir.file("authority")).find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(slurp(dir.file("authority")).find("ready"), std::string::npos) << slurp(dir.file("authority"));
        // An address on a local network for the invite to offer (an interface named as a wired one).
        const auto added = where.shell("ip link add eth7 type veth peer name qminv3 && ip addr add 192.168.79.1/24 dev "
                                       "eth7 && ip link set qminv3 up && ip link set eth7 up");
        ASSERT_EQ(added.exit_status, 0) << added.output;
    }

    // The screen, with the X server's options after the usual ones.
    void startScreen(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv{"Xvfb", "-screen", "0", "1280x1000x24", "-nolisten", "tcp", "-noreset"};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto number = startXServer(argv, dir.file("xvfb.log"), xvfb);
        if (!number) GTEST_SKIP() << "Xvfb did not start";
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Opens the window from the popover's "Invite a Phone…" and returns its first report.
    std::optional<WindowLayout> openInviteWindow(LineProcess& host) const {
        if (!host.waitForText("layout button", std::chrono::seconds(30))) return std::nullopt;
        std::optional<WindowLayout::Control> row;
        for (int i = 0; i < 50 && !row; ++i) {
            row = popoverButton(host, "Invite a Phone\u2026");
            if (!row) host.readLine(std::chrono::milliseconds(200));
        }
        if (!row) return std::nullopt;
        click(*row);
        return windowLayoutWhere(host, "invite", [](const WindowLayout& l) { return l.hasLabel("Invite a Phone"); });
    }

    void setting(const std::string& key, const settings::Value& value) const {
        settings::SettingsStore store(fs::path(dir.path()) / "home/.config/quillmere/defaults.json",
                                      settings::SettingsStore::Sharing::lockedFile);
        store.set(key, value);
    }
    std::unique_ptr<LineProcess> launch() const {
        setting("stunServers", settings::Value::Array{});
        setting("networkServiceBackend", std::string("memory"));
        setting("setupComplete", true);
        const std::string home = dir.path() + "/home";
        return std::make_unique<LineProcess>(where.wrap(
            {"env", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_STATE_HOME=" + home + "/.local/state", "XDG_RUNTIME_DIR=" + home + "/runtime", "DISPLAY=" + display,
             "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "QT_QPA_PLATFORM=xcb", "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off", hostPath}));
    }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    // Makes an invite from the open form and copies it; the copied text (empty when that failed),
    // with `picture` taken of the invite on show when named.
    std::string madeAndCopiedInvite(LineProcess& host, const WindowLayout& form, const std::string& picture = {}) const {
        click(*WindowLayout::find(form.buttons, "Make Invite"));
        const auto shown = windowLayoutWhere(host, "invite", [](const WindowLayout& l) {
            return l.hasLabel("Scan with Quillmere on your phone") && !l.hasLabel("Hiding this window from phones\u2026");
        });
        if (!shown) return {};
        if (!picture.empty()) screenshot(picture);
        click(*WindowLayout::find(shown->buttons, "Copy Invite"));
        if (!windowLayoutWhere(host, "invite", [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Copied"); }))
            return {};
        const auto text = trimmed(onDisplay("xclip -selection clipboard -o").output);
        return text.rfind("QMINVITE1.", 0) == 0 ? text : std::string();
    }
    void click(int x, int y) const {
        onDisplay("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    void click(const WindowLayout::Control& control) const { click(control.x, control.y); }
    std::string screenshot(const std::string& name) const {
        return keepScreenshot(display, dir.file(name), "invite-" + name);
    }

    TempDir dir;
    ChildProcess xvfb, wm, bus, authority;
    std::string display, busAddress;
    NetNamespace where{"invitewin"};
};

TEST_F(InviteWindowOnScreen, EnrolsAnAdministratorThenMakesCopiesAndCancelsAnInvite) {
    startScreen();
    if (IsSkipped()) return;
    auto host = launch();
    // The form: full access that never ends, this computer only, an own device on a fresh one.
    auto form = openInviteWindow(*host);
    ASSERT_TRUE(form) << host->transcriptText();
    EXPECT_TRUE(form->hasLabel("Unused codes expire automatically after 5 minutes.")) << form->describe();
    for (const auto& [title, state] : std::vector<std::pair<std::string, std::string>>{
             {"See the screen", "on"}, {"Control the mouse and keyboard", "on"}, {"Share the clipboard", "on"}, {"Send and receive files", "on"},
             {"Hear the sound", "on"}, {"Open a console", "off"}, {"Use the private network", "off"},
             {"This is one of my own devices", "on"}}) {
        const auto* check = WindowLayout::find(form->checks, title);
        ASSERT_TRUE(check) << title << "\n" << form->describe();
        EXPECT_EQ(check->state, state) << title;
    }
    EXPECT_FALSE(WindowLayout::find(form->checks, "Can invite others")) << "no linked computer to reach";
    EXPECT_FALSE(form->hasLabel("An administrator can make invites for this computer over SSH."));
    screenshot("form.png");

    // An administrator key pasted into the field beside "Allow SSH Invites", after the owner check.
    const auto* allow = WindowLayout::find(form->buttons, "Allow SSH Invites");
    ASSERT_TRUE(allow) << form->describe();
    const std::string key = "ZXhhbXBsZS1hZG1pbmlzdHJhdG9yLWtleS0zMmJ5dGU=";  // 32 bytes
    click(allow->x - 160, allow->y);
    onDisplay("xdotool type --delay 5 '" + key + "'");
    click(*allow);
    form = windowLayoutWhere(*host, "invite", [](const WindowLayout& l) {
        return l.hasLabel("An administrator can make invites for this computer over SSH.");
    });
    ASSERT_TRUE(form) << host->transcriptText();
    EXPECT_TRUE(form->hasLabel("SSH invites are on: the administrator with this key can make invites for this computer."))
        << form->describe();
    EXPECT_NE(slurp(dir.file("authority-log")).find("app.quillmere.host.auth-self"), std::string::npos);
    const auto* off = WindowLayout::find(form->buttons, "Turn Off SSH Invites");
    ASSERT_TRUE(off) << form->describe();
    click(*off);
    form = windowLayoutWhere(*host, "invite", [](const WindowLayout& l) { return l.hasLabel("SSH invites are off."); });
    ASSERT_TRUE(form) << host->transcriptText();
    EXPECT_FALSE(form->hasLabel("An administrator can make invites for this computer over SSH.")) << form->describe();

    // The invite: its QR code shows once the window is kept out of captures.
    const auto* make = WindowLayout::find(form->buttons, "Make Invite");
    ASSERT_TRUE(make) << form->describe();
    EXPECT_EQ(make->state, "enabled");
    click(*make);
    auto shown = windowLayoutWhere(*host, "invite", [](const WindowLayout& l) {
        return l.hasLabel("Scan with Quillmere on your phone") && !l.hasLabel("Hiding this window from phones\u2026");
    });
    ASSERT_TRUE(shown) << host->transcriptText();
    EXPECT_TRUE(shown->hasLabel("Allows: Screen, Sound, Mouse and keyboard, Clipboard, Files Not allowed: Private network, Console"))
        << shown->describe();
    EXPECT_TRUE(shown->hasLabel("Can reach: this computer only")) << shown->describe();
    EXPECT_TRUE(shown->hasLabel("Works once, for 5m more.") || shown->hasLabel("Works once, for 4m 59s more."))
        << shown->describe();
    for (const char* title : {"Copy Invite", "New Code", "Cancel Invite"})
        EXPECT_TRUE(WindowLayout::find(shown->buttons, title)) << title << "\n" << shown->describe();
    const auto qr = trimmed(read_qr_codes(screenshot("invite.png")));
    EXPECT_EQ(qr.rfind("QMINVITE1.", 0), 0u) << qr;

    click(*WindowLayout::find(shown->buttons, "Copy Invite"));
    auto copied = windowLayoutWhere(*host, "invite", [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Copied"); });
    ASSERT_TRUE(copied) << host->transcriptText();
    const auto targets = onDisplay("xclip -selection clipboard -o -t TARGETS").output;
    EXPECT_NE(targets.find("org.nspasteboard.ConcealedType"), std::string::npos) << targets;
    EXPECT_NE(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
    EXPECT_EQ(trimmed(onDisplay("xclip -selection clipboard -o").output), qr) << "the code and the copy are one invite";
    // "Copied" goes back to "Copy Invite" after its two seconds.
    EXPECT_TRUE(windowLayoutWhere(*host, "invite", [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Copy Invite"); }))
        << host->transcriptText();

    form = clickUntil(*host, "invite", "Cancel Invite", [&](const WindowLayout::Control& c) { click(c); },
                      [](const WindowLayout& l) { return WindowLayout::find(l.buttons, "Make Invite"); });
    ASSERT_TRUE(form) << host->transcriptText();
    EXPECT_FALSE(form->hasLabel("Scan with Quillmere on your phone"));
    std::string left;
    for (int i = 0; i < 20; ++i) {
        left = onDisplay("xclip -selection clipboard -o 2>/dev/null").output;
        if (left.find("QMINVITE1.") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left.find("QMINVITE1."), std::string::npos) << "the cancelled invite left the clipboard";
    screenshot("cancelled.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// A phone redeems the invite on show: the window closes by itself, and the copied invite, no
// longer outstanding, leaves the clipboard.
TEST_F(InviteWindowOnScreen, ARedeemedInviteClosesTheWindowAndLeavesTheClipboard) {
    startScreen();
    if (IsSkipped()) return;
    auto host = launch();
    auto form = openInviteWindow(*host);
    ASSERT_TRUE(form) << host->transcriptText();
    const auto text = madeAndCopiedInvite(*host, *form);
    ASSERT_FALSE(text.empty()) << host->transcriptText();

    TempDir seeds;
    Phone phone(where);
    phone.command({{"op", "redeem"}, {"invite", text}, {"name", "Pocket"}, {"seed", makeSeed(seeds, "pocket", 7)}});
    const auto first = phone.await("received");
    ASSERT_TRUE(first) << phone.transcript() << host->transcriptText();
    EXPECT_EQ(first->value("kind", ""), "inviteAccepted") << phone.transcript();
    const auto windowShown = [&] {
        return onDisplay("xdotool search --onlyvisible --name '^Invite a Phone$'").output.find_first_of("0123456789") !=
               std::string::npos;
    };
    for (int i = 0; i < 50 && windowShown(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(windowShown()) << "the window closes once its invite is redeemed";
    std::string left;
    for (int i = 0; i < 30; ++i) {
        left = onDisplay("xclip -selection clipboard -o 2>/dev/null").output;
        if (left.find("QMINVITE1.") == std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left.find("QMINVITE1."), std::string::npos) << "the redeemed invite left the clipboard";
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// A computer whose only network is the private one: loopback and an interface holding an
// overlay address, no local network and no default route. With away from home off the window
// says what is missing; with it on, the invite offers the private network's address and a phone
// on that network pairs through it.
TEST_F(InviteWindowOnScreen, OnlyThePrivateNetworkIsEnoughOrTheWindowSaysWhatIsMissing) {
    startScreen();
    if (IsSkipped()) return;
    const auto changed = where.shell("ip link del eth7 && ip tuntap add qm0 mode tun && ip addr add 10.77.12.34/16 dev qm0 "
                                     "&& ip link set qm0 up");
    ASSERT_EQ(changed.exit_status, 0) << changed.output;
    ASSERT_EQ(where.shell("ip route show default").output, "");

    setting("remoteAccessEnabled", false);
    auto host = launch();
    auto form = openInviteWindow(*host);
    ASSERT_TRUE(form) << host->transcriptText();
    click(*WindowLayout::find(form->buttons, "Make Invite"));
    const std::string missing =
        "Couldn\u2019t make an invite: this computer has no address on a local network, and with \u201cReach "
        "this computer away from home\u201d off a phone can\u2019t reach it any other way, the private network "
        "included. Connect to a network, or turn that on in Settings \u203a Remote Access.";
    form = windowLayoutWhere(*host, "invite", [&](const WindowLayout& l) {
        return std::any_of(l.labels.begin(), l.labels.end(), [&](const std::string& label) {
            return label.size() >= missing.size() && label.compare(label.size() - missing.size(), missing.size(), missing) == 0;
        });
    });
    ASSERT_TRUE(form) << host->transcriptText();
    screenshot("private-network-only-away-off.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);

    setting("remoteAccessEnabled", true);
    host = launch();
    form = openInviteWindow(*host);
    ASSERT_TRUE(form) << host->transcriptText();
    const auto text = madeAndCopiedInvite(*host, *form, "private-network-only.png");
    ASSERT_FALSE(text.empty()) << host->transcriptText();
    EXPECT_NE(host->transcriptText().find("made from the menu; 1 address(es)"), std::string::npos) << host->transcriptText();

    TempDir seeds;
    Phone phone(where);
    phone.command({{"op", "redeem"}, {"invite", text}, {"name", "Pocket"}, {"seed", makeSeed(seeds, "pocket", 9)}});
    const auto offered = phone.await("invite");
    ASSERT_TRUE(offered) << phone.transcript();
    EXPECT_EQ(offered->value("addresses", nlohmann::json()), nlohmann::json::array({"10.77.12.34:47020"})) << phone.transcript();
    const auto answer = phone.await("received");
    ASSERT_TRUE(answer) << phone.transcript() << host->transcriptText();
    EXPECT_EQ(answer->value("kind", ""), "inviteAccepted") << phone.transcript();
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

// The owner check with an authentication agent that asks for a password: its prompt comes up
// in front of the invite window and is still open when the answer comes; the invite window comes
// back in front by itself, so the person goes on where they were.
TEST_F(InviteWindowOnScreen, TheWindowComesBackInFrontAfterThePasswordPrompt) {
    startScreen();
    if (IsSkipped()) return;
    for (const char* program : {"zenity", "xdotool"}) QM_REQUIRE_PROGRAM(program);
    authority.stop();
    authority = ChildProcess({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress, "DISPLAY=" + display, "/usr/bin/python3",
                              qm::test::sourcePath(QM_FAKE_AUTHORITY), "yes", dir.file("prompted-log"), "--prompt", "2"},
                             dir.file("prompting"));
    for (int i = 0; i < 100 && slurp(dir.file("prompting")).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(slurp(dir.file("prompting")).find("ready"), std::string::npos) << slurp(dir.file("prompting"));
    auto host = launch();
    auto form = openInviteWindow(*host);
    ASSERT_TRUE(form) << host->transcriptText();
    const auto activeName = [&] { return trimmed(onDisplay("xdotool getactivewindow getwindowname 2>/dev/null").output); };
    for (int i = 0; i < 50 && activeName() != "Invite a Phone"; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(activeName(), "Invite a Phone");

    const auto* allow = WindowLayout::find(form->buttons, "Allow SSH Invites");
    ASSERT_TRUE(allow) << form->describe();
    click(allow->x - 160, allow->y);
    onDisplay("xdotool type --delay 5 'ZXhhbXBsZS1hZG1pbmlzdHJhdG9yLWtleS0zMmJ5dGU='");
    click(*allow);
    // The agent's prompt takes the focus while it asks.
    bool prompted = false;
    for (int i = 0; i < 50 && !prompted; ++i) {
        std::this_thread::sleep_for(100ms);
        prompted = activeName() == "Authenticate";
    }
    ASSERT_TRUE(prompted) << "the prompt never came to the front: " << activeName();
    screenshot("prompt.png");
    // The answer comes with the prompt still open: the window is in front again.
    ASSERT_TRUE(windowLayoutWhere(*host, "invite", [](const WindowLayout& l) {
        return l.hasLabel("SSH invites are on: the administrator with this key can make invites for this computer.");
    })) << host->transcriptText();
    // Raised by the window manager a moment later; the prompt stays 5 s after the answer.
    std::string active;
    for (int i = 0; i < 40 && active != "Invite a Phone"; ++i) {
        std::this_thread::sleep_for(100ms);
        active = activeName();
    }
    EXPECT_EQ(active, "Invite a Phone");
    EXPECT_NE(onDisplay("xdotool search --onlyvisible --name '^Authenticate$'").output.find_first_of("0123456789"),
              std::string::npos)
        << "the prompt had gone already: the window's return would prove nothing";
    screenshot("after-prompt.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

}  // namespace invite_window_display_test
}  // namespace qm::test
