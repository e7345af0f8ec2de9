// Remote input through the real program: a scripted phone's input messages reach the host driver
// and land on its Xvfb screen (1280 x 720, with a window manager), watched from outside by
// xdotool, xev in a window covering the screen, xset, xmodmap and a cat inside xterm. The driver's clock moves only when the test says so, which is how the
// key repeat's time passes.
#include "tests/host/services/input/x_watch.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/checkout_dirs.h"
#include "tests/support/wayland_session.h"

#include <algorithm>

namespace qm::test {
namespace {

struct InputCounters {
    std::uint64_t taken = 0;
    std::uint64_t repeats = 0;
};

class InputEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {"xdotool", "xev", "xset", "xmodmap", "stdbuf"})
            if (!find_program(program)) GTEST_SKIP() << "needs " << program << ", which is not installed";
        display = std::make_unique<HostDisplay>();
        if (!display->unavailable.empty()) GTEST_SKIP() << display->unavailable;
        net->display = display->name;
    }

    // Pairs the phone with these permissions (the driver's list) and waits for its session.
    std::string pairWith(Phone& phone, const std::string& seedName, std::uint8_t fill, const std::string& name,
                         const std::string& permissions) {
        driver->writeLine("open-pairing");
        EXPECT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
        auto connected = phone.connect(hostAddress, name, makeSeed(seeds, seedName, fill));
        EXPECT_TRUE(connected) << phone.transcript();
        const auto id = fingerprintOf(phone);
        EXPECT_TRUE(phone.await("received", "notPaired"));
        driver->writeLine("pending");
        EXPECT_TRUE(driver->waitForText("driver: pending " + id)) << driver->transcriptText();
        phone.command({{"op", "send"}, {"message", {{"pairingConfirmed", json::object()}}}});
        driver->writeLine("approve " + id + " " + permissions);
        EXPECT_TRUE(driver->waitForText("paired with " + name + " (" + id + ")")) << driver->transcriptText();
        auto welcome = phone.await("received", "welcome");
        EXPECT_TRUE(welcome) << phone.transcript();
        if (welcome) lastWelcome = (*welcome)["message"]["welcome"];
        return id;
    }

    void send(Phone& phone, json message) { phone.command({{"op", "send"}, {"message", std::move(message)}}); }
    // Everything the phone sent before has been handled once the answer to a ping arrives.
    void settle(Phone& phone) { EXPECT_TRUE(phone.roundTrip(++pings)) << phone.transcript(); }
    void key(Phone& phone, const char* kind, int code, int modifiers = 0) {
        send(phone, {{kind, {{"keyCode", code}, {"modifiers", modifiers}}}});
    }
    // Moves the driver's clock in 0.1 s steps, each with 0.1 s of real time.
    void advance(std::chrono::milliseconds span) {
        for (auto t = 0ms; t < span; t += 100ms) {
            driver->writeLine("advance 0.1");
            ASSERT_TRUE(driver->waitForText("driver: advanced"));
            std::this_thread::sleep_for(100ms);
        }
    }
    InputCounters counters() {
        driver->writeLine("input");
        const auto line = driver->waitForText("driver: input taken ");
        EXPECT_TRUE(line) << driver->transcriptText();
        InputCounters c;
        if (!line) return c;
        std::istringstream words(line->substr(line->find("taken ") + 6));
        std::string word;
        words >> c.taken >> word >> c.repeats;
        return c;
    }
    // The host saw the phone go (its session has ended by then).
    bool gone(const std::string& name) {
        return driver
            ->waitFor([&](const std::string& line) {
                return line.find(name + " closed the connection") != std::string::npos ||
                       line.find(name + " disconnected") != std::string::npos;
            })
            .has_value();
    }
    std::pair<int, int> pointer() const { return pointerOn(display->name); }

    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
    int pings = 0;
    json lastWelcome;
};

