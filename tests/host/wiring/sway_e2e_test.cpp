// The host serving the scripted phone from a wlroots desktop with nobody at the computer: a
// headless sway of the test's own (run as the unprivileged test user), the host driver in it.
// Nothing is asked of anyone: a paired phone sees the screen at its size as grim sees it, moves
// the pointer, clicks and types into a Wayland window, and the clipboard crosses both ways while
// that window has the focus; after the host restarts, all of it again. One sway for all of it.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/data_control.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/sway_session.h"
#include "tests/support/wayland_session.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::test {
namespace {

// A picture read back as 320x200 raw RGB (through the file `raw`); empty when it cannot be read.
std::vector<unsigned char> smallRgb(const std::vector<std::string>& command, const std::string& raw) {
    if (run(command).exit_status != 0) return {};
    std::ifstream file(raw, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The mean difference per colour sample of two pictures of one size; 255 when they differ in it.
double meanDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.empty() || a.size() != b.size()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

class SwayEndToEnd : public HostEndToEnd {
protected:
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        auto status = phone.await("received", "captureStatus", limit);
        return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
    }
    static std::optional<json> nextKeyframe(Phone& phone, std::chrono::milliseconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto video = phone.await("video", "", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      until - std::chrono::steady_clock::now()));
            if (!video) return std::nullopt;
            if (video->value("keyframe", false)) return video;
        }
        return std::nullopt;
    }
    static void key(Phone& phone, const char* kind, int code, int modifiers = 0) {
        phone.send({{kind, {{"keyCode", code}, {"modifiers", modifiers}}}});
    }
    // The phone's Ctrl+letter (59 is the control key, modifier 2).
    static void control(Phone& phone, int code) {
        key(phone, "keyDown", 59, 2);
        key(phone, "keyDown", code, 2);
        key(phone, "keyUp", code, 2);
        key(phone, "keyUp", 59);
    }
    static std::optional<std::string> nextClipboard(Phone& phone, std::chrono::milliseconds limit) {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }
    // The phone's pointer, a click and typed text reach the window, which logs them.
    void controls(Phone& phone, ChildProcess& window, double x, double y, const std::string& text) {
        const auto at = std::to_string(int(x * 1280)) + " " + std::to_string(int(y * 800));
        // Again, nudged, until the window has seen it: a pointer that comes onto a window is
        // told as its arrival there, which the window does not log as a move.
        EXPECT_TRUE(within(10s, [&] {
            phone.send({{"pointerMove", {{"x", x + 0.01}, {"y", y}}}});
            phone.send({{"pointerMove", {{"x", x}, {"y", y}}}});
            return within(300ms, [&] { return window.log().find("MOTION " + at) != std::string::npos; });
        })) << window.log();
        phone.send({{"mouseDown", {{"_0", 0}}}});  // the left button
        phone.send({{"mouseUp", {{"_0", 0}}}});
        EXPECT_TRUE(within(10s, [&] { return window.log().find("CLICK button=1 " + at) != std::string::npos; }))
            << window.log();
        phone.send({{"typeText", {{"_0", text}}}});
        EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window.log()).find(text) != std::string::npos; }))
            << window.log();
    }
    // The first picture of a recorded stream against grim's screenshot of the screen as it is.
    void looksLikeGrim(Phone& phone, SwaySession& session, const std::string& stream, const std::string& tag) {
        ASSERT_TRUE(session.screenshot(seeds.file(tag + ".png")));
        phone.command({{"op", "recordVideo"}, {"path", seeds.file(tag + "-rest.hevc")}});
        ASSERT_TRUE(phone.roundTrip(5));
        const auto seen = smallRgb({"ffmpeg", "-v", "error", "-y", "-i", stream, "-frames:v", "1", "-vf", "scale=320:200",
                                    "-f", "rawvideo", "-pix_fmt", "rgb24", seeds.file(tag + "-seen.rgb")},
                                   seeds.file(tag + "-seen.rgb"));
        const auto grim = smallRgb({"convert", seeds.file(tag + ".png"), "-resize", "320x200!", "-depth", "8",
                                    "rgb:" + seeds.file(tag + ".rgb")},
                                   seeds.file(tag + ".rgb"));
        ASSERT_EQ(seen.size(), 320u * 200u * 3u) << stream;
        const double difference = meanDifference(seen, grim);
        EXPECT_LT(difference, 6.0) << stream << " against " << seeds.file(tag + ".png");
        if (difference >= 6.0) {
            // Both kept for a person to look at.
            const std::string kept = keptPicturePath("sway-e2e-" + tag);
            run({"ffmpeg", "-v", "error", "-y", "-i", stream, "-frames:v", "1", kept + "-seen.png"});
            std::filesystem::copy_file(seeds.file(tag + ".png"), kept + "-grim.png",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(stream, kept + ".hevc", std::filesystem::copy_options::overwrite_existing);
            std::printf("kept: %s-seen.png, %s-grim.png\n", kept.c_str(), kept.c_str());
        }
    }
    TempDir seeds;
};

