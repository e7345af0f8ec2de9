// The host serving the scripted phone from KDE Plasma's KWin with nobody at the computer: a
// headless KWin (one per run of this program: the tests a run holds share it, and ctest runs each
// in a run of its own), which trusts the host driver and this program as the host's desktop entry
// asks (X-KDE-Wayland-Interfaces), the driver in it. Nothing is asked of anyone:
// the host takes KWin's own interfaces and says so; the clipboard crosses both ways between a
// paired phone and a Wayland window that has the focus, after the host restarts too, and a GTK
// window's first paste gets the phone's text. KWin's virtual backend streams no picture of the
// screen (the phone hears it is interrupted, and the log says why) but does of a window: the
// phone watches one, sees it at its size and its touches land where they were made; the deck's
// edit chords edit a GTK and a Qt text field it watches; and each of the phone's named actions
// does KWin's own thing, checked as KWin tells it (its desktops, effects and window list), or is
// answered with the reason.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/wayland/connection.h"
#include "tests/host/wiring/phone_screen.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/kwin_session.h"
#include "tests/support/wayland_session.h"

#include <csignal>
#include <fstream>

namespace qm::test {
namespace {

class KWinEndToEnd : public HostEndToEnd {
protected:
    // The KWin the tests of this run share (started by the first that asks; a test skips when it
    // could not start).
    static std::unique_ptr<KWinSession>& shared() {
        static std::unique_ptr<KWinSession> session;
        return session;
    }
    static KWinSession* kwin() {
        auto& session = shared();
        if (!session) {
            KWinSession::Options options;
            options.trusted = {std::filesystem::canonical(driverPath), std::filesystem::canonical("/proc/self/exe")};
            session = std::make_unique<KWinSession>(options);
        }
        return session.get();
    }
    static void TearDownTestSuite() { shared().reset(); }
    static std::string nextStatus(Phone& phone, std::chrono::milliseconds limit = 20s) {
        auto status = phone.await("received", "captureStatus", limit);
        return status ? (*status)["message"]["captureStatus"]["_0"].get<std::string>() : "(none)";
    }
    static std::optional<std::string> nextClipboard(Phone& phone, std::chrono::milliseconds limit) {
        auto report = phone.await("received", "clipboard", limit);
        if (!report) return std::nullopt;
        return (*report)["message"]["clipboard"]["_0"].get<std::string>();
    }
    // The phone watches the listed window of that title: its first keyframe once the host said it
    // is ready; none when it was not listed or no picture came.
    std::optional<json> watchWindow(Phone& phone, const std::string& title) {
        // Asked again until the host's window list has caught up with a window just mapped.
        std::optional<json> sources;
        std::optional<std::uint32_t> chosen;
        within(10s, [&] {
            phone.send({{"listSources", json::object()}});
            sources = phone.await("received", "sources", 5s);
            if (sources)
                for (const auto& listed : (*sources)["message"]["sources"]["windows"])
                    if (listed.value("title", "") == title) chosen = listed["id"].get<std::uint32_t>();
            return chosen.has_value();
        });
        if (!sources) return std::nullopt;
        if (!chosen) {
            ADD_FAILURE() << "no window \"" << title << "\" in " << sources->dump();
            return std::nullopt;
        }
        phone.send({{"selectSource", {{"_0", {{"window", {{"_0", *chosen}}}}}}}});
        for (auto status = nextStatus(phone); status != "ready"; status = nextStatus(phone))
            if (status != "preparing") {
                ADD_FAILURE() << "the window's picture is " << status;
                return std::nullopt;
            }
        return nextKeyframe(phone);
    }
    TempDir seeds;
};

TEST_F(KWinEndToEnd, APhoneSharesTheClipboardOfAKWinDesktopWithNobodyThereAndAfterARestart) {
    auto& session = *kwin();
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto window = session.startEventLog("#2050c0", "#20a040");
    ASSERT_TRUE(window) << "the event log window did not map";
    // The person at the computer: KWin's fake input, as this program may use it.
    auto here = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
    auto person = here->openInjector(nullptr);
    ASSERT_TRUE(person);
    // The desktop's clipboard as any program there reads it: the phone's text is pasted once it
    // holds it.
    auto desktopClipboard = here->clipboard();
    ASSERT_TRUE(desktopClipboard);
    const auto holds = [&](const std::string& text) {
        return within(10s, [&] { return desktopClipboard->text() == text; });
    };
    const auto ctrlHere = [&](unsigned keycode) {
        person->key(37, true);
        person->key(keycode, true);
        person->key(keycode, false);
        person->key(37, false);
    };
    const auto typeHere = [&](const std::string& text) {
        for (const unsigned char c : text) person->typeKeysym(c);
        return within(10s, [&] { return WaylandSession::typedText(window->log()) == text; });
    };
    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    EXPECT_NE(hostLog().find("desktop: Wayland (KWin: screen cast, fake input, clipboard control, window list)"),
              std::string::npos)
        << hostLog();
    driver->writeLine("desktop-permissions");
    EXPECT_TRUE(driver->waitForText("driver: desktop-permissions screen granted input granted"))
        << driver->transcriptText();

    Phone phone(net->lan);
    const auto seed = makeSeed(seeds, "pocket", 7);
    ASSERT_FALSE(pair(*driver, phone, seed, "Pocket", "full").empty());
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "interrupted") << phone.transcript();
    EXPECT_TRUE(within(5s, [&] { return hostLog().find("agreed a picture format but brought no picture") != std::string::npos; }))
        << hostLog();
    // Text typed there by the person at the computer.
    ASSERT_TRUE(typeHere("Hi there!")) << window->log();