TEST_F(InputEndToEnd, APhoneWithControlMovesScrollsAndPressesMediaKeys) {
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");

    send(phone, {{"pointerMove", {{"x", 0.5}, {"y", 0.5}}}});
    settle(phone);
    const auto [x, y] = pointer();
    EXPECT_NEAR(x, 640, 1);
    EXPECT_NEAR(y, 360, 1);
    send(phone, {{"pointerMove", {{"x", 1.0001}, {"y", 0.5}}}});
    settle(phone);
    EXPECT_EQ(pointer(), std::make_pair(1279, 360));

    // One click's worth, a third of it three times (the rest carried), a scroll far too large
    // for any wheel, then one click again: the session goes on.
    auto xev = watchXevWindow(display->name, display->dir.file("buttons.log"), "button");
    const double click = 30;
    send(phone, {{"scroll", {{"dx", 0}, {"dy", click}, {"momentum", false}}}});
    for (int i = 0; i < 3; ++i) send(phone, {{"scroll", {{"dx", 0}, {"dy", -click / 3}, {"momentum", false}}}});
    send(phone, {{"scroll", {{"dx", 0}, {"dy", 1e308}, {"momentum", false}}}});
    send(phone, {{"scroll", {{"dx", 0}, {"dy", click}, {"momentum", false}}}});
    settle(phone);
    auto events = stopXev(xev);
    std::vector<int> presses;
    int releases = 0;
    for (const auto& e : events) {
        if (e.kind == "ButtonPress") presses.push_back(e.detail);
        if (e.kind == "ButtonRelease") ++releases;
    }
    ASSERT_GE(presses.size(), 3u) << xev.log();
    const std::vector<int> burst(presses.begin() + 2, presses.end() - 1);
    EXPECT_EQ(presses[0], 4);
    EXPECT_EQ(presses[1], 5);
    EXPECT_EQ(burst.size(), 30u);  // the burst is capped
    EXPECT_TRUE(std::all_of(burst.begin(), burst.end(), [](int b) { return b == 4; }));
    EXPECT_EQ(presses.back(), 4);
    EXPECT_EQ(releases, int(presses.size()));

    xev = watchXevWindow(display->name, display->dir.file("keys.log"), "keyboard");
    send(phone, {{"action", {{"_0", "volumeUp"}}}});
    settle(phone);
    events = stopXev(xev);
    ASSERT_EQ(events.size(), 2u) << xev.log();
    EXPECT_EQ(events[0].kind, "KeyPress");
    EXPECT_EQ(events[0].keysym, "XF86AudioRaiseVolume");
    EXPECT_EQ(events[1].kind, "KeyRelease");
    EXPECT_EQ(counters().taken, 9u);

    // A kind only the host sends is refused before the input path: not counted, no event.
    xev = watchXevWindow(display->name, display->dir.file("other.log"), "keyboard");
    send(phone, {{"macLocked", {{"_0", true}}}});
    settle(phone);
    EXPECT_TRUE(stopXev(xev).empty()) << xev.log();
    EXPECT_EQ(counters().taken, 9u);
}

TEST_F(InputEndToEnd, APhoneWithoutControlMovesNothing) {
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "viewer", 8, "Viewer", "screen");
    const auto before = pointer();
    send(phone, {{"pointerMove", {{"x", 0.1}, {"y", 0.1}}}});
    send(phone, {{"pointerDelta", {{"dx", 50}, {"dy", 50}}}});
    key(phone, "keyDown", 0);
    settle(phone);
    EXPECT_EQ(pointer(), before);
    EXPECT_EQ(counters().taken, 0u);
}