TEST_F(SwayEndToEnd, APhoneSeesAndControlsASwayDesktopWithNobodyThereAndAfterARestart) {
    for (const char* program : {"ffmpeg", "convert", "grim"}) QM_REQUIRE_PROGRAM(program);
    SwaySession session;
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    // The desktop's clipboard as any program there reads it: the phone's text is pasted once it
    // holds it.
    std::string problem;
    auto desktopClipboard =
        platform_wayland::DataControlClipboard::make(platform_wayland::Connection::open(session.socket(), &problem), &problem);
    ASSERT_TRUE(desktopClipboard) << problem;
    const auto holds = [&](const std::string& text) {
        return within(10s, [&] { return desktopClipboard->text() == text; });
    };
    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    EXPECT_NE(hostLog().find("desktop: Wayland (wlroots: screen copy, virtual pointer and keyboard, clipboard control, "
                             "window list)"),
              std::string::npos)
        << hostLog();
    driver->writeLine("desktop-permissions");
    EXPECT_TRUE(driver->waitForText("driver: desktop-permissions screen granted input granted"))
        << driver->transcriptText();

    // Paired, the phone sees the screen at once: HEVC at the output's size, its first picture
    // the one grim takes.
    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 7);
    const auto stream = seeds.file("screen.hevc");
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full", "",
                      [&] { phone.command({{"op", "recordVideo"}, {"path", stream}}); })
                     .empty());
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    auto keyframe = nextKeyframe(phone);
    ASSERT_TRUE(keyframe) << phone.transcript() << hostLog();
    EXPECT_EQ((*keyframe)["codec"], "hevc");
    EXPECT_EQ((*keyframe)["width"], 1280);
    EXPECT_EQ((*keyframe)["height"], 800);
    looksLikeGrim(phone, session, stream, "grim");

    // The pointer, a click and typing reach the window.
    controls(phone, *window, 0.25, 0.4, "Hi there!");

    // The clipboard, both ways, with the window in front: the phone's text pasted there, the
    // window's copied text on the phone, once.
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", " from the phone"}}}}}});
    ASSERT_TRUE(holds(" from the phone")) << hostLog();
    control(phone, 9);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] {
        return WaylandSession::typedText(window->log()) == "Hi there! from the phone";
    })) << window->log();
    EXPECT_EQ(nextClipboard(phone, 1s), std::nullopt) << "the phone's own text came back";
    control(phone, 0);  // Ctrl+A
    control(phone, 8);  // Ctrl+C
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("Hi there! from the phone")) << hostLog();

    // The host restarts, with nobody at the computer: the phone sees and controls the screen as
    // before, without anything asked of anyone.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    const auto again = seeds.file("again.hevc");
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    phone.command({{"op", "recordVideo"}, {"path", again}});
    phone.send({{"requestKeyframe", json::object()}});  // in the recording, whenever it began
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    keyframe = nextKeyframe(phone);
    ASSERT_TRUE(keyframe) << phone.transcript();
    EXPECT_EQ((*keyframe)["width"], 1280);
    EXPECT_EQ((*keyframe)["height"], 800);
    looksLikeGrim(phone, session, again, "grim-again");
    controls(phone, *window, 0.75, 0.5, " again");
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", "second"}}}}}});
    ASSERT_TRUE(holds("second")) << hostLog();
    control(phone, 0);  // Ctrl+A
    control(phone, 9);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window->log()) == "second"; })) << window->log();
    // And the window's own text back on the phone.
    phone.send({{"typeText", {{"_0", " and back"}}}});
    ASSERT_TRUE(within(10s, [&] { return WaylandSession::typedText(window->log()) == "second and back"; }))
        << window->log();
    control(phone, 0);  // Ctrl+A
    control(phone, 8);  // Ctrl+C
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("second and back")) << hostLog();

    // The deck's edit buttons, a Mac's chords (Command and the letter), select all, copy, paste
    // and undo there as well.
    const auto deck = [&](int code, int modifiers = 8) {  // Command
        key(phone, "keyDown", code, modifiers);
        key(phone, "keyUp", code, modifiers);
    };
    const auto typed = [&] { return WaylandSession::typedText(window->log()); };
    key(phone, "keyDown", 124);  // the copy left everything selected
    key(phone, "keyUp", 124);
    phone.send({{"typeText", {{"_0", " deck"}}}});
    ASSERT_TRUE(within(10s, [&] { return typed() == "second and back deck"; })) << window->log();
    deck(0);  // select all
    deck(8);  // copy
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("second and back deck")) << hostLog();
    key(phone, "keyDown", 124);  // to the end, unselected
    key(phone, "keyUp", 124);
    deck(9);  // paste
    EXPECT_TRUE(within(10s, [&] { return typed() == "second and back decksecond and back deck"; })) << window->log();
    deck(6);  // undo
    EXPECT_TRUE(within(10s, [&] { return typed() == "second and back deck"; })) << window->log();

    // The phone's text is there at the GTK field's first paste once the host has read it, each
    // time, with the field's own copy on the clipboard before.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "from the phone, round " + std::to_string(round);
        deck(0);  // select all
        phone.send({{"clipboard", {{"_0", text}}}});
        ASSERT_TRUE(phone.roundTrip(20 + round)) << phone.transcript();
        deck(9);  // pasted over it
        EXPECT_TRUE(within(10s, [&] { return typed() == text; })) << window->log() << hostLog();
        phone.send({{"typeText", {{"_0", " kept"}}}});
        ASSERT_TRUE(within(10s, [&] { return typed() == text + " kept"; })) << window->log();
        deck(0);
        deck(8);  // copied
        EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>(text + " kept")) << hostLog();
    }
}

