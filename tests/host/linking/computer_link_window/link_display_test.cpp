// Two computers linked as people link them: each program in a namespace of its own (a veth pair
// named as wired interfaces, one /24), with its own HOME, Xvfb screen and openbox, a stand-in
// daemon's status file kept fresh by the test, its "Add Computer" window read through the layout
// it reports, clicked with xdotool, fed through the clipboard with xclip, and screenshots kept.
#include "host/wording/linux_words.h"
#include "host/network/network_service/memberships.h"
#include "kit/wire/mesh_types.h"
#include "kit/mesh/service_knocks.h"
#include "kit/pairing/computer_invite.h"
#include "platform/settings/settings_store.h"
#include "tests/host/server/sessions/window_layout.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace link_display_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string hostPath = qm::test::buildPath("host/shell/app/quillmere-host");
const std::string daemonPath = qm::test::buildPath("daemon/bin/quillmered");
const std::string addText = "Add Computer\u2026";
const WindowLayout::Control* button(const WindowLayout& layout, const std::string& text) {
    return WindowLayout::find(layout.buttons, text);
}

// The entry of a peers file whose `field` is `value`.
std::optional<nlohmann::json> peerEntry(const std::string& file, const std::string& field, const std::string& value) {
    const auto parsed = nlohmann::json::parse(file, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("peers")) return std::nullopt;
    for (const auto& entry : parsed["peers"])
        if (entry.value(field, "") == value) return entry;
    return std::nullopt;
}

// The computer invites zbarimg finds in a picture.
std::vector<std::string> readCodes(const std::string& picture) {
    std::vector<std::string> codes;
    std::istringstream lines(read_qr_codes(picture));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("quillmere-computer:", 0) == 0) codes.push_back(line);
    return codes;
}
const std::string pasteFirst = "\u26A0 Copy a Quillmere computer invite or its QR image first.";

// One computer: its namespace, screen, HOME, the stand-in daemon's status and the program.
struct Side {
    std::string tag;
    coding::Bytes key;
    NetNamespace ns;
    TempDir dir;
    ChildProcess xvfb, wm;
    std::string display;
    std::unique_ptr<LineProcess> program;
    std::atomic<bool> fresh{true};

    Side(std::string t, std::uint8_t fill) : tag(std::move(t)), key(32, fill), ns("link" + tag) {}

    std::string home() const { return dir.path() + "/home"; }
    std::string service() const { return dir.path() + "/service"; }
    std::string statusFile() const { return service() + "/status.json"; }
    std::string settingsFile() const { return home() + "/.config/quillmere/defaults.json"; }

