// The input path against a real X server: Xvfb at 1280 x 720, observed by xdotool, xev, xset,
// xmodmap and a cat inside xterm. Each test has its own server.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/services/input/event_poster.h"
#include "host/services/input/input_path.h"
#include "kit/runtime/manual_executor.h"
#include "kit/wire/input_messages.h"
#include "platform/input/xtest_injector.h"
#include "tests/host/services/input/x_watch.h"
#include "tests/host/services/input/xkb_probe.h"
#include "tests/support/test_env.h"
#include "tests/support/x_server.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using wire::KeyModifiers;
using wire::MacAction;
namespace msg = wire::msg;

constexpr InputPath::ChannelKey phone = 1;

using test::XevEvent;

// Each test gets a fresh server from SetUp, but the injector, poster and path exist only once the
// test calls startPoster, so a test can first change or record the server's settings. The path is
// built on the poster and the executor, and the poster on the injector. They are declared in that
// order so that members, destroyed last to first, go before what they were built on, and the
// server process outlives them.
struct X11InputTest : ::testing::Test {
    test::TempDir dir;
    test::ChildProcess xvfb;
    int display = -1;
    std::unique_ptr<platform_input::XTestInjector> injector;
    std::unique_ptr<EventPoster> poster;
    runtime::ManualExecutor executor;
    InputPath::Gate gate{true, true, 1};
    std::unique_ptr<InputPath> path;
    std::vector<std::string> logs;

    // A missing program or a server that does not start skips the test instead of failing it;
    // GTEST_SKIP in SetUp also keeps the test body from running.
    void SetUp() override {
        for (const char* program : {"Xvfb", "xdotool", "xev", "xset", "xmodmap", "stdbuf"})
            if (!test::find_program(program)) GTEST_SKIP() << "needs " << program << ", which is not installed";
        // Without -noreset the server would reset when its last client disconnects. The xset,
        // xmodmap and xdotool commands are short-lived clients, so a setting made before
        // startPoster, such as a repeat rate, would be lost.
        auto d = test::startXServer({"Xvfb", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}, dir.file("xvfb.log"),
                                    xvfb);
        if (!d) GTEST_SKIP() << "Xvfb did not start: " << xvfb.log();
        display = *d;
    }

    std::string name() const { return ":" + std::to_string(display); }
    test::CommandResult on(const std::string& command) { return test::shell("DISPLAY=" + name() + " " + command); }

    void startPoster() {
        std::string error;
        injector = platform_input::XTestInjector::open(name(), &error);
        ASSERT_TRUE(injector) << error;
        poster = std::make_unique<EventPoster>(*injector, [this](std::string_view m) { logs.emplace_back(m); });
        path = std::make_unique<InputPath>(*poster, executor);
        path->setChannel(phone, {0, 0, 1280, 720});
    }

    // Reverse of the order in startPoster. A test calls this to see what the injector puts back
    // while the server is still running to be asked.
    void endPoster() {
        path.reset();
        poster.reset();
        injector.reset();
    }

    void handle(const wire::WireMessage& message) { path->handle(phone, message, gate); }
    // Real time passes, and the executor's clock with it; the path ticks as the host server's
    // repeat timer ticks it, every 0.015 s.
    void run(std::chrono::milliseconds span) {
        // Whole ticks only, so a span is rounded up: 1000 ms gives 67 ticks, 1005 ms in all.
        for (auto t = 0ms; t < span; t += 15ms) {
            std::this_thread::sleep_for(15ms);
            executor.advance(15ms);
            // The path is null after endPoster, and before startPoster.
            if (path) path->tick();
        }
    }

    test::ChildProcess startXev(const std::string& log, const std::string& events) {
        return test::watchXev(name(), log, events);
    }
    std::vector<XevEvent> stopXev(test::ChildProcess& xev) { return test::stopXev(xev); }
    std::pair<int, int> mouse() { return test::pointerOn(name()); }
    std::string autorepeatSettings() { return test::autorepeatSettings(name()); }
};

