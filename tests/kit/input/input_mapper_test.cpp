#include "kit/input/input_mapper.h"
#include "kit/input/key_repeat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kit/wire/input_messages.h"
#include "kit/wire/wire_message.h"

namespace qm::input {
namespace {

using wire::KeyModifiers;
using wire::MacAction;
using wire::MouseButton;
using wire::WireMessage;
namespace msg = wire::msg;

using Events = std::vector<HostEvent>;

const Rect screen{0, 0, 1280, 720};
const KeyModifiers noFlags;
const KeyModifiers command(KeyModifiers::command);

HostEvent keyDown(std::uint16_t c, KeyModifiers f = {}) { return HostEvent::key(c, true, f); }
HostEvent keyUp(std::uint16_t c, KeyModifiers f = {}) { return HostEvent::key(c, false, f); }
Events press(std::uint16_t c, KeyModifiers f) { return {keyDown(c, f), keyUp(c, f)}; }

TEST(InputMapper, PointerMovesClampToTheScreenAndIgnoreNaN) {
    InputMapper m(Rect{100, 50, 1280, 720}, {0, 0});
    EXPECT_EQ(m.cursor(), (Point{100, 50}));

    struct Case {
        double x, y;
        Point want;
    } cases[] = {
        {0.5, 0.5, {740, 410}},
        {1.0, 1.0, {1379, 769}},
        {1.0001, 0, {1379, 50}},
        {-3, 2, {100, 769}},
        {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), {1379, 50}},
    };
    for (const auto& c : cases) {
        auto events = m.map(msg::PointerMove{c.x, c.y}, 0);
        EXPECT_EQ(events, Events{HostEvent::mouseMove(c.want)}) << c.x << "," << c.y;
    }
    EXPECT_TRUE(m.map(msg::PointerMove{NAN, 0.5}, 0).empty());
    EXPECT_EQ(m.cursor(), (Point{1379, 50}));

    // Relative moves stop at the edges; NaN changes nothing, infinity goes to the edge.
    m.map(msg::PointerMove{0.5, 0.5}, 0);
    EXPECT_EQ(m.map(msg::PointerDelta{-1e9, 5}, 0), Events{HostEvent::mouseMove({100, 415})});
    EXPECT_TRUE(m.map(msg::PointerDelta{1, NAN}, 0).empty());
    EXPECT_EQ(m.map(msg::PointerDelta{std::numeric_limits<double>::infinity(), 0}, 0),
              Events{HostEvent::mouseMove({1379, 415})});
    m.setPointerScale(2);
    EXPECT_EQ(m.map(msg::PointerDelta{-10, -10}, 0), Events{HostEvent::mouseMove({1359, 395})});
}

TEST(InputMapper, MovesWhileAButtonIsHeldAreDrags) {
    InputMapper m(screen, {10, 10});
    m.map(msg::MouseDown{MouseButton::right}, 0);
    m.map(msg::MouseDown{MouseButton::left}, 0);
    EXPECT_EQ(m.map(msg::PointerDelta{1, 0}, 0), Events{HostEvent::mouseMove({11, 10}, MouseButton::left)});
    m.map(msg::MouseUp{MouseButton::left}, 0);
    EXPECT_EQ(m.map(msg::PointerDelta{1, 0}, 0), Events{HostEvent::mouseMove({12, 10}, MouseButton::right)});
}

TEST(InputMapper, CountsClicksByTimeDistanceAndButton) {
    InputMapper m(screen, {100, 100});
    auto down = [&](MouseButton b, double t) {
        auto e = m.map(msg::MouseDown{b}, t);
        m.map(msg::MouseUp{b}, t);
        return std::get<HostEvent::MouseButton>(e.at(0).value).clickCount;
    };
    EXPECT_EQ(down(MouseButton::left, 0.0), 1);
    m.map(msg::PointerDelta{4, 0}, 0);
    EXPECT_EQ(down(MouseButton::left, 0.3), 2);
    EXPECT_EQ(down(MouseButton::left, 0.7), 3);  // exactly 0.4 later
    EXPECT_EQ(down(MouseButton::left, 1.2), 1);
    EXPECT_EQ(down(MouseButton::right, 1.3), 1);
    EXPECT_EQ(down(MouseButton::left, 1.4), 1);
    m.map(msg::PointerDelta{6.1, 0}, 0);
    EXPECT_EQ(down(MouseButton::left, 1.5), 1);

    // A release reports the count of the last press, whichever button that was.
    InputMapper n(screen, {0, 0});
    n.map(msg::MouseDown{MouseButton::left}, 0);
    n.map(msg::MouseUp{MouseButton::left}, 0);
    n.map(msg::MouseDown{MouseButton::left}, 0.1);
    n.map(msg::MouseDown{MouseButton::right}, 0.2);
    n.map(msg::MouseDown{MouseButton::right}, 0.25);
    EXPECT_EQ(n.map(msg::MouseUp{MouseButton::left}, 0.3),
              Events{HostEvent::mouseButton(MouseButton::left, false, {0, 0}, 2)});
    EXPECT_TRUE(n.map(msg::MouseUp{MouseButton::middle}, 0.3).empty());
}

TEST(InputMapper, ScrollSendsWholeStepsWithOneSharedRemainder) {
    InputMapper m(screen, {0, 0});
    EXPECT_TRUE(m.map(msg::Scroll{0, 0.4, false}, 0).empty());
    EXPECT_TRUE(m.map(msg::Scroll{0, 0.4, false}, 0).empty());
    EXPECT_EQ(m.map(msg::Scroll{0, 0.4, false}, 0), Events{HostEvent::scroll(0, 1)});
    EXPECT_NEAR(m.scrollRemainder().dy, 0.2, 1e-9);
    // The phased form continues from the same remainder, and a hair below a whole counts as it.
    EXPECT_EQ(m.map(msg::ScrollPhased{-2.0, 0.8 - 1e-10, ScrollPhase::began}, 0),
              Events{HostEvent::scrollPhased(-2, 1, ScrollPhase::began)});
    EXPECT_EQ(m.map(msg::Scroll{-0.7, 0, false}, 0), Events{});
    EXPECT_EQ(m.map(msg::Scroll{-0.4, 0, false}, 0), Events{HostEvent::scroll(-1, 0)});
}

TEST(InputMapper, HugeAndNonFiniteScrollsAreHeldToTheIntRangeAndRecover) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    InputMapper m(screen, {0, 0});
    EXPECT_EQ(m.map(msg::Scroll{-1e308, 1e308, false}, 0), Events{HostEvent::scroll(min, max)});
    EXPECT_EQ(m.map(msg::Scroll{0, std::numeric_limits<double>::infinity(), false}, 0), Events{HostEvent::scroll(0, max)});
    EXPECT_TRUE(m.map(msg::Scroll{NAN, NAN, false}, 0).empty());
    EXPECT_EQ(m.scrollRemainder(), (InputMapper::ScrollRemainder{0, 0}));
    // Afterwards small scrolls behave as before.
    EXPECT_TRUE(m.map(msg::Scroll{0, 0.5, false}, 0).empty());
    EXPECT_EQ(m.map(msg::Scroll{0, 0.5, false}, 0), Events{HostEvent::scroll(0, 1)});
}