TEST_F(InputEndToEnd, AHeldKeyRepeatsOnlyAsTheHostPostsIt) {
    ASSERT_EQ(display->run("xset r rate 200 50").exit_status, 0);
    const auto settings = autorepeatSettings(display->name);
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");

    // Key 0 held for a second, then let go: one press, then release/press pairs exactly as many
    // as the host posted (the display's own repeat would add more), then one release.
    auto xev = watchXevWindow(display->name, display->dir.file("held.log"), "keyboard");
    key(phone, "keyDown", 0);
    settle(phone);
    advance(1000ms);
    key(phone, "keyUp", 0);
    settle(phone);
    auto events = stopXev(xev);
    const auto repeats = counters().repeats;
    EXPECT_GE(repeats, 10u);
    ASSERT_EQ(events.size(), 2 * repeats + 2) << xev.log();
    EXPECT_TRUE(heldAndRepeated(events, 38));

    // Shift held, then key 0: a capital A.
    xev = watchXevWindow(display->name, display->dir.file("shift.log"), "keyboard");
    key(phone, "keyDown", 56, 1);
    key(phone, "keyDown", 0, 1);
    key(phone, "keyUp", 0, 1);
    key(phone, "keyUp", 56);
    settle(phone);
    events = stopXev(xev);
    ASSERT_EQ(events.size(), 4u) << xev.log();
    EXPECT_EQ(events[1].kind, "KeyPress");
    EXPECT_EQ(events[1].keysym, "A");

    // Held again, and the phone goes away: the key is let go and repeats no more.
    xev = watchXevWindow(display->name, display->dir.file("gone.log"), "keyboard");
    key(phone, "keyDown", 0);
    settle(phone);
    advance(600ms);
    phone.command({{"op", "close"}});
    ASSERT_TRUE(gone("Pocket")) << driver->transcriptText();
    const auto atClose = counters().repeats;
    advance(1000ms);
    EXPECT_EQ(counters().repeats, atClose);
    events = stopXev(xev);
    ASSERT_EQ(events.size(), 2 * (atClose - repeats) + 2) << xev.log();
    EXPECT_TRUE(heldAndRepeated(events, 38));

    // The display's own repeat settings come back with the host's end.
    driver->writeLine("quit");
    EXPECT_EQ(driver->finish(), 0);
    EXPECT_EQ(autorepeatSettings(display->name), settings);
}