    // The clipboard, both ways, with the window in front.
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", " from the phone"}}}}}});
    ASSERT_TRUE(holds(" from the phone")) << hostLog();
    ctrlHere(55);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] {
        return WaylandSession::typedText(window->log()) == "Hi there! from the phone";
    })) << window->log();
    EXPECT_EQ(nextClipboard(phone, 1s), std::nullopt) << "the phone's own text came back";
    ctrlHere(38);  // Ctrl+A
    ctrlHere(54);  // Ctrl+C
    EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("Hi there! from the phone")) << hostLog();

    // The host restarts, with nobody at the computer: the phone controls the desktop as before.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(phone.await("ended"));
    driver->writeLine("quit");
    driver->finish(10s);
    driver = startDriver();
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    EXPECT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_TRUE(phone.await("received", "welcome", 10s)) << phone.transcript();
    phone.command({{"op", "send"}, {"message", {{"clipboard", {{"_0", "second"}}}}}});
    ASSERT_TRUE(holds("second")) << hostLog();
    ctrlHere(38);  // Ctrl+A
    ctrlHere(55);  // Ctrl+V
    EXPECT_TRUE(within(10s, [&] { return WaylandSession::typedText(window->log()) == "second"; })) << window->log();

    // The window, watched on its own: KWin streams its picture, at the window's size, and the
    // phone's touches of it land where they were made.
    const auto windowKey = watchWindow(phone, "event log");
    ASSERT_TRUE(windowKey) << phone.transcript() << hostLog();
    EXPECT_EQ((*windowKey)["width"], 1280) << windowKey->dump();
    EXPECT_EQ((*windowKey)["height"], 800) << windowKey->dump();
    EXPECT_TRUE(within(10s, [&] {
        phone.send({{"pointerMove", {{"x", 0.86}, {"y", 0.35}}}});
        phone.send({{"pointerMove", {{"x", 0.85}, {"y", 0.35}}}});
        return within(1s, [&] { return window->log().find("MOTION 1088 280") != std::string::npos; });
    })) << window->log() << hostLog();
    phone.send({{"pointerMove", {{"x", 0.10}, {"y", 0.50}}}});
    phone.send({{"mouseDown", {{"_0", 0}}}});
    phone.send({{"mouseUp", {{"_0", 0}}}});
    EXPECT_TRUE(within(10s, [&] { return window->log().find("CLICK button=1 128 400") != std::string::npos; }))
        << window->log() << hostLog();
}