TEST(InputMapper, PhasedScrollGestureStateAndRelease) {
    InputMapper m(screen, {0, 0});
    EXPECT_TRUE(m.map(msg::ScrollPhased{0, 0.3, ScrollPhase::changed}, 0).empty());
    EXPECT_EQ(m.scrollEnd(), ScrollPhase::ended);
    EXPECT_EQ(m.releaseAll(), Events{HostEvent::scrollPhased(0, 0, ScrollPhase::ended)});
    EXPECT_EQ(m.scrollRemainder(), (InputMapper::ScrollRemainder{0, 0}));
    EXPECT_TRUE(m.releaseAll().empty());

    EXPECT_EQ(m.map(msg::ScrollPhased{0, 0, ScrollPhase::momentumBegan}, 0),
              Events{HostEvent::scrollPhased(0, 0, ScrollPhase::momentumBegan)});
    EXPECT_EQ(m.scrollEnd(), ScrollPhase::momentumEnded);
    m.map(msg::ScrollPhased{0, 0.5, ScrollPhase::momentumChanged}, 0);
    EXPECT_EQ(m.map(msg::ScrollPhased{0, 0, ScrollPhase::cancelled}, 0),
              Events{HostEvent::scrollPhased(0, 0, ScrollPhase::cancelled)});
    EXPECT_FALSE(m.scrollEnd());
    EXPECT_EQ(m.scrollRemainder(), (InputMapper::ScrollRemainder{0, 0}));
}

TEST(InputMapper, PinchAccumulatesIntoZoomKeys) {
    InputMapper m(screen, {0, 0});
    EXPECT_TRUE(m.map(msg::Magnify{1.1}, 0).empty());
    EXPECT_EQ(m.map(msg::Magnify{1.1}, 0), press(24, command));
    EXPECT_EQ(m.magnifyAccumulator(), 1.0);
    EXPECT_TRUE(m.map(msg::Magnify{0.95}, 0).empty());
    EXPECT_TRUE(m.map(msg::Magnify{0.95}, 0).empty());
    EXPECT_EQ(m.map(msg::Magnify{0.95}, 0), press(27, command));
    EXPECT_TRUE(m.map(msg::Magnify{NAN}, 0).empty());
    EXPECT_TRUE(m.map(msg::Magnify{std::numeric_limits<double>::infinity()}, 0).empty());
    EXPECT_EQ(m.magnifyAccumulator(), 1.0);
}

