// Quillmere Host's own windows on Wayland desktops that place every window themselves, as a new
// person meets them on an 800-pixel screen: sway (the setup window open, no tray, so the
// popover stands as a window of its own, once setup is done) and KWin. The setup window comes up
// alone; when a phone asks to pair, the window with the request comes up in front of it, whole on
// the screen; opened again (a second launch), the popover comes to the front, whole too. On GNOME
// (bare mutter), a grant kept by the host is taken back with the setup window's button beside it.
// The screenshots are kept in /tmp. The program runs in a network namespace of its own with its
// own HOME; one compositor a test.
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/settings/settings_store.h"
#include "platform/wayland/connection.h"
#include "tests/host/server/sessions/line_process.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/kwin_session.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"
#include "tests/host/server/sessions/screenshot.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string hostPath = buildPath("host/shell/app/quillmere-host");
const std::string phonePath = buildPath("tests/tools/phone/phone");

std::string readText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Where a window stands: its frame with the desktop's decoration, and whether it has the focus.
struct Placed {
    platform_display::Rect frame;
    bool focused = false;
};

class WaylandWindows : public ::testing::Test {
protected:
    void SetUp() override {
        QM_REQUIRE_NAMESPACES();
        for (const char* sub : {".config", ".local/share", ".local/state"})
            std::filesystem::create_directories(home.file(sub));
        // The host asks no STUN server here.
        settings::SettingsStore store(std::filesystem::path(home.file(".config")) / "quillmere/defaults.json");
        store.set("stunServers", settings::Value::Array{});
    }
    std::unique_ptr<LineProcess> launch(const std::vector<std::string>& session) const {
        std::vector<std::string> argv{"env",
                                      "HOME=" + home.path(),
                                      "XDG_CONFIG_HOME=" + home.file(".config"),
                                      "XDG_DATA_HOME=" + home.file(".local/share"),
                                      "XDG_STATE_HOME=" + home.file(".local/state"),
                                      "QT_QPA_PLATFORM=wayland",
                                      "QUILLMERE_TEST_LAYOUT=1",
                                      "QUILLMERE_NOTE_BOARD=off"};
        argv.insert(argv.end(), session.begin(), session.end());
        argv.push_back(hostPath);
        return std::make_unique<LineProcess>(where.wrap(argv));
    }
    std::unique_ptr<LineProcess> pairingPhone() const {
        auto phone = std::make_unique<LineProcess>(where.wrap({phonePath}));
        phone->writeLine(R"({"op":"connect","host":"127.0.0.1","port":47020,"name":"Pocket"})");
        return phone;
    }
    // Waits until the popover's window is the focused one and stands whole on the screen.
    static bool inFrontAndWhole(const std::function<std::optional<Placed>(const std::string&)>& place, int width, int height,
                                std::string& seen) {
        return SwaySession::waitFor(15s, [&] {
            const auto p = place("Quillmere Host");
            if (!p) return false;
            seen = std::to_string(p->frame.x) + "," + std::to_string(p->frame.y) + " " + std::to_string(p->frame.width) +
                   "x" + std::to_string(p->frame.height) + (p->focused ? " focused" : " behind");
            return p->focused && p->frame.x >= 0 && p->frame.y >= 0 && p->frame.x + p->frame.width <= width &&
                   p->frame.y + p->frame.height <= height;
        });
    }
    // A pixel of a picture file (ImageMagick); nothing when it cannot be read.
    static std::optional<std::array<int, 3>> pixel(const std::string& image, int x, int y) {
        const auto text =
            run({"convert", image, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"})
                .output;
        const auto open = text.find(": (");
        std::array<int, 3> rgb{};
        if (open == std::string::npos || std::sscanf(text.c_str() + open + 3, "%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3)
            return std::nullopt;
        return rgb;
    }
    static bool near(const std::optional<std::array<int, 3>>& got, const std::array<int, 3>& want) {
        if (!got) return false;
        for (int i = 0; i < 3; ++i)
            if (std::abs((*got)[i] - want[i]) > 10) return false;
        return true;
    }
    // The pairing request and a second launch, looked at through `place` and `screenshot`.
    std::function<std::string()> failures = [] { return std::string(); };
    void pairingAndPopover(const std::vector<std::string>& session, platform_desktop::DesktopBackend* backend,
                           const std::function<std::optional<Placed>(const std::string&)>& place,
                           const std::function<bool(const std::string&)>& screenshot, int width, int height,
                           const std::string& desktop) {
        auto host = launch(session);
        ASSERT_TRUE(host->waitForText("window \"Quillmere Setup\" opened", 20s)) << host->transcriptText();
        ASSERT_TRUE(host->waitForText("listening on port 47020", 20s)) << host->transcriptText();
        // The setup window alone: the window that stands in for the tray waits for it, which it
        // would cover. The person clicks the setup window, which has the front.
        ASSERT_TRUE(SwaySession::waitFor(10s, [&] { return place("Quillmere Setup").has_value(); }));
        std::this_thread::sleep_for(1s);
        EXPECT_FALSE(place("Quillmere Host")) << "the stand-in window came up with the setup window";
        auto person = backend->openInjector(nullptr);
        ASSERT_TRUE(person);
        const auto workInSetup = [&] {
            const auto setup = *place("Quillmere Setup");
            return SwaySession::waitFor(10s, [&] {
                person->movePointer(setup.frame.x + 60, setup.frame.y + setup.frame.height - 40);
                person->button(1, true);
                person->button(1, false);
                return SwaySession::waitFor(500ms, [&] {
                    const auto now = place("Quillmere Setup");
                    return now && now->focused;
                });
            });
        };
        ASSERT_TRUE(workInSetup()) << "the setup window did not come to the front";
        auto phone = pairingPhone();
        ASSERT_TRUE(phone->waitForText("notPaired", 10s)) << phone->transcriptText();
        // The popover's report of its content with the request (QUILLMERE_TEST_LAYOUT).
        ASSERT_TRUE(host->waitForText("layout label \u201cPocket\u201d wants to connect", 15s)) << host->transcriptText();
        std::string seen;
        EXPECT_TRUE(inFrontAndWhole(place, width, height, seen)) << "the window with the request: " << seen;
        // What the person sees: the request's panel (its orange tint) where the window stands,
        // once the window has drawn itself anew.
        const auto shot = dir.file("pairing.png");
        const auto panel = place("Quillmere Host")->frame;
        const bool panelShown = SwaySession::waitFor(10s, [&] {
            return screenshot(shot) && near(pixel(shot, panel.x + 40, panel.y + panel.height / 3), {241, 228, 210});
        });
        keepPicture(shot, desktop + "-pairing.png");
        EXPECT_TRUE(panelShown) << "no request's panel on the screen " << failures();
        phone.reset();  // the request goes with the phone
        std::this_thread::sleep_for(500ms);  // as fast as a person looks elsewhere

        // Opened again from a second launch while the person works in the setup window.
        ASSERT_TRUE(workInSetup()) << "the setup window did not come to the front";
        LineProcess again(where.wrap([&] {
            std::vector<std::string> argv{"env", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file(".config"),
                                          "XDG_DATA_HOME=" + home.file(".local/share"),
                                          "XDG_STATE_HOME=" + home.file(".local/state"), "QT_QPA_PLATFORM=wayland"};
            argv.insert(argv.end(), session.begin(), session.end());
            argv.push_back(hostPath);
            return argv;
        }()));
        EXPECT_EQ(again.finish(10s), 0) << again.transcriptText();
        EXPECT_TRUE(inFrontAndWhole(place, width, height, seen)) << "the popover: " << seen;
        // Seen in front: its "Ready to pair" banner (blue, past its text) where the window stands.
        const auto popover = dir.file("popover.png");
        const auto banner = place("Quillmere Host")->frame;
        const bool popoverShown = SwaySession::waitFor(10s, [&] {
            return screenshot(popover) && near(pixel(popover, banner.x + banner.width - 24, banner.y + 110), {216, 228, 241});
        });
        keepPicture(popover, desktop + "-popover.png");
        EXPECT_TRUE(popoverShown) << "no popover in front " << seen << " " << failures();
        ::kill(host->pid(), SIGTERM);
        host->finish(10s);
    }

    NetNamespace where{"w"};
    TempDir home;
    TempDir dir;
};

TEST_F(WaylandWindows, OnSwayTheyComeUpInFrontAndWhole) {
    QM_REQUIRE_PROGRAM("grim");
    SwaySession session(SwaySession::Options{1280, 800, {}});
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    // sway's own account of the window: its content's rectangle and the title bar above it.
    const auto place = [&](const std::string& title) -> std::optional<Placed> {
        const json tree = json::parse(session.tree(), nullptr, false);
        std::optional<Placed> found;
        std::function<void(const json&)> walk = [&](const json& node) {
            if (node.value("name", "") == title && node.contains("rect")) {
                const auto& r = node["rect"];
                const int title = node.contains("deco_rect") ? node["deco_rect"].value("height", 0) : 0;
                found = Placed{{r.value("x", 0), r.value("y", 0) - title, r.value("width", 0), r.value("height", 0) + title},
                               node.value("focused", false)};
            }
            for (const char* children : {"nodes", "floating_nodes"})
                if (node.contains(children))
                    for (const auto& child : node[children]) walk(child);
        };
        if (!tree.is_discarded()) walk(tree);
        return found;
    };
    // The person's mouse, as the host would find it on this desktop.
    auto desktop = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
    pairingAndPopover(session.environment(), desktop.get(), place,
                      [&](const std::string& path) { return session.screenshot(path); }, 1280, 800, "sway");
}

TEST_F(WaylandWindows, OnKWinTheyComeUpInFrontAndWhole) {
    KWinSession::Options options;
    options.trusted = {hostPath, std::filesystem::canonical("/proc/self/exe")};
    KWinSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    // KWin's account of the window, through its window list.
    std::string problem;
    auto windows = platform_desktop_session::WaylandWindows::make(platform_wayland::Connection::open(session.socket(), &problem),
                                                                  &problem);
    ASSERT_TRUE(windows) << problem;
    const auto place = [&](const std::string& title) -> std::optional<Placed> {
        for (const auto& w : windows->windows())
            if (w.title == title && w.frame) return Placed{*w.frame, w.active};
        return std::nullopt;
    };
    failures = [&] { return readText(session.logFile("screenshot")); };
    auto desktop = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
    pairingAndPopover(session.environment(), desktop.get(), place,
                      [&](const std::string& path) { return session.screenshot(path); }, 1280, 800, "kwin");
}

// The buttons of the last report of a window's layout (QUILLMERE_TEST_LAYOUT) with that title:
// their points, in the window's own coordinates on Wayland.
std::vector<std::pair<int, int>> reportedButtons(const std::string& transcript, const std::string& scene,
                                                 const std::string& title) {
    const std::string prefix = "window " + scene + " ";
    const auto begin = transcript.rfind(prefix + "begin");
    std::vector<std::pair<int, int>> out;
    if (begin == std::string::npos) return out;
    std::istringstream lines(transcript.substr(begin));
    for (std::string line; std::getline(lines, line);) {
        if (line == prefix + "end") break;
        int x = 0, y = 0;
        char state[16] = {};
        if (line.ends_with(" " + title) &&
            std::sscanf(line.c_str() + line.find(prefix) + prefix.size(), "button %d %d %15s", &x, &y, state) == 3 &&
            std::string(state) == "enabled")
            out.emplace_back(x, y);
    }
    return out;
}

// Where a window of the host's light palette, `wide` pixels wide, stands on mutter's dark
// background: its top left corner in a screenshot.
std::optional<std::pair<int, int>> lightWindowAt(const std::string& png, int width, int height, int wide,
                                                 const std::string& raw) {
    if (run({"convert", png, "-depth", "8", "rgb:" + raw}).exit_status != 0) return std::nullopt;
    const auto bytes = readText(raw);
    if (bytes.size() != std::size_t(width) * std::size_t(height) * 3) return std::nullopt;
    const auto light = [&](int x, int y) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + (std::size_t(y) * width + x) * 3;
        return p[0] > 200 && p[1] > 200 && p[2] > 200;
    };
    for (int y = 0; y + 20 < height; ++y)
        for (int x = 0; x + wide <= width; ++x)
            // A left edge that is light below and as far right as the window is wide.
            if ((x == 0 || !light(x - 1, y + 10)) && light(x, y) && light(x, y + 20) && light(x + wide - 1, y + 10))
                return std::pair{x, y};
    return std::nullopt;
}

TEST_F(WaylandWindows, OnGnomeAGrantIsTakenBackWithTheButtonBesideIt) {
    for (const char* program : {"convert", "gst-launch-1.0"}) QM_REQUIRE_PROGRAM(program);
    WaylandSession::Options options;
    options.portal = false;
    WaylandSession session(options);
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    const auto defaults = std::filesystem::path(home.file(".config")) / "quillmere/defaults.json";
    {
        // Allowed before, in the same window.
        settings::SettingsStore store(defaults);
        store.set("gnomeScreenSharingAllowed", true);
        store.set("gnomeRemoteControlAllowed", true);
    }
    auto environment = session.environment();
    // mutter draws no decorations, and Qt 6.4's own crash at times as the program quits.
    environment.push_back("QT_WAYLAND_DISABLE_WINDOWDECORATION=1");
    auto host = launch(environment);
    ASSERT_TRUE(host->waitForText("window setup end", 30s)) << host->transcriptText();
    ASSERT_NE(host->transcriptText().find("desktop: Wayland (GNOME"), std::string::npos) << host->transcriptText();
    // "Withdraw" beside each of the two grants; seen on the screen.
    const auto withdraws = reportedButtons(host->transcriptText(), "setup", "Withdraw");
    ASSERT_EQ(withdraws.size(), 2u) << host->transcriptText();
    int frameWidth = 0;
    {
        const auto transcript = host->transcriptText();
        const auto frame = transcript.rfind("window setup frame ");
        ASSERT_NE(frame, std::string::npos);
        int ignored = 0;
        ASSERT_EQ(std::sscanf(transcript.c_str() + frame, "window setup frame %d %d %d", &ignored, &ignored, &frameWidth), 3);
    }
    const auto shot = dir.file("setup.png");
    std::optional<std::pair<int, int>> origin;
    EXPECT_TRUE(SwaySession::waitFor(10s, [&] {
        return session.screenshot(shot) &&
               (origin = lightWindowAt(shot, session.width, session.height, frameWidth, dir.file("setup.rgb")));
    }));
    keepPicture(shot, "gnome-setup-grants.png");
    ASSERT_TRUE(origin) << "no setup window on the screen";

    // The person takes remote control back: kept in the settings at once, and the step offers
    // "Allow" again, where screen sharing keeps its "Withdraw".
    const auto [x, y] = withdraws[1];
    ASSERT_TRUE(session.act({"click:" + std::to_string(origin->first + x) + "," + std::to_string(origin->second + y)}));
    EXPECT_TRUE(host->waitForText("remote control: withdrawn on this computer", 10s)) << host->transcriptText();
    EXPECT_TRUE(SwaySession::waitFor(5s, [&] { return settings::SettingsStore(defaults).boolean("gnomeRemoteControlAllowed") == false; }));
    EXPECT_EQ(settings::SettingsStore(defaults).boolean("gnomeScreenSharingAllowed"), true);
    EXPECT_TRUE(SwaySession::waitFor(5s, [&] {
        host->waitForText("window setup end", 1500ms);  // the next report (one a second)
        const auto transcript = host->transcriptText();
        const auto allows = reportedButtons(transcript, "setup", "Allow");
        return reportedButtons(transcript, "setup", "Withdraw") == std::vector{withdraws[0]} &&
               std::any_of(allows.begin(), allows.end(), [&](const auto& at) { return at.second == y; });
    })) << host->transcriptText();
    ASSERT_TRUE(session.screenshot(shot));
    keepPicture(shot, "gnome-setup-withdrawn.png");
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
    // What the person did stays after the quit.
    EXPECT_EQ(settings::SettingsStore(defaults).boolean("gnomeRemoteControlAllowed"), false);
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

// The program's tray icon on swaybar's default bar, which is black: drawn light, where the
// palette's dark text would leave only its status dot. swaybar runs with the session's bus (its
// tray is a StatusNotifierItem host with a watcher of its own); the bar's colour comes from sway.
TEST_F(WaylandWindows, OnSwaybarsBlackBarTheTrayIconIsLight) {
    QM_REQUIRE_PROGRAM("grim");
    QM_REQUIRE_PROGRAM("swaybar");
    QM_REQUIRE_PROGRAM("convert");
    // sway starts no bar of its own (it would have no bus): the test runs swaybar for it.
    SwaySession session(SwaySession::Options{1280, 800, {"bar {", "  id qmbar", "  position top", "  swaybar_command true",
                                                         "  status_command while true; do echo ready; sleep 60; done", "}"}});
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    std::string swaySocket;
    for (const auto& setting : session.environment())
        if (setting.rfind("SWAYSOCK=", 0) == 0) swaySocket = setting.substr(9);
    ChildProcess bar(session.wrap({"swaybar", "-s", swaySocket, "-b", "qmbar"}), dir.file("swaybar.log"));
    const int barHeight = 20, left = 1280 / 2, width = 1280 - left;
    // The bar's right half as raw RGB.
    const auto strip = [&](const std::string& png) { return picturePart(png, left, 0, width, barHeight, dir.file("bar.rgb")); };
    const auto before = dir.file("before.png"), after = dir.file("after.png");
    std::vector<unsigned char> empty;
    ASSERT_TRUE(SwaySession::waitFor(10s, [&] {
        if (!session.screenshot(before)) return false;
        empty = strip(before);
        // The bar is up: black across its top row.
        return empty.size() == std::size_t(width) * barHeight * 3 && empty[0] < 20 && empty[1] < 20 && empty[2] < 20;
    })) << readText(dir.file("swaybar.log"));

    settings::SettingsStore store(std::filesystem::path(home.file(".config")) / "quillmere/defaults.json");
    store.set("setupComplete", true);
    auto host = launch(session.environment());
    ASSERT_TRUE(host->waitForText("tray: the panel is dark (sway's bar)", 20s)) << host->transcriptText();
    ChangedPixels icon;
    const bool shown = SwaySession::waitFor(20s, [&] {
        if (!session.screenshot(after)) return false;
        icon = changedPixels(empty, strip(after));
        return icon.light >= 30;
    });
    keepPicture(after, "swaybar-tray.png");
    EXPECT_TRUE(shown) << "light " << icon.light << ", dark " << icon.dark << " pixels of the icon on the bar\n"
                       << host->transcriptText() << readText(dir.file("swaybar.log"));
    EXPECT_EQ(host->transcriptText().find("no system tray"), std::string::npos);
    ::kill(host->pid(), SIGTERM);
    host->finish(10s);
}

}  // namespace
}  // namespace qm::test