// On KWin too the deck's edit buttons, sent as Command chords, select all, copy, paste and undo
// in a GTK and a Qt text field the phone watches; and a GTK window's first paste of what the
// phone put on the clipboard gets the phone's text.
TEST_F(KWinEndToEnd, TheDecksEditChordsEditGtkAndQtTextFieldsAndTheFirstPasteGetsThePhonesText) {
    auto& session = *kwin();
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    auto here = platform_desktop::openSessionBackend({"wayland", session.socket(), ""}, "", {});
    ASSERT_TRUE(here);
    auto desktopClipboard = here->clipboard();
    ASSERT_TRUE(desktopClipboard);
    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "full").empty());
    ASSERT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_EQ(nextStatus(phone), "interrupted") << phone.transcript();
    // The host announces itself as the kind whose chords are Command's (no "platform.windows") and
    // makes them this desktop's own.
    auto features = phone.await("received", "hostFeatures");
    ASSERT_TRUE(features) << phone.transcript();
    const auto announced = (*features)["message"]["hostFeatures"]["_0"];
    EXPECT_FALSE(announced.empty());
    EXPECT_EQ(std::count(announced.begin(), announced.end(), "platform.windows"), 0) << announced;
    const auto key = [&](const char* kind, int code, int modifiers) {
        phone.send({{kind, {{"keyCode", code}, {"modifiers", modifiers}}}});
    };
    const auto deck = [&](int code, int modifiers = 8) {  // Command
        key("keyDown", code, modifiers);
        key("keyUp", code, modifiers);
    };
    struct Field {
        const char* toolkit;
        const char* title;
        std::vector<std::string> argv;
    };
    const Field fields[] = {
        {"GTK", "event log", {"GDK_BACKEND=wayland", "/usr/bin/python3", sourcePath("tests/support/wayland/event_log.py")}},
        {"Qt", "text field", {"QT_QPA_PLATFORM=wayland", buildPath("tests/tools/text_field/text_field")}},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.toolkit);
        ChildProcess window(session.wrap(f.argv), session.logFile(f.toolkit));
        ASSERT_TRUE(within(30s, [&] { return window.log().find("MAPPED") != std::string::npos; })) << window.log();
        ASSERT_TRUE(watchWindow(phone, f.title)) << phone.transcript() << hostLog();
        const auto typed = [&] { return WaylandSession::typedText(window.log()); };
        const std::string text = std::string("hello ") + f.toolkit;
        phone.send({{"typeText", {{"_0", text}}}});
        ASSERT_TRUE(within(10s, [&] { return typed() == text; })) << window.log() << hostLog();
        deck(0);  // select all
        deck(8);  // copy
        EXPECT_TRUE(within(10s, [&] { return desktopClipboard->text() == text; })) << desktopClipboard->text().value_or("(none)");
        key("keyDown", 124, 0);  // to the end, unselected
        key("keyUp", 124, 0);
        deck(9);  // paste
        EXPECT_TRUE(within(10s, [&] { return typed() == text + text; })) << window.log();
        deck(6);  // undo
        EXPECT_TRUE(within(10s, [&] { return typed() == text; })) << window.log();
    }

    // A GTK window's first read of the phone's text, then its own copy reaching the phone.
    const auto copied = seeds.file("gtk-copied.txt");
    std::ofstream(copied) << "copied in GTK";
    ChildProcess window(session.wrap({"GDK_BACKEND=wayland", "/usr/bin/python3",
                                      sourcePath("tests/support/wayland/clipboard_window.py"), copied, "test.firstpaste"}),
                        session.logFile("first-paste"));
    ASSERT_TRUE(within(20s, [&] { return window.log().find("FOCUSED") != std::string::npos; })) << window.log();
    ASSERT_TRUE(watchWindow(phone, "clipboard window")) << phone.transcript() << hostLog();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::string text = "from the phone, round " + std::to_string(round);
        phone.send({{"clipboard", {{"_0", text}}}});
        ASSERT_TRUE(phone.roundTrip(10 + round)) << phone.transcript();
        const auto pastes = [&] {
            const auto log = window.log();
            std::size_t count = 0;
            for (auto at = log.find("PASTE"); at != std::string::npos; at = log.find("PASTE", at + 1)) ++count;
            return count;
        };
        const auto before = pastes();
        ::kill(window.pid(), SIGUSR2);
        ASSERT_TRUE(within(5s, [&] { return pastes() > before; })) << window.log();
        const auto log = window.log();
        EXPECT_NE(log.find("PASTE '" + text + "'", log.rfind("PASTE")), std::string::npos) << log;
        // As a person copies: in the window, after a click in it.
        phone.send({{"pointerMove", {{"x", 0.5}, {"y", 0.5}}}});
        phone.send({{"mouseDown", {{"_0", 0}}}});
        phone.send({{"mouseUp", {{"_0", 0}}}});
        ASSERT_TRUE(phone.roundTrip(20 + round)) << phone.transcript();
        ::kill(window.pid(), SIGUSR1);
        EXPECT_TRUE(within(5s, [&] { return desktopClipboard->text() == "copied in GTK"; }))
            << desktopClipboard->text().value_or("(none)");
        EXPECT_EQ(nextClipboard(phone, 5s), std::optional<std::string>("copied in GTK")) << window.log() << hostLog();
    }
}