TEST(InputMapper, KeysTextAndUnheldReleases) {
    InputMapper m(screen, {0, 0});
    KeyModifiers shift(KeyModifiers::shift);
    EXPECT_TRUE(m.map(msg::KeyUp{0, noFlags}, 0).empty());
    EXPECT_EQ(m.map(msg::KeyDown{0, shift}, 0), Events{keyDown(0, shift)});
    EXPECT_EQ(m.map(msg::KeyUp{0, shift}, 0), Events{keyUp(0, shift)});
    EXPECT_EQ(m.map(msg::TypeText{"héllo"}, 0), Events{HostEvent::text("héllo")});
    EXPECT_TRUE(m.map(msg::SetSmartClick{true}, 0).empty());
}

// Keys every desktop takes alike are keys; the rest are left to the desktop's own way.
TEST(InputMapper, ActionTable) {
    auto sys = [](std::int32_t c) { return Events{HostEvent::systemKey(c, true), HostEvent::systemKey(c, false)}; };
    auto desktop = [](MacAction a) { return Events{HostEvent::desktopAction(a)}; };
    struct Case {
        MacAction action;
        Events want;
    } cases[] = {
        {MacAction::sleepDisplay, {HostEvent::sleepDisplay()}},
        {MacAction::volumeUp, sys(0)},
        {MacAction::volumeDown, sys(1)},
        {MacAction::mute, sys(7)},
        {MacAction::playPause, sys(16)},
        {MacAction::nextTrack, sys(17)},
        {MacAction::previousTrack, sys(18)},
        {MacAction::brightnessUp, sys(2)},
        {MacAction::brightnessDown, sys(3)},
    };
    for (const auto& c : cases) {
        InputMapper m(screen, {30, 40});
        EXPECT_EQ(m.map(msg::Action{c.action}, 0), c.want) << static_cast<int>(c.action);
        EXPECT_EQ(m.cursor(), (Point{30, 40}));
        EXPECT_FALSE(m.appSwitcherOpen());
    }
    for (auto a : {MacAction::missionControl, MacAction::appExpose, MacAction::spotlight, MacAction::showDesktop,
                   MacAction::nextSpace, MacAction::previousSpace, MacAction::lockScreen, MacAction::closeWindow,
                   MacAction::minimizeWindow, MacAction::hideApp, MacAction::quitApp, MacAction::forceQuit,
                   MacAction::dictation, MacAction::doNotDisturb, MacAction::launchpad, MacAction::pageBack,
                   MacAction::pageForward, MacAction::notificationCenter}) {
        InputMapper m(screen, {30, 40});
        EXPECT_EQ(m.map(msg::Action{a}, 0), desktop(a)) << static_cast<int>(a);
        EXPECT_EQ(m.cursor(), (Point{30, 40}));
    }
}

TEST(InputMapper, AppSwitcherHoldsCommandUntilOtherInput) {
    InputMapper m(screen, {0, 0});
    Events all;
    for (const WireMessage& w : {WireMessage(msg::Action{MacAction::appSwitcher}),
                                 WireMessage(msg::Action{MacAction::appSwitcher}), WireMessage(msg::KeyDown{0, noFlags})})
        for (auto& e : m.map(w, 0)) all.push_back(e);
    Events want{keyDown(55, command)};
    for (auto& e : press(48, command)) want.push_back(e);
    for (auto& e : press(48, command)) want.push_back(e);
    want.push_back(keyUp(55));
    want.push_back(keyDown(0));
    EXPECT_EQ(all, want);
    EXPECT_FALSE(m.keysDown().contains(55));

    // Moves and scrolls keep it open; a key-up of 55 closes it with that key-up; text closes it.
    struct Case {
        WireMessage closer;
        Events want;
    } cases[] = {
        {msg::KeyUp{55, command}, {keyUp(55, command)}},
        {msg::TypeText{"x"}, {keyUp(55), HostEvent::text("x")}},
        {msg::MouseDown{MouseButton::left}, {keyUp(55), HostEvent::mouseButton(MouseButton::left, true, {0, 0}, 1)}},
        {msg::Action{MacAction::mute},
         {keyUp(55), HostEvent::systemKey(7, true), HostEvent::systemKey(7, false)}},
    };
    for (const auto& c : cases) {
        InputMapper s(screen, {0, 0});
        s.map(msg::Action{MacAction::appSwitcher}, 0);
        s.map(msg::PointerDelta{0, 0}, 0);
        s.map(msg::Scroll{0, 3, false}, 0);
        EXPECT_TRUE(s.appSwitcherOpen());
        EXPECT_EQ(s.map(c.closer, 0), c.want) << c.closer.description();
        EXPECT_FALSE(s.appSwitcherOpen());
    }
}

