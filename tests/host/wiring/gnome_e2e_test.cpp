// The host serving the scripted phone from GNOME through mutter's own screen cast and remote
// desktop, on headless mutter and on headless GNOME Shell (one compositor per test program): the
// person allows screen sharing and remote control once in the host's own window; from then on a
// paired phone sees the screen (HEVC of the monitor's size, the drawn picture) and moves the
// pointer and types into a GTK window, in the same host, after the host restarted and after the
// host and the computer (the compositor) restarted, with no dialog anywhere. Then, in the last
// session: the clipboard crosses both ways while a GTK window has the focus, a virtual display
// is made at the phone's size, listed and watched, and a window is listed and watched. On GNOME
// Shell the top bar shows that the screen is shared while the phone watches (screenshots kept in
// the test's folder). A second test, with a session of its own, drives the phone's controls: the
// deck's edit chords, the first paste of the phone's text and the named actions.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "platform/settings/settings_store.h"
#include "tests/host/wiring/phone_screen.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/wayland_session.h"

#include <signal.h>

#include <fstream>

namespace qm::test {
namespace {

constexpr std::array<int, 3> leftColour{0x20, 0x50, 0xc0}, rightColour{0x20, 0xa0, 0x40};

// The first picture of an HEVC stream that decodes, at 320x180 raw RGB; empty when none does.
std::vector<unsigned char> firstPicture(const std::string& stream, const std::string& raw) {
    run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
    std::ifstream file(raw, std::ios::binary);
    std::vector<unsigned char> picture(320 * 180 * 3);
    if (!file.read(reinterpret_cast<char*>(picture.data()), std::streamsize(picture.size()))) return {};
    return picture;
}

std::array<int, 3> pixelOf(const std::vector<unsigned char>& small, int x, int y) {
    const auto* p = &small[(std::size_t(y) * 320 + std::size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

// The pixels of GNOME's amber indicator colour where the top bar shows the sharing indicator.
int amberPixels(const std::string& png, const std::string& raw) {
    if (run({"convert", png, "-crop", "100x32+1100+0", "-depth", "8", "rgb:" + raw}).exit_status != 0) return -1;
    std::ifstream file(raw, std::ios::binary);
    const std::vector<unsigned char> strip{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    int count = 0;
    for (std::size_t i = 0; i + 2 < strip.size(); i += 3)
        count += near({strip[i], strip[i + 1], strip[i + 2]}, {205, 147, 9}) ? 1 : 0;
    return count;
}

class GnomeEndToEnd : public HostEndToEnd, public ::testing::WithParamInterface<bool> {
protected:
    std::string desktopPermissions(LineProcess& driver) { return desktopPermissionsOf(driver); }
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        return nextCaptureStatus(phone, limit);
    }
    // The session, with GNOME Shell or bare mutter. GNOME Shell comes up in its overview, as
    // after a person logs in: a person at the screen leaves it before using the desktop.
    static std::unique_ptr<WaylandSession> startSession(bool shell) {
        WaylandSession::Options options;
        options.portal = false;
        options.shell = shell;
        auto started = std::make_unique<WaylandSession>(options);
        if (started->unavailable().empty() && shell) {
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(started->act({"key:ff1b"}));
        }
        return started;
    }
    // The session's GTK window that logs what reaches it, its halves in the two colours.
    std::unique_ptr<ChildProcess> eventLog(WaylandSession& session) { return session.startEventLog("#2050c0", "#20a040"); }
    // Where a phone's pointer at that fraction of the 1280x720 screen reaches the window.
    static std::string motionAt(double x, double y) {
        return "MOTION " + std::to_string(int(x * 1280)) + " " + std::to_string(int(y * 720));
    }
    // A pointer move the phone sends reaches nothing (given the time a reaching one takes).
    static void reachesNothing(Phone& phone, ChildProcess& window, double x, double y) {
        phone.send({{"pointerMove", {{"x", x}, {"y", y}}}});
        ASSERT_TRUE(phone.roundTrip(1));
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(window.log().find(motionAt(x, y)), std::string::npos) << window.log();
    }
    // A session of the phone that sees the screen and controls the window: the screen as drawn,
    // the pointer (at that place, reached in no session before) and typed text reaching the window.
    void seeAndControl(Phone& phone, const std::string& seed, ChildProcess& window, const std::string& typed,
                       const std::string& tag, double x = 0.25, double y = 0.4) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
        const auto stream = files.file(tag + ".hevc");
        phone.command({{"op", "recordVideo"}, {"path", stream}});
        EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
        EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
        auto key = nextKeyframe(phone);
        ASSERT_TRUE(key) << phone.transcript() << hostLog();
        EXPECT_EQ((*key)["codec"], "hevc");
        EXPECT_EQ((*key)["width"], 1280);
        EXPECT_EQ((*key)["height"], 720);
        phone.send({{"pointerMove", {{"x", x}, {"y", y}}}});
        EXPECT_TRUE(within(10s, [&] { return window.log().find(motionAt(x, y)) != std::string::npos; }))
            << window.log() << hostLog();
        phone.send({{"typeText", {{"_0", typed}}}});
        EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window.log()).ends_with(typed); }))
            << window.log() << hostLog();
        // The displays' thumbnails come from the same screen cast.
        phone.send({{"watchThumbnails", {{"_0", true}}}});
        auto thumbnails = phone.await("received", "thumbnails", 10s);
        ASSERT_TRUE(thumbnails) << phone.transcript();
        EXPECT_EQ((*thumbnails)["message"]["thumbnails"]["_0"].size(), 1u);
        phone.send({{"watchThumbnails", {{"_0", false}}}});
        // The session's first picture shows the window as drawn.
        phone.command({{"op", "recordVideo"}, {"path", files.file(tag + "-rest.hevc")}});
        ASSERT_TRUE(phone.roundTrip(1));
        const auto picture = firstPicture(stream, files.file(tag + ".rgb"));
        ASSERT_EQ(picture.size(), 320u * 180u * 3u) << stream;
        EXPECT_TRUE(near(pixelOf(picture, 80, 60), leftColour)) << stream;
        EXPECT_TRUE(near(pixelOf(picture, 240, 60), rightColour)) << stream;
    }
    TempDir files;
};