TEST_F(InputEndToEnd, ASourceSwitchOnAnotherPhoneStopsTheRepeat) {
    driver = startDriver();
    Phone phone(net->lan), tablet(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");
    pairWith(tablet, "tablet", 9, "Tablet", "screen");
    ASSERT_FALSE(lastWelcome["displays"].empty()) << lastWelcome.dump();
    const auto mainDisplay = lastWelcome["displays"][0]["id"];

    auto xev = watchXevWindow(display->name, display->dir.file("switch.log"), "keyboard");
    key(phone, "keyDown", 0);
    settle(phone);
    advance(600ms);
    send(tablet, {{"selectSource", {{"_0", {{"display", {{"_0", mainDisplay}}}}}}}});
    settle(tablet);
    const auto atSwitch = counters().repeats;
    EXPECT_GE(atSwitch, 1u);
    advance(1000ms);
    EXPECT_EQ(counters().repeats, atSwitch);  // the key is still down
    key(phone, "keyUp", 0);
    settle(phone);
    auto events = stopXev(xev);
    ASSERT_EQ(events.size(), 2 * atSwitch + 2) << xev.log();
    EXPECT_TRUE(heldAndRepeated(events, 38));
}

TEST_F(InputEndToEnd, LosingControlLetsGoOfWhatThePhoneHolds) {
    driver = startDriver();
    Phone phone(net->lan);
    const auto id = pairWith(phone, "pocket", 7, "Pocket", "full");
    auto xev = watchXevWindow(display->name, display->dir.file("withdrawn.log"), "keyboard");
    key(phone, "keyDown", 0);
    settle(phone);
    advance(600ms);
    const auto before = counters();
    driver->writeLine("permit " + id + " screen,audio");
    ASSERT_TRUE(driver->waitForText("driver: permitted " + id)) << driver->transcriptText();
    // Nor may it answer a dialog any more: it is told there is none.
    const auto prompts = phone.await("received", "prompts");
    ASSERT_TRUE(prompts) << phone.transcript();
    EXPECT_EQ((*prompts)["message"]["prompts"]["_0"], json::array()) << prompts->dump();
    advance(1000ms);
    EXPECT_EQ(counters().repeats, before.repeats);
    key(phone, "keyDown", 1);  // no control any more
    settle(phone);
    EXPECT_EQ(counters().taken, before.taken);
    auto events = stopXev(xev);
    ASSERT_EQ(events.size(), 2 * before.repeats + 2) << xev.log();
    EXPECT_TRUE(heldAndRepeated(events, 38));
}

TEST_F(InputEndToEnd, TypedTextArrivesInATerminalAndTheKeyboardMapComesBack) {
    QM_REQUIRE_PROGRAM("xterm");
    const auto mapBefore = display->run("xmodmap -pk").output;
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");
    const auto file = display->dir.file("typed.txt");
    ChildProcess xterm({"env", "LC_ALL=C.UTF-8", "DISPLAY=" + display->name, "xterm", "-geometry", "80x10+0+0", "-e",
                        "sh", "-c", "cat > '" + file + "'"},
                       display->dir.file("xterm.log"));
    bool mapped = false;
    for (int i = 0; i < 100 && !mapped; ++i) {
        mapped = display->run("xdotool search --onlyvisible --class XTerm").exit_status == 0;
        if (!mapped) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(mapped) << xterm.log();
    std::this_thread::sleep_for(500ms);
    send(phone, {{"pointerMove", {{"x", 0.05}, {"y", 0.05}}}});  // keys go to the window under the pointer

    const std::string ascii = "The quick brown fox: 'jumps' over {13} dogs?!";
    ASSERT_EQ(ascii.size(), 45u);
    std::string other;
    for (int i = 0; i < 10; ++i) other += "\u00E9\u2713\u6F22";
    send(phone, {{"typeText", {{"_0", ascii}}}});
    key(phone, "keyDown", 36);
    key(phone, "keyUp", 36);
    send(phone, {{"typeText", {{"_0", other}}}});
    key(phone, "keyDown", 36);
    key(phone, "keyUp", 36);
    settle(phone);

    const std::string want = ascii + "\n" + other + "\n";
    std::string got;
    for (int i = 0; i < 50 && got != want; ++i) {
        advance(100ms);
        got = readAll(file);
    }
    EXPECT_EQ(got, want);
    // The spare keycodes go back after a second without typing.
    std::this_thread::sleep_for(1500ms);
    advance(500ms);
    EXPECT_EQ(display->run("xmodmap -pk").output, mapBefore);
}

// The phone's deck sends its edit buttons as a Mac's chords (Command and the letter, no Command
// key of its own); in a GTK and a Qt text field on this desktop they select all, copy, paste and
// undo.
TEST_F(InputEndToEnd, TheDecksEditChordsEditGtkAndQtTextFields) {
    QM_REQUIRE_PROGRAM("xclip");
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");
    // This computer announces itself as the kind whose chords are Command's (no "platform.windows"),
    // so the phone keeps the deck's buttons this host serves and sends Command chords, which the
    // host makes this desktop's own.
    auto features = phone.await("received", "hostFeatures");
    ASSERT_TRUE(features) << phone.transcript();
    const auto announced = (*features)["message"]["hostFeatures"]["_0"];
    EXPECT_FALSE(announced.empty());
    EXPECT_EQ(std::count(announced.begin(), announced.end(), "platform.windows"), 0) << announced;

    const auto deck = [&](int code, int modifiers = 8) {  // Command
        key(phone, "keyDown", code, modifiers);
        key(phone, "keyUp", code, modifiers);
    };
    const auto clipboard = [&] { return display->run("timeout 5 xclip -selection clipboard -o").output; };
    const std::vector<std::string> env{"env", "DISPLAY=" + display->name, "NO_AT_BRIDGE=1"};
    struct Field {
        const char* toolkit;
        std::vector<std::string> argv;
    };
    const Field fields[] = {
        {"GTK", {"GDK_BACKEND=x11", "GSK_RENDERER=cairo", "/usr/bin/python3", sourcePath("tests/support/wayland/event_log.py")}},
        {"Qt", {"QT_QPA_PLATFORM=xcb", buildPath("tests/tools/text_field/text_field")}},
    };
    for (const auto& f : fields) {
        auto argv = env;
        argv.insert(argv.end(), f.argv.begin(), f.argv.end());
        ChildProcess window(argv, display->dir.file(std::string(f.toolkit) + ".log"));
        ASSERT_TRUE(within(30s, [&] { return window.log().find("MAPPED") != std::string::npos; })) << window.log();
        const auto typed = [&] { return WaylandSession::typedText(window.log()); };
        send(phone, {{"pointerMove", {{"x", 0.2}, {"y", 0.05}}}});
        const std::string text = std::string("hello ") + f.toolkit;
        send(phone, {{"typeText", {{"_0", text}}}});
        ASSERT_TRUE(within(10s, [&] { return typed() == text; })) << f.toolkit << " " << window.log();

        deck(0);  // select all
        deck(8);  // copy
        EXPECT_TRUE(within(10s, [&] { return clipboard() == text; })) << f.toolkit << " " << clipboard();
        key(phone, "keyDown", 124);  // to the end, unselected
        key(phone, "keyUp", 124);
        deck(9);  // paste
        EXPECT_TRUE(within(10s, [&] { return typed() == text + text; })) << f.toolkit << " " << window.log();
        deck(6);  // undo
        EXPECT_TRUE(within(10s, [&] { return typed() == text; })) << f.toolkit << " " << window.log();
        deck(6, 8 | 1);  // redo
        EXPECT_TRUE(within(10s, [&] { return typed() == text + text; })) << f.toolkit << " " << window.log();
    }
}

// The phone's named actions on an X window manager (openbox, four desktops): each done through
// the window manager's own EWMH messages and checked as the X server's properties then say; an
// action this desktop has none for is answered in the host's log, once, with its reason, and to
// the phone that asked (not another), once, by a prompt of the host's own until it dismisses it.
TEST_F(InputEndToEnd, EachActionDoesTheWindowManagersOwnThing) {
    for (const char* program : {"xterm", "xprop", "openbox"}) QM_REQUIRE_PROGRAM(program);
    ASSERT_EQ(display->run("xdotool set_num_desktops 4").exit_status, 0);
    ASSERT_TRUE(within(5s, [&] { return display->run("xdotool get_num_desktops").output == "4\n"; }));
    driver = startDriver();
    Phone phone(net->lan), tablet(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");
    pairWith(tablet, "tablet", 9, "Tablet", "full");

    std::vector<std::unique_ptr<ChildProcess>> terminals;
    // An xterm of the class `cls`, in front; its window id.
    const auto terminal = [&](const std::string& cls) {
        const auto title = "qm-actions-" + std::to_string(terminals.size());
        terminals.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"env", "DISPLAY=" + display->name, "xterm", "-class", cls, "-title", title,
                                     "-geometry", "40x5+100+100", "-e", "sleep", "600"},
            display->dir.file(title + ".log")));
        std::string id;
        within(10s, [&] {
            id = display->run("xdotool search --onlyvisible --name '^" + title + "$'").output;
            return !id.empty();
        });
        if (!id.empty()) id.pop_back();
        display->run("xdotool windowactivate --sync " + id);
        within(5s, [&] { return display->run("xdotool getactivewindow").output == id + "\n"; });
        return id;
    };
    const auto root = [&](const std::string& property) { return display->run("xprop -root " + property).output; };
    const auto gone = [&](const std::string& id) {
        return within(10s, [&] { return display->run("xprop -id " + id + " WM_NAME").exit_status != 0; });
    };
    const auto hidden = [&](const std::string& id) {
        return within(10s, [&] {
            return display->run("xprop -id " + id + " _NET_WM_STATE").output.find("_NET_WM_STATE_HIDDEN") !=
                   std::string::npos;
        });
    };
    const auto action = [&](const char* name) {
        send(phone, {{"action", {{"_0", name}}}});
        settle(phone);
    };
    const auto refused = [&](const char* name) {
        return within(5s, [&] {
            return hostLog().find(std::string("the action ") + name + " is not done here: ") != std::string::npos;
        });
    };

    struct Row {
        const char* action;
        std::function<void()> before;  // makes what the action acts on
        std::function<bool()> done;    // the effect, as the X server reports it; empty: not on this desktop
    };
    std::string a, b;
    const Row rows[] = {
        {"nextSpace", [] {}, [&] { return within(5s, [&] { return root("_NET_CURRENT_DESKTOP").find("= 1") != std::string::npos; }); }},
        {"nextSpace", [] {}, [&] { return within(5s, [&] { return root("_NET_CURRENT_DESKTOP").find("= 2") != std::string::npos; }); }},
        {"previousSpace", [] {}, [&] { return within(5s, [&] { return root("_NET_CURRENT_DESKTOP").find("= 1") != std::string::npos; }); }},
        {"showDesktop", [] {}, [&] { return within(5s, [&] { return root("_NET_SHOWING_DESKTOP").find("= 1") != std::string::npos; }); }},
        {"showDesktop", [] {}, [&] { return within(5s, [&] { return root("_NET_SHOWING_DESKTOP").find("= 0") != std::string::npos; }); }},
        {"closeWindow", [&] { a = terminal("QmOne"); }, [&] { return gone(a); }},
        {"minimizeWindow", [&] { a = terminal("QmOne"); }, [&] { return hidden(a); }},
        {"hideApp", [&] { a = terminal("QmTwo"); b = terminal("QmTwo"); }, [&] { return hidden(a) && hidden(b); }},
        {"quitApp", [&] { a = terminal("QmThree"); b = terminal("QmThree"); }, [&] { return gone(a) && gone(b); }},
        {"forceQuit", [&] { a = terminal("QmFour"); },
         [&] { return gone(a) && within(10s, [&] { return !terminals.back()->running(); }); }},
        // No overview, application grid, search, notification list or do-not-disturb in openbox,
        // and no logind in the test's namespace to lock the session.
        {"missionControl", [] {}, {}},
        {"appExpose", [] {}, {}},
        {"launchpad", [] {}, {}},
        {"spotlight", [] {}, {}},
        {"notificationCenter", [] {}, {}},
        {"doNotDisturb", [] {}, {}},
        {"dictation", [] {}, {}},
        {"lockScreen", [] {}, {}},
    };
    for (const auto& row : rows) {
        row.before();
        action(row.action);
        if (row.done) {
            EXPECT_TRUE(row.done()) << row.action << "\n" << hostLog();
        } else {
            EXPECT_TRUE(refused(row.action)) << row.action << " is not on this desktop, and the log says why\n" << hostLog();
            EXPECT_TRUE(within(5s, [&] { return settle(phone), toldNotDone(phone, hostLog(), row.action); }))
                << row.action << " is not on this desktop, and the phone is told why\n" << phone.transcript();
        }
    }
    // Said once, however often asked: once the next action is done, the repeated one's answer
    // has come back from the worker (they keep their order), and the phone heard nothing new.
    const auto lists = promptLists(phone).size();
    action("missionControl");
    action("nextSpace");
    ASSERT_TRUE(within(5s, [&] { return root("_NET_CURRENT_DESKTOP").find("= 2") != std::string::npos; }));
    settle(phone);
    const auto log = hostLog();
    const std::string said = "the action missionControl is not done here: ";
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(promptLists(phone).size(), lists) << phone.transcript();

    // Dismissed, the note goes from the phone's list; the others stay.
    send(phone, {{"answerPrompt", {{"id", "quillmere.action.missionControl"}, {"button", "OK"}, {"fields", json::array()}}}});
    ASSERT_TRUE(within(5s, [&] { return settle(phone), promptLists(phone).size() == lists + 1; })) << phone.transcript();
    const auto shown = promptLists(phone).back();
    EXPECT_FALSE(actionNote(shown, "missionControl")) << shown.dump();
    for (const auto& row : rows) {
        if (!row.done && std::string(row.action) != "missionControl") {
            EXPECT_TRUE(actionNote(shown, row.action)) << row.action << " " << shown.dump();
        }
    }
    // The other phone asked for nothing and hears of none of it.
    settle(tablet);
    for (const auto& list : promptLists(tablet)) {
        for (const auto& row : rows) EXPECT_FALSE(actionNote(list, row.action)) << list.dump();
    }
}