// Every window in sway's tree whose app_id is `app`, with the workspace it is on.
std::vector<std::string> workspacesOf(const json& node, const std::string& app, const std::string& workspace = "") {
    std::vector<std::string> out;
    if (!node.is_object()) return out;
    const auto here = node.value("type", "") == "workspace" ? node.value("name", "") : workspace;
    if (node.contains("app_id") && node["app_id"].is_string() && node["app_id"] == app) out.push_back(here);
    for (const char* children : {"nodes", "floating_nodes"})
        if (node.contains(children))
            for (const auto& child : node[children]) {
                auto more = workspacesOf(child, app, here);
                out.insert(out.end(), more.begin(), more.end());
            }
    return out;
}

// The phone's named actions on sway: each done through sway's IPC and checked as sway reports
// it (its workspaces, its tree); an action sway has none for is answered in the host's log, once,
// with its reason.
TEST_F(SwayEndToEnd, EachActionDoesSwaysOwnThing) {
    SwaySession session;
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    std::string ipc;
    for (const auto& setting : session.environment())
        if (setting.rfind("SWAYSOCK=", 0) == 0) ipc = setting.substr(9);
    const auto swaymsg = [&](const char* type) {
        return json::parse(run({"swaymsg", "-s", ipc, "-r", "-t", type}, 10s).output, nullptr, false);
    };
    const auto focusedWorkspace = [&] {
        for (const auto& w : swaymsg("get_workspaces"))
            if (w.value("focused", false)) return w.value("name", "");
        return std::string();
    };
    const auto focusedApp = [&] {
        std::function<std::string(const json&)> find = [&](const json& node) -> std::string {
            if (!node.is_object()) return {};
            if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string())
                return node["app_id"].get<std::string>();
            for (const char* children : {"nodes", "floating_nodes"})
                if (node.contains(children))
                    for (const auto& child : node[children])
                        if (auto found = find(child); !found.empty()) return found;
            return {};
        };
        return find(json::parse(session.tree(), nullptr, false));
    };
    const auto windowsOf = [&](const std::string& app) { return workspacesOf(session.tree().empty() ? json() : json::parse(session.tree(), nullptr, false), app); };

    // A window on workspace 2, and the event log on 1, in front.
    ASSERT_TRUE(session.command("workspace 2"));
    const auto copied = seeds.file("copied.txt");
    std::ofstream(copied) << "x";
    std::vector<std::unique_ptr<ChildProcess>> windows;
    // A GTK window of the application `app`, in front; a second one of an application opens in
    // the first one's process.
    const auto window = [&](const std::string& app) {
        const auto before = windowsOf(app).size();
        windows.push_back(std::make_unique<ChildProcess>(
            session.wrap({"/usr/bin/python3", sourcePath("tests/support/wayland/clipboard_window.py"), copied, app}),
            session.logFile("window-" + std::to_string(windows.size()))));
        EXPECT_TRUE(within(30s, [&] { return windowsOf(app).size() == before + 1; })) << session.tree();
        // In front, as a person's click would put it.
        EXPECT_TRUE(within(10s, [&] {
            session.command("[app_id=\"" + app + "\"] focus");
            return focusedApp() == app;
        })) << session.tree();
        return windows.size() - 1;
    };
    window("test.two");
    ASSERT_TRUE(session.command("workspace 1"));
    auto log = session.startEventLog();
    ASSERT_TRUE(log) << "the event log window did not map";
    ASSERT_EQ(focusedWorkspace(), "1");
    ASSERT_TRUE(session.command("[app_id=\"test.quillmere.eventlog\"] fullscreen disable"));

    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "full").empty());
    // Input counts once the phone sees the screen.
    ASSERT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_EQ(nextStatus(phone), "ready") << phone.transcript() << hostLog();
    int pings = 0;
    const auto action = [&](const char* name) {
        phone.send({{"action", {{"_0", name}}}});
        EXPECT_TRUE(phone.roundTrip(++pings)) << phone.transcript();
    };
    const auto refused = [&](const char* name) {
        return within(5s, [&] {
            return hostLog().find(std::string("the action ") + name + " is not done here: ") != std::string::npos;
        });
    };
    const auto where = [&](const std::string& app, std::vector<std::string> want) {
        return within(10s, [&] { return windowsOf(app) == want; });
    };
    std::size_t last = 0;

    struct Row {
        const char* action;
        std::function<void()> before;
        std::function<bool()> done;  // the effect as sway reports it; empty: not on this desktop
    };
    const Row rows[] = {
        {"nextSpace", [] {}, [&] { return within(5s, [&] { return focusedWorkspace() == "2"; }); }},
        {"previousSpace", [] {}, [&] { return within(5s, [&] { return focusedWorkspace() == "1"; }); }},
        {"closeWindow", [&] { last = window("test.close"); },
         [&] { return where("test.close", {}) && within(10s, [&] { return !windows[last]->running(); }); }},
        {"minimizeWindow", [&] { window("test.minimise"); }, [&] { return where("test.minimise", {"__i3_scratch"}); }},
        {"forceQuit", [&] { last = window("test.force"); },
         [&] { return within(10s, [&] { return !windows[last]->running(); }) && where("test.force", {}); }},
        // Every window of the application in front, and no other application's.
        {"quitApp", [&] { window("test.quit"); window("test.quit"); },
         [&] { return where("test.quit", {}) && where("test.two", {"2"}) && where("test.minimise", {"__i3_scratch"}); }},
        // No overview, application grid, search, desktop to show, notification list or
        // do-not-disturb in sway itself, and no logind in the test's namespace.
        {"missionControl", [] {}, {}},
        {"appExpose", [] {}, {}},
        {"launchpad", [] {}, {}},
        {"spotlight", [] {}, {}},
        {"showDesktop", [] {}, {}},
        {"notificationCenter", [] {}, {}},
        {"doNotDisturb", [] {}, {}},
        {"lockScreen", [] {}, {}},
    };
    for (const auto& row : rows) {
        row.before();
        action(row.action);
        if (row.done)
            EXPECT_TRUE(row.done()) << row.action << " on workspace " << focusedWorkspace() << "\n" << session.tree() << "\n" << hostLog();
        else {
            EXPECT_TRUE(refused(row.action)) << row.action << " is not on sway, and the log says why\n" << hostLog();
            EXPECT_TRUE(within(5s, [&] { return phone.roundTrip(++pings), toldNotDone(phone, hostLog(), row.action); }))
                << row.action << " is not on sway, and the phone is told why\n" << phone.transcript();
        }
    }
}

}  // namespace
}  // namespace qm::test