TEST_P(GnomeEndToEnd, WithNobodyThereAPhoneSeesControlsSharesTheClipboardAndWatchesAnExtraDisplayAndAWindow) {
    for (const char* program : {"ffmpeg", "convert", "gst-launch-1.0"}) QM_REQUIRE_PROGRAM(program);
    const bool shell = GetParam();
    const auto start = [&] { return startSession(shell); };
    auto session = start();
    if (!session->unavailable().empty()) GTEST_SKIP() << session->unavailable();
    const auto copied = files.file("copied.txt");
    std::ofstream(copied) << "copied on the computer";
    const auto clipboardWindow = [&] {
        auto window = std::make_unique<ChildProcess>(
            session->wrap({"/usr/bin/python3", sourcePath("tests/support/wayland/clipboard_window.py"), copied}),
            session->logFile("clipboard-window"));
        EXPECT_TRUE(within(20s, [&] { return window->log().find("MAPPED") != std::string::npos; })) << window->log();
        // A person clicks a new window that did not come to the front by itself (GNOME Shell
        // keeps the focus where it was); it opens in the middle of the screen.
        EXPECT_TRUE(within(20s, [&] {
            if (window->log().find("FOCUSED") != std::string::npos) return true;
            session->act({"click:640,360"});
            return window->log().find("FOCUSED") != std::string::npos;
        })) << window->log();
        return window;
    };
    // The top bar as it is before anything is shared (the indicator of the person's own steps,
    // leaving the overview, shows for at least 5 s).
    const auto before = files.file("top-bar-before.png");
    if (shell) {
        std::this_thread::sleep_for(6s);
        ASSERT_TRUE(session->screenshot(before));
    }
    auto window = eventLog(*session);
    ASSERT_TRUE(window) << "the event log window did not map";
    net->extraEnvironment = session->environment();
    auto driver = startDriver();
    EXPECT_NE(hostLog().find("desktop: Wayland (GNOME: mutter's screen cast and remote desktop)"), std::string::npos)
        << hostLog();

    // Before the person allowed it, nothing is recorded: the phone is told so.
    Phone phone(net->lan);
    const auto seed = makeSeed(files, "pocket", 7);
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full").empty());
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "permissionRequired") << phone.transcript();
    EXPECT_EQ(desktopPermissions(*driver), "screen notAsked input notAsked");

    // The person allows both once, in the host's own window: no dialog follows, and the grant is
    // kept.
    driver->writeLine("allow-screen");
    driver->writeLine("allow-input");
    EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input granted"; }));
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    seeAndControl(phone, seed, *window, "one", "first");

    // The person withdraws remote control: the sessions end at once, and when the phone looks
    // again it sees the screen, but its pointer reaches nothing.
    driver->writeLine("withdraw-input");
    EXPECT_EQ(nextStatus(phone, 10s), "interrupted") << phone.transcript() << hostLog();
    EXPECT_EQ(desktopPermissions(*driver), "screen granted input notAsked");
    phone.send({{"selectSource", {{"_0", {{"display", {{"_0", 1}}}}}}}});
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    EXPECT_TRUE(nextKeyframe(phone)) << hostLog();
    reachesNothing(phone, *window, 0.75, 0.5);
    EXPECT_NE(hostLog().find("Pocket: its input is not taken: no remote control on this computer (the person has not "
                             "allowed it in Quillmere Host)"),
              std::string::npos)
        << hostLog();
    // Then screen sharing: the picture ends, and the phone hears the permission is missing.
    driver->writeLine("withdraw-screen");
    EXPECT_EQ(nextStatus(phone, 10s), "permissionRequired") << phone.transcript() << hostLog();
    EXPECT_EQ(desktopPermissions(*driver), "screen notAsked input notAsked");

    // The host restarts: the withdrawal holds. Allowed again, the phone sees and controls.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    EXPECT_EQ(desktopPermissions(*driver), "screen notAsked input notAsked");
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "permissionRequired") << phone.transcript() << hostLog();
    reachesNothing(phone, *window, 0.75, 0.5);
    driver->writeLine("allow-screen");
    driver->writeLine("allow-input");
    EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input granted"; }));
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    seeAndControl(phone, seed, *window, "two", "allowed-again", 0.375, 0.625);

    // Taken back by hand in the settings file while the host runs: taken up within seconds, and
    // left as the person wrote it when the host quits.
    const auto defaults = std::filesystem::path(net->home.path()) / ".config/quillmere/defaults.json";
    ASSERT_TRUE(settings::SettingsStore(defaults).set("gnomeRemoteControlAllowed", false));
    driver->writeLine("advance 3");
    EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input notAsked"; }));

    // The computer restarts (a new compositor, a new session bus, the window opened again), and
    // the host with it: the grants hold, and nothing is asked.
    const auto logBefore = hostLog().size();
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    EXPECT_EQ(settings::SettingsStore(defaults).boolean("gnomeRemoteControlAllowed"), false);
    {
        // Allowed again, by hand as well, before the computer restarts.
        ASSERT_TRUE(settings::SettingsStore(defaults).set("gnomeRemoteControlAllowed", true));
    }
    window.reset();
    session.reset();
    session = start();
    ASSERT_TRUE(session->unavailable().empty()) << session->unavailable();
    window = eventLog(*session);
    ASSERT_TRUE(window);
    net->extraEnvironment = session->environment();
    driver = startDriver();
    EXPECT_EQ(desktopPermissions(*driver), "screen granted input granted");
    seeAndControl(phone, seed, *window, "three", "computer-restarted", 0.625, 0.25);
    const auto log = hostLog().substr(logBefore);
    EXPECT_EQ(log.find("asking the person"), std::string::npos) << log;
    EXPECT_EQ(log.find("not allowed on this computer"), std::string::npos) << log;

    // The clipboard, both ways, while a GTK window has the focus.
    auto clipboard = clipboardWindow();
    // A copy made the moment a window comes to the front may not take (GTK asks before the
    // keyboard's focus has reached it, and the compositor refuses): as a person would, copy again.
    std::optional<json> local;
    std::size_t asked = 0;
    for (int attempt = 0; attempt < 3 && !local; ++attempt) {
        std::this_thread::sleep_for(500ms);
        ::kill(clipboard->pid(), SIGUSR1);
        ++asked;
        local = phone.await("received", "clipboard", 4s);
    }
    ASSERT_TRUE(local) << clipboard->log() << hostLog();
    EXPECT_EQ((*local)["message"]["clipboard"]["_0"], "copied on the computer");
    // Every copy asked for is made before the phone's text goes there: on a loaded machine the
    // report of one copy may come while the next is still to be made, which would then replace
    // the phone's text.
    const auto copies = [&] {
        const auto log = clipboard->log();
        std::size_t count = 0;
        for (auto at = log.find("COPIED"); at != std::string::npos; at = log.find("COPIED", at + 1)) ++count;
        return count;
    };
    EXPECT_TRUE(within(10s, [&] { return copies() >= asked; })) << clipboard->log();
    phone.send({{"clipboard", {{"_0", "typed on the phone"}}}});
    ASSERT_TRUE(phone.roundTrip(2));
    EXPECT_TRUE(within(10s, [&] {
        ::kill(clipboard->pid(), SIGUSR2);
        std::this_thread::sleep_for(300ms);
        return clipboard->log().find("PASTE 'typed on the phone'") != std::string::npos;
    })) << clipboard->log() << hostLog();
    // What the phone put there does not come back to it.
    EXPECT_FALSE(phone.await("received", "clipboard", 1500ms)) << phone.transcript();

    clipboard->stop();

    // An extra display of the phone's size: listed to every device as the phone's, and watched.
    phone.send({{"createVirtualDisplay", {{"width", 390}, {"height", 844}, {"moveFrontWindow", false}}}});
    std::optional<json> extra, listed, extraKey;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!(extra && listed && extraKey) && std::chrono::steady_clock::now() < until) {
        auto report = phone.awaitAny({"received", "video"}, 10s);
        if (!report) break;
        if (report->value("kind", "") == "welcome") extra = report;
        if (report->value("kind", "") == "sources") listed = report;
        if (extra && report->value("event", "") == "video" && report->value("keyframe", false)) extraKey = report;
    }
    ASSERT_TRUE(extra && listed && extraKey) << phone.transcript() << hostLog();
    EXPECT_EQ((*extra)["message"]["welcome"]["displays"][0]["pixelWidth"], 640);
    EXPECT_EQ((*extra)["message"]["welcome"]["displays"][0]["pixelHeight"], 844);
    EXPECT_EQ((*extraKey)["width"], 640);
    EXPECT_EQ((*extraKey)["height"], 844);
    const auto& displays = (*listed)["message"]["sources"]["displays"];
    ASSERT_EQ(displays.size(), 2u) << listed->dump();
    EXPECT_EQ(displays[1]["name"], "Phone-sized screen");
    EXPECT_EQ(displays[1]["isVirtual"], true);

    // A window: listed, then watched on its own.
    phone.send({{"listSources", json::object()}});
    auto sources = phone.await("received", "sources", 10s);
    ASSERT_TRUE(sources) << phone.transcript();
    const auto& windows = (*sources)["message"]["sources"]["windows"];
    ASSERT_FALSE(windows.empty()) << sources->dump();
    std::uint32_t chosen = windows[0]["id"].get<std::uint32_t>();
    for (const auto& listedWindow : windows)
        if (listedWindow.value("title", "") == "event log") chosen = listedWindow["id"].get<std::uint32_t>();
    phone.send({{"selectSource", {{"_0", {{"window", {{"_0", chosen}}}}}}}});
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    auto windowKey = nextKeyframe(phone);
    ASSERT_TRUE(windowKey) << hostLog();
    EXPECT_TRUE(driver->waitForText("Pocket now watching window(" + std::to_string(chosen) + ")", 10s))
        << driver->transcriptText();
    // The window's picture is the window's size (it fills the screen), and a touch of it lands
    // where it was made: a move, and a click, each at its point of the window.
    EXPECT_EQ((*windowKey)["width"], 1280) << windowKey->dump();
    EXPECT_EQ((*windowKey)["height"], 720) << windowKey->dump();
    phone.send({{"pointerMove", {{"x", 0.85}, {"y", 0.35}}}});
    EXPECT_TRUE(within(10s, [&] { return window->log().find("MOTION 1088 252") != std::string::npos; }))
        << window->log() << hostLog();
    phone.send({{"pointerMove", {{"x", 0.10}, {"y", 0.50}}}});
    phone.send({{"mouseDown", {{"_0", 0}}}});
    phone.send({{"mouseUp", {{"_0", 0}}}});
    EXPECT_TRUE(within(10s, [&] { return window->log().find("CLICK button=1 128 360") != std::string::npos; }))
        << window->log() << hostLog();

    // While the phone watches, GNOME Shell's top bar says the screen is shared (with the windows
    // closed, as the desktop was before).
    if (shell) {
        phone.send({{"selectSource", {{"_0", {{"display", {{"_0", 1}}}}}}}});
        EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
        EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript();
        window.reset();
        std::this_thread::sleep_for(1s);
        const auto during = files.file("top-bar-sharing.png");
        ASSERT_TRUE(session->screenshot(during));
        // The sharing indicator: an amber pill (a screen and a cross) left of the recording dot
        // that screenshots show, at the bar's right end.
        EXPECT_EQ(amberPixels(before, files.file("before.rgb")), 0) << before;
        EXPECT_GT(amberPixels(during, files.file("during.rgb")), 500) << during;

        // The person stops the sharing with the indicator's cross: the phone hears that the
        // permission is missing, and its next look gets no picture either, until the person
        // allows it again at the computer (the popover's "Allow Again").
        // (The click's own session is stopped with the rest, so its end is no report.)
        session->act({"click:1176,15"});
        EXPECT_EQ(nextStatus(phone, 10s), "permissionRequired") << phone.transcript() << hostLog();
        EXPECT_NE(hostLog().find("GNOME ended the session"), std::string::npos) << hostLog();
        driver->writeLine("stopped");
        EXPECT_TRUE(driver->waitForText("driver: stopped the sharing was stopped from GNOME's top bar", 5s))
            << driver->transcriptText();
        phone.send({{"selectSource", {{"_0", {{"display", {{"_0", 1}}}}}}}});
        EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
        EXPECT_EQ(nextStatus(phone), "permissionRequired") << phone.transcript() << hostLog();
        EXPECT_FALSE(nextKeyframe(phone, 3s)) << hostLog();
        EXPECT_EQ(desktopPermissions(*driver), "screen refused input refused");
        // Kept in the settings (with mutter still there), so a restart does not lift it.
        EXPECT_TRUE(within(5s, [&] { return settings::SettingsStore(defaults).boolean("gnomeSharingStopped") == true; }));
        driver->writeLine("allow-again");
        EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input granted"; }));
        phone.send({{"selectSource", {{"_0", {{"display", {{"_0", 1}}}}}}}});
        EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
        EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
        EXPECT_TRUE(nextKeyframe(phone)) << hostLog();
        EXPECT_TRUE(within(5s, [&] { return !settings::SettingsStore(defaults).value("gnomeSharingStopped"); }));
    }
    phone.command({{"op", "close"}});
    driver->writeLine("quit");
    driver->finish(10s);
}