TEST(InputMapper, ReleaseAllLetsGoOfEverythingInOrder) {
    InputMapper m(screen, {5, 6});
    m.map(msg::KeyDown{56, noFlags}, 0);
    m.map(msg::KeyDown{0, noFlags}, 0);
    m.map(msg::KeyDown{55, noFlags}, 0);
    m.map(msg::MouseDown{MouseButton::right}, 0);
    m.map(msg::MouseDown{MouseButton::left}, 0.1);
    m.map(msg::Magnify{1.1}, 0);
    EXPECT_EQ(m.releaseAll(), (Events{HostEvent::mouseButton(MouseButton::left, false, {5, 6}, 1),
                                      HostEvent::mouseButton(MouseButton::right, false, {5, 6}, 1), keyUp(0),
                                      keyUp(55), keyUp(56)}));
    EXPECT_TRUE(m.releaseAll().empty());
    // Click counting and the pinch survive.
    EXPECT_TRUE(m.lastClick());
    EXPECT_DOUBLE_EQ(m.magnifyAccumulator(), 1.1);

    // The switcher's Command key is released with the held keys, among the modifiers.
    InputMapper s(screen, {0, 0});
    s.map(msg::KeyDown{60, noFlags}, 0);
    s.map(msg::KeyDown{123, noFlags}, 0);
    s.map(msg::Action{MacAction::appSwitcher}, 0);
    EXPECT_EQ(s.releaseAll(), (Events{keyUp(123), keyUp(55), keyUp(60)}));
    EXPECT_FALSE(s.appSwitcherOpen());
}

TEST(InputMapper, FollowMovesTheCursorOnlyWithNoButtonHeld) {
    InputMapper m(screen, {0, 0});
    m.follow({2000, 300});
    EXPECT_EQ(m.cursor(), (Point{1279, 300}));
    m.map(msg::MouseDown{MouseButton::left}, 0);
    m.follow({10, 10});
    EXPECT_EQ(m.cursor(), (Point{1279, 300}));
    m.map(msg::MouseUp{MouseButton::left}, 0);
    m.follow({10, 10});
    EXPECT_EQ(m.cursor(), (Point{10, 10}));
}

TEST(InputMapper, LetsGoOnlyForReleases) {
    struct Case {
        WireMessage message;
        bool want;
    } cases[] = {
        {msg::MouseUp{MouseButton::left}, true},
        {msg::KeyUp{3, noFlags}, true},
        {msg::ScrollPhased{0, 0, ScrollPhase::ended}, true},
        {msg::ScrollPhased{0, 0, ScrollPhase::cancelled}, true},
        {msg::ScrollPhased{0, 0, ScrollPhase::momentumEnded}, true},
        {msg::ScrollPhased{0, 0, ScrollPhase::changed}, false},
        {msg::ScrollPhased{0, 0, ScrollPhase::momentumBegan}, false},
        {msg::MouseDown{MouseButton::left}, false},
        {msg::KeyDown{3, noFlags}, false},
        {msg::Scroll{0, 1, false}, false},
        {msg::PointerDelta{1, 1}, false},
        {msg::TypeText{"a"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(InputMapper::letsGo(c.message), c.want) << c.message.description();
}

TEST(KeyRepeater, RepeatsAfterTheDelayAtTheIntervalTenAtMostPerCall) {
    KeyRepeater r;
    KeyModifiers shift(KeyModifiers::shift);
    r.observe(msg::KeyDown{0, shift}, 0);
    auto rep = HostEvent::key(0, true, shift, true);
    EXPECT_TRUE(r.due(0.44).empty());
    EXPECT_EQ(r.due(0.45), Events{rep});
    EXPECT_EQ(r.due(0.50), Events{rep});
    EXPECT_TRUE(r.due(0.51).empty());
    EXPECT_EQ(r.due(2.0).size(), 10u);
    // Falling behind is made up over later calls.
    EXPECT_EQ(r.due(2.0).size(), 10u);

    // A modifier neither starts nor stops it; a key-up of another key does not stop it.
    r.observe(msg::KeyDown{56, noFlags}, 3);
    r.observe(msg::KeyUp{1, noFlags}, 3);
    EXPECT_FALSE(r.due(3).empty());
    r.observe(msg::KeyUp{0, noFlags}, 3);
    EXPECT_TRUE(r.due(10).empty());

    r.observe(msg::KeyDown{4, noFlags}, 20);
    r.stop();
    EXPECT_TRUE(r.due(30).empty());
}

}  // namespace
}  // namespace qm::input