TEST_F(X11InputTest, PointerLandsOnTheScreenAndIgnoresNaN) {
    startPoster();
    handle(msg::PointerMove{0.5, 0.5});
    auto [x, y] = mouse();
    EXPECT_NEAR(x, 640, 1);
    EXPECT_NEAR(y, 360, 1);
    // 1.0001 of 1280 is 1280.128, just past the last column, and lands on 1279 instead of being
    // dropped.
    handle(msg::PointerMove{1.0001, 0.5});
    EXPECT_EQ(mouse(), std::make_pair(1279, 360));
    // One NaN coordinate voids the whole move: had the valid 0.1 been applied alone, y would have
    // gone to 72.
    handle(msg::PointerMove{std::numeric_limits<double>::quiet_NaN(), 0.1});
    EXPECT_EQ(mouse(), std::make_pair(1279, 360));

    // Without control nothing moves and nothing is counted.
    gate.mayControl = false;
    auto count = path->inputCount();
    handle(msg::PointerMove{0.1, 0.1});
    EXPECT_EQ(mouse(), std::make_pair(1279, 360));
    EXPECT_EQ(path->inputCount(), count);
}

TEST_F(X11InputTest, ScrollsBecomeWheelClicksAndHugeOnesOneCappedBurst) {
    startPoster();
    // xev reports only what happens while it is connected, so it has to be running before the
    // first scroll.
    auto xev = startXev(dir.file("xev.log"), "button");
    const double click = EventPoster::pixelsPerWheelClick;
    handle(msg::Scroll{0, click, false});  // one click
    for (int i = 0; i < 3; ++i) handle(msg::Scroll{0, -click / 3, false});  // one more, carried
    auto afterSmall = path->inputCount();
    // 1e308 pixels yield maxWheelClicksPerEvent clicks and leave no remainder behind. The NaN
    // yields none and does not spoil the carried fraction, which the single click after it shows.
    handle(msg::Scroll{0, 1e308, false});
    handle(msg::Scroll{0, std::numeric_limits<double>::quiet_NaN(), false});
    handle(msg::Scroll{0, click, false});
    EXPECT_EQ(path->inputCount(), afterSmall + 3);  // the session goes on
    auto events = stopXev(xev);

    std::vector<int> presses;
    int releases = 0;
    for (const auto& e : events) {
        if (e.kind == "ButtonPress") presses.push_back(e.detail);
        if (e.kind == "ButtonRelease") ++releases;
    }
    // Button 4 is wheel up and 5 wheel down. The three downward thirds add up to the one 5; after
    // that come the capped burst and the last click, all 4.
    std::vector<int> want{4, 5};
    for (int i = 0; i < EventPoster::maxWheelClicksPerEvent; ++i) want.push_back(4);
    want.push_back(4);
    EXPECT_EQ(presses, want);
    EXPECT_EQ(releases, static_cast<int>(want.size()));
}

TEST_F(X11InputTest, VolumeUpIsTheMediaKeyAndDisplaySleepIsLoggedOnce) {
    startPoster();
    auto xev = startXev(dir.file("xev.log"), "keyboard");
    handle(msg::Action{MacAction::volumeUp});
    auto events = stopXev(xev);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "KeyPress");
    EXPECT_EQ(events[0].keysym, "XF86AudioRaiseVolume");
    EXPECT_EQ(events[1].kind, "KeyRelease");

    // Xvfb has no display power control: one log line, however often it is asked.
    handle(msg::Action{MacAction::sleepDisplay});
    handle(msg::Action{MacAction::sleepDisplay});
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "input: this display has no power control; display sleep ignored"), 1);
}