    bool startScreen() {
        const auto number = startXServer({"Xvfb", "-screen", "0", "1024x800x24", "-nolisten", "tcp", "-noreset"},
                                         dir.file("xvfb.log"), xvfb);
        if (!number) return false;
        display = ":" + std::to_string(*number);
        wm = ChildProcess({"env", "DISPLAY=" + display, "openbox"}, dir.file("openbox.log"));
        return true;
    }
    void writeStatus() const {
        std::ofstream out(statusFile());
        out << R"({"host_build":"","public_key":")" << mesh::hexKey(key) << R"(","listen_port":47200,"overlay_ip":")"
            << mesh::MeshConfig::overlayAddress(key) << R"(","overlay_ip6":")" << mesh::MeshConfig::overlayAddress6(key)
            << R"(","interface":"qm0","lighthouse":false,"candidates":[],"service_used":false,"peers":[]})";
        out.close();
        ::chmod(statusFile().c_str(), 0644);
    }
    // The daemon's status as it stood `age` ago.
    void ageStatus(std::chrono::seconds age) const {
        const auto when = std::chrono::system_clock::now() - age;
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = since / 1000000000;
        times[0].tv_nsec = times[1].tv_nsec = since % 1000000000;
        ::utimensat(AT_FDCWD, statusFile().c_str(), times, 0);
    }
    void launch() {
        for (const char* sub : {".config/quillmere", ".local/share", ".local/state", "runtime"})
            fs::create_directories(fs::path(home()) / sub);
        fs::create_directories(service());
        ::chmod((home() + "/runtime").c_str(), 0700);
        writeStatus();
        {
            settings::SettingsStore store(settingsFile(), settings::SettingsStore::Sharing::lockedFile);
            store.set("setupComplete", true);
            store.set("remoteAccessEnabled", false);
            store.set("stunServers", settings::Value::Array{});
            store.set("networkServiceBackend", std::string("external"));
            store.set("networkServiceFolder", service());
            store.set("networkDaemonLog", dir.file("quillmered.log"));
            store.set("hostDiscoveryNickname", std::string("Mac " + tag));
            store.set("settingsTab", std::string("devices"));
        }
        program = std::make_unique<LineProcess>(ns.wrap(command()));
    }
    std::vector<std::string> command() const {
        return {"env", "HOME=" + home(), "XDG_CONFIG_HOME=" + home() + "/.config",
                "XDG_DATA_HOME=" + home() + "/.local/share", "XDG_STATE_HOME=" + home() + "/.local/state",
                "XDG_RUNTIME_DIR=" + home() + "/runtime", "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                "QUILLMERE_TEST_LAYOUT=1", "QUILLMERE_NOTE_BOARD=off", hostPath};
    }
    // A second launch, as a person opens the program again: the running one shows its window
    // (standing in for the tray here) and its "Settings…" row opens the settings window.
    std::optional<WindowLayout> openSettings() const {
        ns.run(command());
        return openFromPopover(*program, "Settings\u2026", [this](const WindowLayout::Control& row) { click(row); }, [this] {
            return windowLayoutWhere(*program, "main", [](const WindowLayout& l) { return !l.tabs.empty(); }, 2);
        });
    }
    void stop() {
        if (!program) return;
        ::kill(program->pid(), SIGTERM);
        program->finish(10s);
    }
    CommandResult onDisplay(const std::string& command) const { return shell("DISPLAY=" + display + " " + command); }
    void click(const WindowLayout::Control& c) const {
        onDisplay("xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) +
                  " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
    }
    std::string screenshot(const std::string& name) const {
        return keepScreenshot(display, dir.file(name), "link-" + tag + "-" + name);
    }
    bool windowShown() const {
        return onDisplay("xdotool search --onlyvisible --name '^Add Computer$'").output.find_first_of("0123456789") !=
               std::string::npos;
    }
    // The first report of the window, read as it comes, that satisfies `want`.
    std::optional<WindowLayout> layoutWhere(const std::function<bool(const WindowLayout&)>& want,
                                            std::chrono::milliseconds limit = 15s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto layout = nextWindowLayout(*program, "computer", 2s);
            if (layout && want(*layout)) return layout;
        }
        return std::nullopt;
    }
    std::optional<WindowLayout> showing(const std::string& label, std::chrono::milliseconds limit = 15s) const {
        return layoutWhere([&](const WindowLayout& l) { return l.hasLabel(label); }, limit);
    }
    // The window showing `label` once it stands still: two reports in a row (one comes each
    // second) with its buttons in the same places. A window the window manager is still placing
    // after it changed size moves its buttons from where the first report saw them.
    std::optional<WindowLayout> settled(const std::string& label, std::chrono::milliseconds limit = 15s) const {
        const auto same = [](const WindowLayout& a, const WindowLayout& b) {
            return std::equal(a.buttons.begin(), a.buttons.end(), b.buttons.begin(), b.buttons.end(),
                              [](const auto& x, const auto& y) { return x.x == y.x && x.y == y.y && x.text == y.text; });
        };
        std::optional<WindowLayout> last;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto layout = nextWindowLayout(*program, "computer", 2s);
            if (!layout || !layout->hasLabel(label)) {
                last.reset();
                continue;
            }
            if (last && same(*last, *layout)) return layout;
            last = layout;
        }
        return std::nullopt;
    }
    // Opens the window from the popover's row.
    bool openWindow() const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        auto row = popoverButton(*program, addText);
        while (!row && std::chrono::steady_clock::now() < deadline) {
            program->readLine(200ms);
            row = popoverButton(*program, addText);
        }
        if (!row) return false;
        click(*row);
        return true;
    }
    // Opens the window, makes an invite and reads its text from the QR code on the screen.
    std::string makeInvite(const std::string& shotName) const {
        if (!windowShown() && !openWindow()) return {};
        auto start = showing("Link Another Computer");
        if (!start || !button(*start, "Make Invite")) return {};
        click(*button(*start, "Make Invite"));
        if (!showing("Invite Ready")) return {};
        // The code is painted after the page shows; a loaded machine may take seconds.
        const auto until = std::chrono::steady_clock::now() + 15s;
        do {
            std::this_thread::sleep_for(500ms);
            const auto codes = readCodes(screenshot(shotName));
            if (!codes.empty()) return codes.front();
        } while (std::chrono::steady_clock::now() < until);
        return {};
    }
    std::string peersText() const {
        std::ifstream in(service() + "/peers.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    host::Memberships memberships() const {
        settings::SettingsStore store(settingsFile(), settings::SettingsStore::Sharing::lockedFile);
        return host::Memberships::decoded(store.data(std::string(host::Memberships::settingKey)));
    }
};

class LinkDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        for (const char* program : {"Xvfb", "openbox", "xdotool", "import", "convert", "zbarimg", "xclip", "qrencode"})
            if (!find_program(program)) GTEST_SKIP() << program << " is not installed";
        // One /24 on interfaces named as wired ones: only those count as local networks.
        const std::string left = "qla" + std::to_string(::getpid() % 100000), right = "qlb" + std::to_string(::getpid() % 100000);
        const auto made = shell("ip link add " + left + " type veth peer name " + right + " && ip link set " + left +
                                " netns " + a.ns.name() + " name eth5 && ip link set " + right + " netns " + b.ns.name() +
                                " name eth5");
        ASSERT_EQ(made.exit_status, 0) << made.output;
        for (auto* side : {&a, &b}) {
            const std::string address = side == &a ? "192.168.77.1/24" : "192.168.77.2/24";
            const auto up = side->ns.shell("ip link set lo up && ip addr add " + address + " dev eth5 && ip link set eth5 up");
            ASSERT_EQ(up.exit_status, 0) << up.output;
            if (!side->startScreen()) GTEST_SKIP() << "Xvfb did not start";
        }
        freshener = std::thread([this] {
            while (!ending) {
                for (auto* side : {&a, &b})
                    if (side->fresh) side->ageStatus(0s);
                std::this_thread::sleep_for(500ms);
            }
        });
        std::this_thread::sleep_for(300ms);
    }
    void TearDown() override {
        a.stop();
        b.stop();
        ending = true;
        if (freshener.joinable()) freshener.join();
    }

    Side a{"a", 0xA1}, b{"b", 0xB2};
    std::atomic<bool> ending{false};
    std::thread freshener;
};