TEST_F(InputEndToEnd, TenThousandMovesArriveAndNothingFollowsTheEnd) {
    driver = startDriver();
    Phone phone(net->lan);
    pairWith(phone, "pocket", 7, "Pocket", "full");
    send(phone, {{"pointerMove", {{"x", 0}, {"y", 0.5}}}});
    key(phone, "keyDown", 0);
    for (int i = 0; i < 10000; ++i) send(phone, {{"pointerDelta", {{"dx", 1}, {"dy", 0}}}});
    settle(phone);
    EXPECT_EQ(pointer(), std::make_pair(1279, 360));
    EXPECT_GE(counters().taken, 10002u);

    // The session's end lets go of the key, and nothing follows.
    auto xev = watchXevWindow(display->name, display->dir.file("end.log"), "keyboard");
    phone.command({{"op", "close"}});
    ASSERT_TRUE(gone("Pocket")) << driver->transcriptText();
    advance(500ms);
    auto events = stopXev(xev);
    ASSERT_EQ(events.size(), 1u) << xev.log();
    EXPECT_EQ(events[0].kind, "KeyRelease");
    EXPECT_EQ(events[0].detail, 38);
    EXPECT_EQ(pointer(), std::make_pair(1279, 360));
}

}  // namespace
}  // namespace qm::test