// What the phone's controls do on GNOME, with the phone watching the screen: the deck's edit
// buttons (a Mac's chords, Command and the letter) select all, copy, paste and undo in a GTK and
// a Qt text field; the GTK field's first paste after the phone set the clipboard gets the
// phone's text; and each of the phone's named actions does GNOME's own thing, checked as GNOME Shell
// tells it (the tests' probe extension), or, where GNOME has none (bare mutter has none of the
// shell's), is answered in the host's log, once, with its reason.
TEST_P(GnomeEndToEnd, TheDecksChordsTheFirstPasteAndEachActionDoGnomesOwnThing) {
    const bool shell = GetParam();
    auto session = startSession(shell);
    if (!session->unavailable().empty()) GTEST_SKIP() << session->unavailable();
    auto log = eventLog(*session);
    ASSERT_TRUE(log) << "the event log window did not map";
    // The host reads and writes the session's own settings (GNOME's shortcuts, its notification
    // switch), as any program of a desktop session does.
    net->extraEnvironment = session->environment();
    for (const auto& setting : session->wrap({}))
        if (setting.rfind("XDG_CONFIG_HOME=", 0) == 0) net->extraEnvironment.push_back(setting);
    auto driver = startDriver();
    Phone phone(net->lan);
    const auto seed = makeSeed(files, "pocket", 7);
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full").empty());
    driver->writeLine("allow-screen");
    driver->writeLine("allow-input");
    EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input granted"; }));
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();

    int pings = 0;
    const auto settle = [&] { EXPECT_TRUE(phone.roundTrip(++pings)) << phone.transcript(); };
    const auto key = [&](const char* kind, int code, int modifiers = 0) {
        phone.send({{kind, {{"keyCode", code}, {"modifiers", modifiers}}}});
    };
    const auto deck = [&](int code, int modifiers = 8) {  // Command
        key("keyDown", code, modifiers);
        key("keyUp", code, modifiers);
    };
    const auto nextClipboard = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    };
    // A window that opened in the middle of the screen, clicked as a person would until it has
    // the keyboard (GNOME Shell keeps the focus where it was); `focused` tells when it has.
    const auto click = [&](const std::function<bool()>& focused) {
        return within(20s, [&] {
            if (focused()) return true;
            session->act({"click:640,360"});
            return within(1s, focused);
        });
    };

    // The deck's edit chords in a GTK and a Qt text field.
    std::unique_ptr<ChildProcess> qt;
    struct Field {
        const char* toolkit;
        std::function<ChildProcess*()> open;
    };
    const Field fields[] = {
        {"GTK", [&] { return log.get(); }},
        {"Qt", [&]() -> ChildProcess* {
             qt = std::make_unique<ChildProcess>(
                 session->wrap({"QT_QPA_PLATFORM=wayland", buildPath("tests/tools/text_field/text_field")}),
                 session->logFile("qt-field"));
             if (!within(30s, [&] { return qt->log().find("MAPPED") != std::string::npos; })) return nullptr;
             return qt.get();
         }},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.toolkit);
        auto* window = f.open();
        ASSERT_TRUE(window) << f.toolkit << " did not map";
        const auto typed = [&] { return WaylandSession::typedText(window->log()); };
        const std::string text = std::string("hello ") + f.toolkit;
        // Typed once the field has the keyboard (the Qt window is clicked as a person would).
        if (window == qt.get()) {
            ASSERT_TRUE(click([&] {
                phone.send({{"typeText", {{"_0", "x"}}}});
                const bool arrived = within(1s, [&] { return !typed().empty(); });
                if (arrived) {
                    key("keyDown", 51);  // the typed probe deleted again
                    key("keyUp", 51);
                    within(5s, [&] { return typed().empty(); });
                }
                return arrived;
            })) << window->log();
        }
        phone.send({{"typeText", {{"_0", text}}}});
        ASSERT_TRUE(within(10s, [&] { return typed() == text; })) << window->log() << hostLog();
        deck(0);  // select all
        deck(8);  // copy
        EXPECT_EQ(nextClipboard(5s), std::optional<std::string>(text)) << hostLog();
        key("keyDown", 124);  // to the end, unselected
        key("keyUp", 124);
        deck(9);  // paste
        EXPECT_TRUE(within(10s, [&] { return typed() == text + text; })) << window->log();
        deck(6);  // undo
        EXPECT_TRUE(within(10s, [&] { return typed() == text; })) << window->log();
        if (window != log.get()) continue;
        // The phone's text is there at the GTK field's first paste once the host has read it,
        // each time, with the field's own copy on the clipboard before.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::string pasted = "from the phone, round " + std::to_string(round);
            deck(0);  // select all
            phone.send({{"clipboard", {{"_0", pasted}}}});
            settle();
            deck(9);  // pasted over it
            EXPECT_TRUE(within(10s, [&] { return typed() == pasted; })) << window->log() << hostLog();
            phone.send({{"typeText", {{"_0", " kept"}}}});
            ASSERT_TRUE(within(10s, [&] { return typed() == pasted + " kept"; })) << window->log();
            deck(0);
            deck(8);  // copied
            EXPECT_EQ(nextClipboard(5s), std::optional<std::string>(pasted + " kept")) << hostLog();
        }
    }
    qt.reset();

    const auto copied = files.file("copied.txt");
    std::ofstream(copied) << "copied in GTK";
    std::vector<std::unique_ptr<ChildProcess>> windows;
    // A GTK window of the application `app`, in front.
    const auto window = [&](const std::string& app) {
        windows.push_back(std::make_unique<ChildProcess>(
            session->wrap({"/usr/bin/python3", sourcePath("tests/support/wayland/clipboard_window.py"), copied, app}),
            session->logFile(app)));
        auto& opened = *windows.back();
        EXPECT_TRUE(within(20s, [&] { return opened.log().find("MAPPED") != std::string::npos; })) << opened.log();
        EXPECT_TRUE(click([&] { return opened.log().find("FOCUSED") != std::string::npos; })) << opened.log();
        return &opened;
    };

    // The named actions.
    const auto action = [&](const char* name) {
        phone.send({{"action", {{"_0", name}}}});
        settle();
    };
    const auto refused = [&](const char* name) {
        return within(5s, [&] {
            return hostLog().find(std::string("the action ") + name + " is not done here: ") != std::string::npos;
        });
    };
    // GNOME Shell on a busy machine can take seconds to act on a key it was sent.
    const auto shows = [&](const std::function<bool(const json&)>& test) {
        return within(10s, [&] {
            const auto state = json::parse(session->shellState(), nullptr, false);
            return state.is_object() && test(state);
        });
    };
    const auto windowOf = [](const json& state, const std::string& app) -> json {
        for (const auto& w : state["windows"])
            if (w.value("app", "") == app) return w;
        return nullptr;
    };
    // Out of the overview and the notification list, as a person leaves them.
    const auto leave = [&] {
        within(10s, [&] {
            const auto state = json::parse(session->shellState(), nullptr, false);
            if (state.is_object() && !state.value("overview", true) && !state.value("notificationList", true))
                return true;
            session->act({"key:ff1b"});
            return false;
        });
    };
    struct Row {
        const char* action;
        std::function<void()> before;  // makes what the action acts on
        std::function<bool()> done;    // the effect, as GNOME tells it; empty: not on this desktop
    };
    const auto nothing = [] {};
    std::vector<Row> rows;
    if (shell) {
        rows = {
            {"nextSpace", nothing, [&] { return shows([](const json& s) { return s["activeWorkspace"] == 1; }); }},
            {"previousSpace", nothing, [&] { return shows([](const json& s) { return s["activeWorkspace"] == 0; }); }},
            {"missionControl", nothing, [&] { return shows([](const json& s) { return s["overview"] == true; }); }},
            {"missionControl", nothing, [&] { return shows([](const json& s) { return s["overview"] == false; }); }},
            {"launchpad", nothing, [&] { return shows([](const json& s) { return s["appGrid"] == true; }); }},
            // With no full-screen window on the screen (GNOME Shell opens no list over one, its top
            // bar hidden then), and once the window has gone (the focus moving closes the list).
            {"notificationCenter",
             [&] {
                 leave();
                 log.reset();
                 EXPECT_TRUE(shows([](const json& s) { return s["windows"].empty(); })) << session->shellState();
             },
             [&] { return shows([](const json& s) { return s["notificationList"] == true; }); }},
            // The overview, where what the person types is searched for.
            {"spotlight", leave,
             [&] {
                 if (!shows([](const json& s) { return s["overview"] == true; })) return false;
                 phone.send({{"typeText", {{"_0", "files"}}}});
                 return shows([](const json& s) { return s["searchText"] == "files"; });
             }},
            {"doNotDisturb", leave, [&] { return shows([](const json& s) { return s["showBanners"] == false; }); }},
            {"doNotDisturb", nothing, [&] { return shows([](const json& s) { return s["showBanners"] == true; }); }},
            {"minimizeWindow", [&] { window("test.minimise"); },
             [&] { return shows([&](const json& s) { return windowOf(s, "test.minimise").value("minimized", false); }); }},
            {"closeWindow", [&] { window("test.close"); },
             [&] { return shows([&](const json& s) { return windowOf(s, "test.close").is_null(); }); }},
        };
    } else {
        // mutter's own shortcuts; nothing of the shell's.
        rows = {
            {"closeWindow", [&] { window("test.close"); },
             [&] { return within(10s, [&] { return !windows.back()->running(); }); }},
            {"missionControl", nothing, {}},
            {"launchpad", nothing, {}},
            {"spotlight", nothing, {}},
            {"notificationCenter", nothing, {}},
            {"doNotDisturb", nothing, {}},
        };
    }
    // Nowhere on GNOME: a view of one application's windows, hiding or quitting an application,
    // ending the one in front (GNOME does not tell which it is), showing the desktop (no shortcut
    // is set for it unless the person sets one), dictation; and no logind or screen shield in the
    // test's session to lock it.
    for (const char* name : {"appExpose", "hideApp", "quitApp", "forceQuit", "showDesktop", "dictation", "lockScreen"})
        rows.push_back({name, nothing, {}});
    for (const auto& row : rows) {
        row.before();
        action(row.action);
        if (row.done)
            EXPECT_TRUE(row.done()) << row.action << "\n" << session->shellState() << "\n" << hostLog();
        else {
            EXPECT_TRUE(refused(row.action)) << row.action << " is not on this desktop, and the log says why\n" << hostLog();
            EXPECT_TRUE(within(5s, [&] { return settle(), toldNotDone(phone, hostLog(), row.action); }))
                << row.action << " is not on this desktop, and the phone is told why\n" << phone.transcript();
        }
    }
    if (!shell)
        EXPECT_NE(hostLog().find("the action missionControl is not done here: mutter alone has no overview"),
                  std::string::npos)
            << hostLog();
    // Said once, however often asked.
    action("appExpose");
    const auto said = hostLog();
    const std::string line = "the action appExpose is not done here: ";
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;

    // With remote control withdrawn, no action is done either.
    if (shell) {
        driver->writeLine("withdraw-input");
        EXPECT_TRUE(within(5s, [&] { return desktopPermissions(*driver) == "screen granted input notAsked"; }));
        action("missionControl");
        EXPECT_FALSE(shows([](const json& s) { return s["overview"] == true; })) << session->shellState();
    }
    phone.command({{"op", "close"}});
    driver->writeLine("quit");
    driver->finish(10s);
}

INSTANTIATE_TEST_SUITE_P(Compositors, GnomeEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "GnomeShell" : "Mutter"; });

}  // namespace
}  // namespace qm::test