TEST_F(LinkDisplay, TwoComputersLinkThroughTheirWindowsAndTheClipboard) {
    a.launch();
    b.launch();
    // The QR code on A's screen reads back as the invite, with a fresh expiry and A's port.
    const double made = coding::Date::now().secondsSinceReference;
    const std::string text = a.makeInvite("invite.png");
    const double read = coding::Date::now().secondsSinceReference;
    ASSERT_EQ(text.rfind("quillmere-computer:1:", 0), 0u) << text << "\n" << a.program->transcriptText();
    EXPECT_EQ(readCodes(a.dir.file("invite.png")).size(), 1u);
    const auto invite = pairing::ComputerInvite::parse(text);
    ASSERT_TRUE(invite) << text;
    EXPECT_EQ(invite->host.size(), 32u);
    EXPECT_EQ(invite->secret.size(), 32u);
    EXPECT_FALSE(invite->away);
    EXPECT_FALSE(invite->relay);
    EXPECT_EQ(invite->address, "192.168.77.1");
    // Ten minutes from when it was made, between the click and the code read back.
    EXPECT_GE(invite->expires.secondsSinceReference, made + 600 - 1);
    EXPECT_LE(invite->expires.secondsSinceReference, read + 600 + 1);
    const auto listening = a.ns.shell("ss -Htln 'sport = :" + std::to_string(invite->port) + "'");
    EXPECT_NE(listening.output.find(std::to_string(invite->port)), std::string::npos) << listening.output;

    // Copy Invite: the clipboard holds the text with the concealed marks; "Copied" shows.
    auto ready = a.showing("Invite Ready");
    ASSERT_TRUE(ready && button(*ready, "Copy Invite")) << a.program->transcriptText();
    a.click(*button(*ready, "Copy Invite"));
    EXPECT_TRUE(a.layoutWhere([](const WindowLayout& l) { return button(l, "Copied") != nullptr; })) << a.program->transcriptText();
    const auto targets = a.onDisplay("xclip -o -selection clipboard -t TARGETS");
    EXPECT_NE(targets.output.find("x-kde-passwordManagerHint"), std::string::npos) << targets.output;
    EXPECT_NE(targets.output.find("org.nspasteboard.ConcealedType"), std::string::npos) << targets.output;
    EXPECT_EQ(a.onDisplay("xclip -o -selection clipboard").output, text);

    // B: pictures without a code, and one too large to look at, are refused alike.
    ASSERT_TRUE(b.openWindow()) << b.program->transcriptText();
    auto bStart = b.showing("Link Another Computer");
    ASSERT_TRUE(bStart) << b.program->transcriptText();
    const auto paste = *button(*bStart, "Paste Invite");
    const std::string blank = b.dir.file("blank.png"), huge = b.dir.file("huge.png"), code = b.dir.file("code.png");
    ASSERT_EQ(shell("convert -size 300x300 xc:white " + blank).exit_status, 0);
    ASSERT_EQ(shell("convert -size 5000x5000 xc:white " + huge).exit_status, 0);
    ASSERT_EQ(shell("qrencode -s 6 -o " + code + " '" + text + "'").exit_status, 0);
    for (const auto& picture : {blank, huge}) {
        b.onDisplay("xclip -selection clipboard -t image/png -i " + picture);
        std::this_thread::sleep_for(300ms);
        b.click(paste);
        EXPECT_TRUE(b.showing(pasteFirst)) << picture << "\n" << b.program->transcriptText();
        b.onDisplay("xclip -selection clipboard -i /dev/null");
        std::this_thread::sleep_for(300ms);
    }

    // The invite's QR code as a picture: B connects and waits; A is asked.
    b.onDisplay("xclip -selection clipboard -t image/png -i " + code);
    std::this_thread::sleep_for(300ms);
    b.click(paste);
    EXPECT_TRUE(b.showing("Waiting for Approval")) << b.program->transcriptText();
    b.screenshot("waiting.png");
    auto asked = a.settled("Allow \u201CMac b\u201D to Join?");
    ASSERT_TRUE(asked) << a.program->transcriptText();
    a.screenshot("asked.png");
    ASSERT_TRUE(button(*asked, "Allow Computer")) << asked->describe();
    a.click(*button(*asked, "Allow Computer"));

    // Both windows close; each computer records the other as linked, with its endpoint.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((a.windowShown() || b.windowShown()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(a.windowShown()) << a.program->transcriptText();
    EXPECT_FALSE(b.windowShown()) << b.program->transcriptText();
    EXPECT_TRUE(a.memberships().isComputer(b.key));
    EXPECT_TRUE(b.memberships().isComputer(a.key));
    const auto bOnA = peerEntry(a.peersText(), "public_key", mesh::hexKey(b.key));
    const auto aOnB = peerEntry(b.peersText(), "public_key", mesh::hexKey(a.key));
    ASSERT_TRUE(bOnA && aOnB) << a.peersText() << "\n" << b.peersText();
    EXPECT_EQ(bOnA->value("endpoint", ""), "192.168.77.2:47200");
    EXPECT_EQ(aOnB->value("endpoint", ""), "192.168.77.1:47200");
    EXPECT_TRUE(!bOnA->contains("expires_at") || (*bOnA)["expires_at"].is_null()) << a.peersText();
    EXPECT_FALSE(bOnA->contains("allow") && !(*bOnA)["allow"].empty()) << a.peersText();

    // A's Devices tab: B's row tells what B may reach here and opens the editor; a list of ports
    // saved there is what the daemon is given for B.
    ASSERT_TRUE(a.openSettings()) << a.program->transcriptText();
    auto devices = windowLayoutWhere(*a.program, "main", [](const WindowLayout& l) { return button(l, "Access: Everything"); }, 12);
    ASSERT_TRUE(devices) << a.program->transcriptText();
    a.click(*button(*devices, "Access: Everything"));
    auto editor = windowLayoutWhere(*a.program, "access-rules", [](const WindowLayout& l) {
        return l.hasLabel("What can \u201CMac b\u201D reach on this computer?") && button(l, "Only some ports");
    });
    ASSERT_TRUE(editor) << a.program->transcriptText();
    a.click(*button(*editor, "Only some ports"));
    editor = windowLayoutWhere(*a.program, "access-rules", [](const WindowLayout& l) { return l.area("ports") != nullptr; });
    ASSERT_TRUE(editor) << a.program->transcriptText();
    a.screenshot("access-editor.png");
    const auto* field = editor->area("ports");
    a.click({field->x + field->width / 2, field->y + field->height / 2, "", ""});
    std::this_thread::sleep_for(300ms);  // the field takes the focus before the keys come
    a.onDisplay("xdotool type --delay 30 '22, 8765'");
    a.screenshot("access-typed.png");
    a.onDisplay("xdotool key Return");
    const auto saved = std::chrono::steady_clock::now() + 15s;
    std::optional<nlohmann::json> limited;
    while (std::chrono::steady_clock::now() < saved) {
        limited = peerEntry(a.peersText(), "public_key", mesh::hexKey(b.key));
        if (limited && limited->contains("allow") && !(*limited)["allow"].empty()) break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(limited) << a.peersText();
    EXPECT_EQ((*limited)["allow"], nlohmann::json::array({"tcp:22", "tcp:8765"})) << a.peersText() << a.program->transcriptText();
    EXPECT_TRUE(windowLayoutWhere(*a.program, "main", [](const WindowLayout& l) { return button(l, "Access: TCP 22, 8765"); }, 12))
        << a.program->transcriptText();
    a.screenshot("access-saved.png");
}

TEST_F(LinkDisplay, AJoinerThatGoesAwayLinksNothingAndAStaleStatusTurnsTheWindowOff) {
    a.launch();
    b.launch();
    // An invite A cancelled: B cannot reach it once the direct attempt is over.
    const std::string cancelled = a.makeInvite("cancelled.png");
    ASSERT_EQ(cancelled.rfind("quillmere-computer:1:", 0), 0u) << cancelled << "\n" << a.program->transcriptText();
    auto live = a.showing("Invite Ready");
    ASSERT_TRUE(live && button(*live, "Cancel Invite")) << a.program->transcriptText();
    a.click(*button(*live, "Cancel Invite"));
    ASSERT_TRUE(a.showing("Link Another Computer")) << a.program->transcriptText();
    ASSERT_TRUE(b.openWindow()) << b.program->transcriptText();
    auto bStart = b.showing("Link Another Computer");
    ASSERT_TRUE(bStart) << b.program->transcriptText();
    const auto paste = *button(*bStart, "Paste Invite");
    const auto pasteText = [&](const std::string& text) {
        std::ofstream(b.dir.file("invite.txt")) << text;
        b.onDisplay("xclip -selection clipboard -i " + b.dir.file("invite.txt"));
        std::this_thread::sleep_for(300ms);
        b.click(paste);
    };
    pasteText(cancelled);
    const auto pasted = std::chrono::steady_clock::now();
    EXPECT_TRUE(b.showing("\u26A0 Couldn\u2019t reach the other computer. Check its private network and Remote Access settings."))
        << b.program->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - pasted, 10s);

    const std::string text = a.makeInvite("invite.png");
    ASSERT_EQ(text.rfind("quillmere-computer:1:", 0), 0u) << text << "\n" << a.program->transcriptText();

    // The same invite made to look past its end: refused as it is read, without a connection.
    auto crafted = pairing::ComputerInvite::parse(text);
    ASSERT_TRUE(crafted);
    crafted->expires.secondsSinceReference = coding::Date::now().secondsSinceReference - 1;
    ChildProcess capture(b.ns.wrap({"tcpdump", "-i", "eth5", "-n", "-l", "tcp"}), b.dir.file("tcpdump.log"));
    std::this_thread::sleep_for(1500ms);
    pasteText(crafted->text());
    EXPECT_TRUE(b.showing("\u26A0 " + host::wording::linuxWords(pairing::ComputerInvite::invalidText))) << b.program->transcriptText();
    std::this_thread::sleep_for(1s);
    capture.stop();
    const std::string seen = capture.log();
    EXPECT_NE(seen.find("listening on eth5"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("." + std::to_string(crafted->port) + ":"), std::string::npos) << seen;

    // B pastes the text and is killed while A shows the request: A says so and links nothing.
    pasteText(text);
    ASSERT_TRUE(b.showing("Waiting for Approval")) << b.program->transcriptText();
    ASSERT_TRUE(a.showing("Allow \u201CMac b\u201D to Join?")) << a.program->transcriptText();
    const std::string peersBefore = a.peersText();
    ::kill(b.program->pid(), SIGKILL);
    auto closed = a.showing("\u26A0 The other computer closed the request before linking finished.");
    ASSERT_TRUE(closed) << a.program->transcriptText();
    EXPECT_TRUE(closed->hasLabel("Link Another Computer")) << closed->describe();
    a.screenshot("closed.png");
    EXPECT_FALSE(a.memberships().isComputer(b.key));
    EXPECT_EQ(a.peersText(), peersBefore);

    // The daemon stops writing its status: 11 s old, the window shows the network off within 5 s,
    // and the start again once the status is fresh.
    a.fresh = false;
    a.ageStatus(11s);
    const auto aged = std::chrono::steady_clock::now();
    EXPECT_TRUE(a.showing("Private Network Is Off", 8s)) << a.program->transcriptText();
    EXPECT_LT(std::chrono::steady_clock::now() - aged, 5s + 500ms);
    a.screenshot("network-off.png");
    a.fresh = true;
    EXPECT_TRUE(a.showing("Link Another Computer", 8s)) << a.program->transcriptText();
}

// quillmered's join in B's namespace against A's window.
TEST_F(LinkDisplay, QuillmeredJoinIsAllowedDeclinedAndCannotReuseAnInvite) {
    if (!fs::exists(daemonPath)) GTEST_SKIP() << "quillmered is not built";
    a.launch();
    const std::string folder = b.dir.path() + "/joiner";
    const auto join = [&](const std::string& text) {
        std::ofstream(b.dir.file("join-input.txt")) << text << "\n";
        return b.ns.shell(daemonPath + " join --dir " + folder + " --name Box - < " + b.dir.file("join-input.txt"), 40s);
    };
    // Declined: the join fails and A's peers file stays as it was, byte for byte.
    const std::string first = a.makeInvite("join-invite-1.png");
    ASSERT_EQ(first.rfind("quillmere-computer:1:", 0), 0u) << first << "\n" << a.program->transcriptText();
    auto refused = std::async(std::launch::async, [&] { return join(first); });
    auto asked = a.settled("Allow \u201CBox\u201D to Join?", 20s);
    ASSERT_TRUE(asked) << a.program->transcriptText();
    a.screenshot("join-asked.png");
    const std::string before = a.peersText();
    ASSERT_TRUE(button(*asked, "Decline")) << asked->describe();
    a.click(*button(*asked, "Decline"));
    const auto declined = refused.get();
    EXPECT_NE(declined.exit_status, 0) << declined.output;
    EXPECT_NE(declined.output.find("declined"), std::string::npos) << declined.output;
    EXPECT_EQ(a.peersText(), before);

    // Allowed: the join links, A's window closes, each side has the other with its address on
    // the shared network and no end to the link.
    const std::string text = a.makeInvite("join-invite-2.png");
    ASSERT_EQ(text.rfind("quillmere-computer:1:", 0), 0u) << text << "\n" << a.program->transcriptText();
    auto joined = std::async(std::launch::async, [&] { return join(text); });
    asked = a.settled("Allow \u201CBox\u201D to Join?", 20s);
    ASSERT_TRUE(asked) << a.program->transcriptText();
    a.click(*button(*asked, "Allow Computer"));
    const auto run = joined.get();
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("Linked with \u201CMac a\u201D"), std::string::npos) << run.output;
    for (int i = 0; i < 50 && a.windowShown(); ++i) std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(a.windowShown());
    std::ifstream joinerFile(folder + "/peers.json");
    const std::string joinerPeers((std::istreambuf_iterator<char>(joinerFile)), std::istreambuf_iterator<char>());
    const auto onJoiner = peerEntry(joinerPeers, "public_key", mesh::hexKey(a.key));
    ASSERT_TRUE(onJoiner) << joinerPeers;
    EXPECT_EQ(onJoiner->value("endpoint", ""), "192.168.77.1:47200") << joinerPeers;
    EXPECT_TRUE(!onJoiner->contains("expires_at") || (*onJoiner)["expires_at"].is_null()) << joinerPeers;
    const std::string linked = a.peersText();
    const auto onA = peerEntry(linked, "name", "Box");
    ASSERT_TRUE(onA) << linked;
    EXPECT_EQ(onA->value("endpoint", "").rfind("192.168.77.2:", 0), 0u) << linked;
    EXPECT_TRUE(!onA->contains("expires_at") || (*onA)["expires_at"].is_null()) << linked;

    // The used invite is refused, and nothing changes on A.
    const auto again = join(text);
    EXPECT_NE(again.exit_status, 0) << again.output;
    EXPECT_EQ(a.peersText(), linked);
}

}  // namespace link_display_test
}  // namespace qm::test