TEST_F(X11InputTest, HeldKeysRepeatOnlyAsTheHostPostsThem) {
    // A rate unlike the server's default, so that restoring defaults at the end could not pass for
    // restoring the user's settings.
    ASSERT_EQ(on("xset r rate 200 50").exit_status, 0);
    auto settings = autorepeatSettings();
    startPoster();
    EXPECT_TRUE(injector->repeatOffOnXTestKeyboard());

    auto xev = startXev(dir.file("xev1.log"), "keyboard");
    handle(msg::KeyDown{0, {}});
    run(1000ms);
    handle(msg::KeyUp{0, {}});
    auto events = stopXev(xev);
    auto repeats = poster->repeatsPosted();
    EXPECT_GE(repeats, 10u);
    // One press and one release for the key itself, plus a release and press for each repeat the
    // poster counted. Repeats made by the server as well would push the number above this.
    ASSERT_EQ(events.size(), 2 * repeats + 2);
    EXPECT_TRUE(test::heldAndRepeated(events, 38));

    // A source switch elsewhere stops the repeat though the key is still down.
    xev = startXev(dir.file("xev2.log"), "keyboard");
    handle(msg::KeyDown{0, {}});
    run(600ms);
    path->clearRepeat();
    auto before = poster->repeatsPosted();
    run(1000ms);
    EXPECT_EQ(poster->repeatsPosted(), before);
    events = stopXev(xev);
    // The key-up is sent only after xev has stopped, so this is the first press plus two events
    // for each repeat since the previous count.
    EXPECT_EQ(events.size(), 1 + 2 * (before - repeats));
    handle(msg::KeyUp{0, {}});
    // The user's own keyboard keeps its repeat. (The core keyboard that xset reads mirrors the
    // device that sent the last event, the XTEST keyboard here, until the poster ends.)
    EXPECT_EQ(repeatKeysOn(name(), "Xvfb keyboard"), std::optional<bool>(true));
    EXPECT_EQ(repeatKeysOn(name(), "Virtual core XTEST keyboard"), std::optional<bool>(false));

    // Shift held, then a: a capital A.
    xev = startXev(dir.file("xev3.log"), "keyboard");
    KeyModifiers shift(KeyModifiers::shift);
    handle(msg::KeyDown{56, shift});
    handle(msg::KeyDown{0, shift});
    handle(msg::KeyUp{0, shift});
    handle(msg::KeyUp{56, {}});
    events = stopXev(xev);
    ASSERT_EQ(events.size(), 4u);
    // Event 0 is Shift going down, so event 1 is the letter's press, its keysym already shifted.
    EXPECT_EQ(events[1].kind, "KeyPress");
    EXPECT_EQ(events[1].keysym, "A");

    endPoster();
    EXPECT_EQ(autorepeatSettings(), settings);
    EXPECT_EQ(repeatKeysOn(name(), "Virtual core XTEST keyboard"), std::optional<bool>(true));
}