// The phone's named actions on KWin: each done through KDE's own interfaces (KWin's global
// shortcuts, its D-Bus, its window list, its screen locker) and checked as KWin tells it: its
// current desktop, its active effects, whether it shows the desktop, its window list, whether
// the screen is locked; an action this session has nothing for (no Plasma shell, no KRunner
// here) is answered in the host's log, once, with its reason. The lock comes last: the desktop
// stays locked.
TEST_F(KWinEndToEnd, EachActionDoesKWinsOwnThing) {
    auto& session = *kwin();
    if (!session.unavailable().empty()) GTEST_SKIP() << session.unavailable();
    QM_REQUIRE_PROGRAM("busctl");
    // KDE's session bus, as a program of the session speaks it.
    const auto bus = [&](std::vector<std::string> words) {
        std::vector<std::string> argv{"busctl", "--user"};
        argv.insert(argv.end(), words.begin(), words.end());
        return run(session.wrap(argv), 10s).output;
    };
    const auto kwinCall = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"call", "org.kde.KWin"});
        return bus(words);
    };
    const auto currentDesktop = [&] { return kwinCall({"/KWin", "org.kde.KWin", "currentDesktop"}); };
    const auto activeEffects = [&] {
        return bus({"get-property", "org.kde.KWin", "/Effects", "org.kde.kwin.Effects", "activeEffects"});
    };
    const auto showingDesktop = [&] { return bus({"get-property", "org.kde.KWin", "/KWin", "org.kde.KWin", "showingDesktop"}); };
    const auto shortcut = [&](const std::string& name) {
        bus({"call", "org.kde.kglobalaccel", "/component/kwin", "org.kde.kglobalaccel.Component", "invokeShortcut", "s", name});
    };
    // Three desktops, the first one current.
    for (const char* name : {"Two", "Three"})
        kwinCall({"/VirtualDesktopManager", "org.kde.KWin.VirtualDesktopManager", "createDesktop", "us", "9", name});
    ASSERT_TRUE(within(5s, [&] { return kwinCall({"/VirtualDesktopManager", "org.freedesktop.DBus.Properties", "Get", "ss",
                                                  "org.kde.KWin.VirtualDesktopManager", "count"}) == "v u 3\n"; }));
    kwinCall({"/KWin", "org.kde.KWin", "setCurrentDesktop", "i", "1"});
    ASSERT_EQ(currentDesktop(), "i 1\n");

    // KWin's window list, as the host reads it.
    std::string problem;
    auto windowList = platform_desktop_session::WaylandWindows::make(
        platform_wayland::Connection::open(session.socket(), &problem), &problem);
    ASSERT_TRUE(windowList) << problem;
    const auto listed = [&](const std::string& app) {
        std::vector<platform_desktop_session::WaylandWindow> out;
        for (const auto& w : windowList->windows())
            if (w.appId == app) out.push_back(w);
        return out;
    };
    const auto copied = seeds.file("copied.txt");
    std::ofstream(copied) << "x";
    std::vector<std::unique_ptr<ChildProcess>> windows;
    // A GTK window of the application `app`, in front; a second one of an application opens in
    // the first one's process.
    const auto window = [&](const std::string& app) {
        const auto before = listed(app).size();
        windows.push_back(std::make_unique<ChildProcess>(
            session.wrap({"GDK_BACKEND=wayland", "/usr/bin/python3", sourcePath("tests/support/wayland/clipboard_window.py"),
                          copied, app}),
            session.logFile("window-" + std::to_string(windows.size()))));
        EXPECT_TRUE(within(30s, [&] {
            const auto now = listed(app);
            return now.size() == before + 1 && std::any_of(now.begin(), now.end(), [](const auto& w) { return w.active; });
        })) << app;
        return windows.size() - 1;
    };
    const auto gone = [&](const std::string& app) { return within(10s, [&] { return listed(app).empty(); }); };
    const auto minimised = [&](const std::string& app, std::size_t count) {
        return within(10s, [&] {
            const auto now = listed(app);
            return now.size() == count && std::all_of(now.begin(), now.end(), [](const auto& w) { return w.minimized; });
        });
    };
    // The window the phone watches (its input counts while it sees a picture), and another.
    auto watched = session.startEventLog();
    ASSERT_TRUE(watched) << "the event log window did not map";
    window("test.other");

    net->extraEnvironment = session.environment();
    auto driver = startDriver();
    Phone phone(net->lan);
    ASSERT_FALSE(pair(*driver, phone, makeSeed(seeds, "pocket", 7), "Pocket", "full").empty());
    ASSERT_EQ(nextStatus(phone), "preparing") << phone.transcript();
    ASSERT_EQ(nextStatus(phone), "interrupted") << phone.transcript();
    ASSERT_TRUE(watchWindow(phone, "event log")) << phone.transcript() << hostLog();
    int pings = 0;
    const auto action = [&](const char* name) {
        phone.send({{"action", {{"_0", name}}}});
        EXPECT_TRUE(phone.roundTrip(++pings)) << phone.transcript();
    };
    const auto refused = [&](const char* name, const std::string& why) {
        return within(5s, [&] {
            return hostLog().find(std::string("the action ") + name + " is not done here: " + why) != std::string::npos;
        });
    };
    std::size_t last = 0;
    struct Row {
        const char* action;
        std::function<void()> before;
        std::function<bool()> done;  // the effect as KWin tells it; empty: not in this session
        std::string why;             // the reason the log gives where it is not
        std::function<void()> after = [] {};
    };
    const Row rows[] = {
        {"nextSpace", [] {}, [&] { return within(5s, [&] { return currentDesktop() == "i 2\n"; }); }, ""},
        {"previousSpace", [] {}, [&] { return within(5s, [&] { return currentDesktop() == "i 1\n"; }); }, ""},
        {"missionControl", [] {}, [&] { return within(5s, [&] { return activeEffects().find("\"overview\"") != std::string::npos; }); },
         "", [&] { shortcut("Overview"); }},
        {"appExpose", [&] { EXPECT_TRUE(within(5s, [&] { return activeEffects() == "as 0\n"; })); },
         [&] { return within(5s, [&] { return activeEffects().find("\"windowview\"") != std::string::npos; }); }, "",
         [&] { shortcut("ExposeClass"); }},
        {"showDesktop", [&] { EXPECT_TRUE(within(5s, [&] { return activeEffects() == "as 0\n"; })); },
         [&] { return within(5s, [&] { return showingDesktop() == "b true\n"; }); }, "",
         [&] { kwinCall({"/KWin", "org.kde.KWin", "showDesktop", "b", "false"}); }},
        {"closeWindow", [&] { last = window("test.close"); },
         [&] { return gone("test.close") && within(10s, [&] { return !windows[last]->running(); }); }, ""},
        {"minimizeWindow", [&] { window("test.minimise"); }, [&] { return minimised("test.minimise", 1); }, ""},
        {"hideApp", [&] { window("test.hide"); window("test.hide"); }, [&] { return minimised("test.hide", 2); }, ""},
        {"forceQuit", [&] { last = window("test.force"); },
         [&] { return within(10s, [&] { return !windows[last]->running(); }) && gone("test.force"); }, ""},
        // Every window of the application in front, and no other application's.
        {"quitApp", [&] { window("test.quit"); window("test.quit"); },
         [&] { return gone("test.quit") && listed("test.other").size() == 1 && minimised("test.hide", 2); }, ""},
        // Plasma's shell and KRunner do not run in this session.
        {"launchpad", [] {}, {}, "Plasma's shell is not running, so there is no application launcher"},
        {"spotlight", [] {}, {}, "KRunner, KDE's search, is not installed or does not start"},
        {"notificationCenter", [] {}, {}, "Plasma offers other programs no way to open its notifications"},
        {"doNotDisturb", [] {}, {}, "Plasma's shell is not running, so there is no do-not-disturb setting"},
        {"lockScreen", [] {}, [&] {
             return within(10s, [&] {
                 return bus({"call", "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive"}) ==
                        "b true\n";
             });
         }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.action);
        row.before();
        action(row.action);
        if (row.done)
            EXPECT_TRUE(row.done()) << "desktop " << currentDesktop() << " effects " << activeEffects() << "\n" << hostLog();
        else {
            EXPECT_TRUE(refused(row.action, row.why)) << hostLog();
            EXPECT_TRUE(within(5s, [&] { return phone.roundTrip(++pings), toldNotDone(phone, hostLog(), row.action); }))
                << "the phone is told why\n" << phone.transcript();
        }
        row.after();
    }
}

}  // namespace
}  // namespace qm::test