TEST_F(X11InputTest, TextArrivesInATerminalAndTheKeyboardMapIsRestored) {
    if (!test::find_program("xterm")) GTEST_SKIP() << "needs xterm, which is not installed";
    auto mapBefore = on("xmodmap -pk").output;
    startPoster();
    auto file = dir.file("typed.txt");
    test::ChildProcess xterm({"env", "LC_ALL=C.UTF-8", "DISPLAY=" + name(), "xterm", "-geometry", "80x10+0+0", "-e",
                              "sh", "-c", "cat > '" + file + "'"},
                             dir.file("xterm.log"));
    bool mapped = false;
    for (int i = 0; i < 100 && !mapped; ++i) {
        mapped = on("xdotool search --onlyvisible --class XTerm").exit_status == 0;
        if (!mapped) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(mapped) << xterm.log();
    std::this_thread::sleep_for(500ms);
    // With no window manager running, focus follows the pointer. The point is (64, 36), inside the
    // xterm placed at the top left corner.
    handle(msg::PointerMove{0.05, 0.05});  // keys go to the window under the pointer

    const std::string ascii = "The quick brown fox: 'jumps' over {13} dogs?!~";
    ASSERT_EQ(ascii.size(), 46u);
    const std::string line1 = ascii.substr(0, 45);
    std::string line2;
    // Three characters that a plain US layout lacks, ten times over, so typing them needs spare
    // keycodes mapped to them.
    for (int i = 0; i < 10; ++i) line2 += "\u00E9\u2713\u6F22";
    handle(msg::TypeText{line1});
    // The terminal hands cat a line only when Return is pressed, so neither text reaches the file
    // before its key 36.
    handle(msg::KeyDown{36, {}});
    handle(msg::KeyUp{36, {}});
    handle(msg::TypeText{line2});
    handle(msg::KeyDown{36, {}});
    handle(msg::KeyUp{36, {}});

    const std::string want = line1 + "\n" + line2 + "\n";
    std::string got;
    for (int i = 0; i < 100 && got != want; ++i) {
        // run, not a plain sleep, because typing still under way may depend on the executor's
        // clock and the ticks.
        run(100ms);
        std::ifstream in(file, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(got, want);
    // The poster is still alive when the map is compared, so the keycodes must have been given
    // back during use, not at teardown.
    run(2000ms);
    EXPECT_EQ(on("xmodmap -pk").output, mapBefore);
}

TEST_F(X11InputTest, TwoInjectorsShareTheRepeatSettingAndTheSpareKeycodes) {
    auto first = platform_input::XTestInjector::open(name());
    auto second = platform_input::XTestInjector::open(name());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->repeatOffOnXTestKeyboard());
    EXPECT_TRUE(second->repeatOffOnXTestKeyboard());
    // Each maps its own spare keycode; neither takes the other's.
    first->typeKeysym(0x1002713);
    second->typeKeysym(0x1006F22);
    // Requests may wait in each connection's buffer; xmodmap, a separate client, sees the mappings
    // only once they are sent.
    first->flush();
    second->flush();
    auto map = on("xmodmap -pk").output;
    EXPECT_NE(map.find("(U2713)"), std::string::npos) << map;
    EXPECT_NE(map.find("(U6F22)"), std::string::npos) << map;
    first.reset();
    // The first injector takes its own mapping with it but leaves repeat off, since the second
    // still relies on that. Only the last to go turns repeat back on.
    EXPECT_EQ(repeatKeysOn(name(), "Virtual core XTEST keyboard"), std::optional<bool>(false));
    map = on("xmodmap -pk").output;
    EXPECT_EQ(map.find("(U2713)"), std::string::npos);
    EXPECT_NE(map.find("(U6F22)"), std::string::npos);
    second.reset();
    EXPECT_EQ(repeatKeysOn(name(), "Virtual core XTEST keyboard"), std::optional<bool>(true));
}

TEST_F(X11InputTest, TenThousandMovesArriveAndNothingFollowsTheEnd) {
    startPoster();
    handle(msg::PointerMove{0, 0.5});
    handle(msg::KeyDown{0, {}});
    // One pixel each from x = 0, far more than the 1279 needed, so the pointer stops at the right
    // edge.
    for (int i = 0; i < 10000; ++i) handle(msg::PointerDelta{1, 0});
    EXPECT_EQ(mouse(), std::make_pair(1279, 360));

    auto xev = startXev(dir.file("xev.log"), "keyboard");
    path->endChannel(phone);
    handle(msg::KeyDown{3, {}});
    auto events = stopXev(xev);
    // The press came before xev started and no ticks run here, so no repeats appear. The single
    // event is endChannel releasing the held key, X keycode 38; the later key 3 has no channel and
    // posts nothing.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "KeyRelease");
    EXPECT_EQ(events[0].detail, 38);
    EXPECT_EQ(mouse(), std::make_pair(1279, 360));
}

}  // namespace
}  // namespace qm::host
