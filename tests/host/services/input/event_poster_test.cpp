#include "host/services/input/event_poster.h"
#include "host/services/input/key_codes.h"

#include <gtest/gtest.h>

#include "platform/input/recording_injector.h"

namespace qm::host {
namespace {

using input::HostEvent;
using platform_input::RecordingInjector;
using wire::KeyModifiers;
using wire::MouseButton;
using Calls = std::vector<RecordingInjector::Call>;

// X keycodes of the keys the tests press.
constexpr unsigned xShift = 50, xRightShift = 62, xSuper = 133, xControl = 37, xAlt = 64, xA = 38, xCaps = 66;

const KeyModifiers shift(KeyModifiers::shift);
const KeyModifiers command(KeyModifiers::command);

auto press(unsigned kc) { return RecordingInjector::press(kc, true); }
auto release(unsigned kc) { return RecordingInjector::press(kc, false); }

struct PosterTest : ::testing::Test {
    RecordingInjector injector;
    std::vector<std::string> logs;
    EventPoster poster{injector, [this](std::string_view m) { logs.emplace_back(m); }};

    Calls run(const std::vector<HostEvent>& events) {
        injector.clear();
        poster.post(events);
        return injector.inputCalls();
    }
};

TEST(KeyCodes, OneTableFromVirtualKeysToXKeycodes) {
    struct Case {
        std::uint16_t vk;
        std::optional<unsigned> x;
    } cases[] = {
        {0, 38},    {12, 24},   {18, 10},  {29, 19},  {36, 36},  {48, 23},  {49, 65},  {50, 49},  {51, 22},
        {53, 9},    {54, 134},  {55, 133}, {56, 50},  {57, 66},  {58, 64},  {59, 37},  {60, 62},  {61, 108},
        {62, 105},  {122, 67},  {111, 96}, {123, 113}, {124, 114}, {125, 116}, {126, 111}, {117, 119},
        {76, 104},  {82, 90},   {256, 133}, {63, std::nullopt}, {52, std::nullopt}, {128, std::nullopt},
        {255, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(xKeycode(c.vk), c.x) << c.vk;
    // No two virtual keys share an X key.
    std::map<unsigned, int> seen;
    for (int vk = 0; vk < 128; ++vk)
        if (auto x = xKeycode(static_cast<std::uint16_t>(vk))) { EXPECT_TRUE(seen.emplace(*x, vk).second) << vk; }
}

TEST_F(PosterTest, HeldModifiersGoWithPointerEventsUntilReleased) {
    EXPECT_EQ(run({HostEvent::key(56, true, shift)}), (Calls{press(xShift)}));
    EXPECT_EQ(poster.heldFlags(), shift);
    EXPECT_EQ(run({HostEvent::mouseButton(MouseButton::left, true, {10, 20}, 1)}),
              (Calls{RecordingInjector::move(10, 20), RecordingInjector::mouse(1, true)}));
    EXPECT_EQ(run({HostEvent::key(56, false)}), (Calls{release(xShift)}));
    EXPECT_TRUE(poster.heldFlags().isEmpty());

    // Both shifts down, one released: shift stays until the other goes too.
    run({HostEvent::key(56, true, shift), HostEvent::key(60, true, shift)});
    EXPECT_EQ(run({HostEvent::key(56, false, shift)}), (Calls{release(xShift)}));
    EXPECT_EQ(poster.heldFlags(), shift);
    EXPECT_EQ(run({HostEvent::mouseMove({1, 2})}), (Calls{RecordingInjector::move(1, 2)}));
    EXPECT_EQ(run({HostEvent::key(60, false)}), (Calls{release(xRightShift)}));
    EXPECT_TRUE(poster.heldFlags().isEmpty());
}

TEST_F(PosterTest, KeyDownCarriesExactlyItsFlagsKeyUpTheHeldOnes) {
    run({HostEvent::key(56, true, shift)});
    // A letter with command alone, while shift is held: shift goes up, Control down (this
    // desktop's shortcut modifier), then the key.
    EXPECT_EQ(run({HostEvent::key(0, true, command)}), (Calls{release(xShift), press(xControl), press(xA)}));
    // Its key-up carries the held shift and not command.
    EXPECT_EQ(run({HostEvent::key(0, false, command)}), (Calls{press(xShift), release(xControl), release(xA)}));
    // Text is typed with no modifier down, then the held ones come back.
    EXPECT_EQ(run({HostEvent::text("aB")}), (Calls{release(xShift), RecordingInjector::typed('a'),
                                                    RecordingInjector::typed('B'), press(xShift)}));
    // Control and option reached by pressing their left keys.
    EXPECT_EQ(run({HostEvent::key(12, true, KeyModifiers::of({KeyModifiers::control, KeyModifiers::option}))}),
              (Calls{release(xShift), press(xControl), press(xAlt), press(24)}));
}

TEST_F(PosterTest, CapsLockIsPostedButNeverHeldAndFunctionIsDropped) {
    EXPECT_EQ(run({HostEvent::key(57, true, KeyModifiers(KeyModifiers::capsLock)), HostEvent::key(57, false)}),
              (Calls{press(xCaps), release(xCaps)}));
    EXPECT_TRUE(poster.heldFlags().isEmpty());
    EXPECT_EQ(run({HostEvent::key(63, true, KeyModifiers(KeyModifiers::function)), HostEvent::key(63, false),
                   HostEvent::key(63, true, KeyModifiers(KeyModifiers::function)), HostEvent::key(63, false)}),
              Calls{});
    EXPECT_EQ(logs.size(), 1u);
    // The Function key's flag is no X modifier: a key with it goes down plainly.
    EXPECT_EQ(run({HostEvent::key(103, true, KeyModifiers(KeyModifiers::function))}), (Calls{press(95)}));
}

TEST_F(PosterTest, RepeatsAreAReleaseThenAPress) {
    run({HostEvent::key(0, true)});
    EXPECT_EQ(run({HostEvent::key(0, true, {}, true), HostEvent::key(0, true, {}, true)}),
              (Calls{release(xA), press(xA), release(xA), press(xA)}));
    EXPECT_EQ(poster.repeatsPosted(), 2u);
}

TEST_F(PosterTest, ScrollsBecomeCappedWheelClicksWithTheRestCarried) {
    const auto ppc = static_cast<std::int32_t>(EventPoster::pixelsPerWheelClick);
    const auto cap = static_cast<unsigned>(EventPoster::maxWheelClicksPerEvent);
    struct Case {
        HostEvent event;
        Calls want;
    } cases[] = {
        {HostEvent::scroll(0, ppc), {RecordingInjector::scroll(4, 1)}},
        {HostEvent::scroll(0, -2 * ppc), {RecordingInjector::scroll(5, 2)}},
        {HostEvent::scroll(ppc / 3, 0), {}},
        {HostEvent::scroll(ppc / 3, 0), {}},
        {HostEvent::scrollPhased(ppc - 2 * (ppc / 3), 0, input::ScrollPhase::changed), {RecordingInjector::scroll(6, 1)}},
        {HostEvent::scroll(-ppc, 0), {RecordingInjector::scroll(7, 1)}},
        {HostEvent::scroll(0, 2147483647), {RecordingInjector::scroll(4, cap)}},
        {HostEvent::scroll(0, ppc - 1), {}},  // the capped burst left no remainder behind
        {HostEvent::scroll(0, 1), {RecordingInjector::scroll(4, 1)}},
        {HostEvent::scroll(-2147483647 - 1, 0), {RecordingInjector::scroll(7, cap)}},
    };
    for (const auto& c : cases) EXPECT_EQ(run({c.event}), c.want);
}

TEST_F(PosterTest, TextIsTypedByKeysymInPiecesOfWholeCharacters) {
    EXPECT_EQ(run({HostEvent::text("a\u00E9\u2713\U0001F600\n\t\x01")}),
              (Calls{RecordingInjector::typed('a'), RecordingInjector::typed(0xE9), RecordingInjector::typed(0x1002713),
                     RecordingInjector::typed(0x101F600), RecordingInjector::typed(0xFF0D),
                     RecordingInjector::typed(0xFF09)}));
    EXPECT_EQ(run({HostEvent::text(std::string(45, 'x'))}).size(), 45u);
    EXPECT_TRUE(run({HostEvent::text("bad \xFF")}).empty());
}

TEST_F(PosterTest, SystemKeysApplicationsAndDisplaySleep) {
    EXPECT_EQ(run({HostEvent::systemKey(0, true), HostEvent::systemKey(0, false), HostEvent::systemKey(18, true)}),
              (Calls{RecordingInjector::sym(0x1008FF13, true), RecordingInjector::sym(0x1008FF13, false),
                     RecordingInjector::sym(0x1008FF16, true)}));
    EXPECT_TRUE(run({HostEvent::systemKey(99, true)}).empty());

    // Without an opener nothing is opened; one log line per application.
    run({HostEvent::openApplication("com.apple.exposelauncher"), HostEvent::openApplication("com.apple.exposelauncher")});
    std::vector<std::string> opened;
    poster.setApplicationOpener([&](std::string_view id) {
        opened.emplace_back(id);
        return true;
    });
    run({HostEvent::openApplication("org.example.editor.desktop")});
    EXPECT_EQ(opened, std::vector<std::string>{"org.example.editor.desktop"});

    // No display power control here: one log line, nothing else.
    EXPECT_EQ(run({HostEvent::sleepDisplay()}), (Calls{{RecordingInjector::Kind::displayOff, 0, 0}}));
    run({HostEvent::sleepDisplay()});
    EXPECT_EQ(logs.size(), 3u);  // system key 99, the application, display sleep
}

TEST_F(PosterTest, ActionsGoToTheDesktopAndBackAndForwardAreAltArrows) {
    // Back and forward as applications here take them, Alt and the arrow (not Option's word move).
    EXPECT_EQ(run({HostEvent::desktopAction(wire::MacAction::pageBack)}),
              (Calls{press(xAlt), press(113), release(113), release(xAlt)}));
    EXPECT_EQ(run({HostEvent::desktopAction(wire::MacAction::pageForward)}),
              (Calls{press(xAlt), press(114), release(114), release(xAlt)}));
    // The rest through the desktop; a refusal is logged once with its reason.
    std::vector<wire::MacAction> asked;
    poster.setActionRunner([&](wire::MacAction a) -> std::optional<std::string> {
        asked.push_back(a);
        if (a == wire::MacAction::missionControl) return std::string("this desktop has no overview");
        return std::nullopt;
    });
    logs.clear();
    EXPECT_TRUE(run({HostEvent::desktopAction(wire::MacAction::nextSpace), HostEvent::desktopAction(wire::MacAction::missionControl),
                     HostEvent::desktopAction(wire::MacAction::missionControl)})
                    .empty());
    EXPECT_EQ(asked, (std::vector<wire::MacAction>{wire::MacAction::nextSpace, wire::MacAction::missionControl,
                                                   wire::MacAction::missionControl}));
    EXPECT_EQ(logs, std::vector<std::string>{"input: the action missionControl is not done here: this desktop has no overview"});
}

TEST(EventPoster, LetsGoOfWhatItHoldsWhenDestroyed) {
    RecordingInjector injector;
    {
        EventPoster poster(injector, [](std::string_view) {});
        poster.post(std::vector<HostEvent>{HostEvent::key(55, true, command), HostEvent::key(0, true, command)});
        injector.clear();
    }
    EXPECT_EQ(injector.inputCalls(), (Calls{release(xControl), release(xA)}));
}

// Keys as a Mac keyboard types them, pressed as this desktop's applications take them.
TEST(KeyCodes, ShortcutsBecomeThisDesktopsOwn) {
    using M = KeyModifiers;
    const M none, cmd(M::command), ctrl(M::control), opt(M::option), sh(M::shift);
    const auto both = [](std::uint8_t a, std::uint8_t b) { return M::of({a, b}); };
    struct Case {
        const char* what;
        std::uint16_t code;
        M modifiers;
        bool terminal;
        LocalChord want;
    } cases[] = {
        {"copy", 8, cmd, false, {8, ctrl}},
        {"paste", 9, cmd, false, {9, ctrl}},
        {"undo", 6, cmd, false, {6, ctrl}},
        {"redo", 6, both(M::command, M::shift), false, {6, both(M::control, M::shift)}},
        {"select all", 0, cmd, false, {0, ctrl}},
        {"copy in a terminal", 8, cmd, true, {8, both(M::control, M::shift)}},
        {"paste in a terminal", 9, cmd, true, {9, both(M::control, M::shift)}},
        {"a terminal's interrupt stays Control+C", 8, ctrl, true, {8, ctrl}},
        {"plain keys stay", 0, sh, false, {0, sh}},
        {"Control and Option stay", 12, both(M::control, M::option), false, {12, both(M::control, M::option)}},
        {"Command+Control is left to the desktop", 3, both(M::command, M::control), false, {3, both(M::command, M::control)}},
        {"the switcher", 48, cmd, false, {48, opt}},
        {"the switcher backwards", 48, both(M::command, M::shift), false, {48, both(M::option, M::shift)}},
        {"search", 49, cmd, false, {256, none}},
        {"line start", 123, cmd, false, {115, none}},
        {"select to line end", 124, both(M::command, M::shift), false, {119, sh}},
        {"text start", 126, cmd, false, {115, ctrl}},
        {"text end", 125, cmd, false, {119, ctrl}},
        {"word left", 123, opt, false, {123, ctrl}},
        {"select word right", 124, both(M::option, M::shift), false, {124, both(M::control, M::shift)}},
        {"delete a word", 51, opt, false, {51, ctrl}},
        {"delete a word in a terminal", 51, opt, true, {51, opt}},
        {"Option with a letter is Alt", 3, opt, false, {3, opt}},
        {"the Function flag is no modifier here", 103, M(M::function), false, {103, none}},
    };
    for (const auto& c : cases) EXPECT_EQ(localChord(c.code, c.modifiers, c.terminal), c.want) << c.what;
}

TEST_F(PosterTest, CommandChordsAreThisDesktopsAndCommandAloneIsSuper) {
    // Command held, C pressed and let go, Command let go: Control+C, and no Super anywhere.
    EXPECT_EQ(run({HostEvent::key(55, true, command), HostEvent::key(8, true, command),
                   HostEvent::key(8, false, command), HostEvent::key(55, false)}),
              (Calls{press(xControl), press(54), release(xControl), release(54)}));
    // In a terminal: Control+Shift+C.
    bool terminal = true;
    poster.setTerminalFocus([&] { return terminal; });
    EXPECT_EQ(run({HostEvent::key(55, true, command), HostEvent::key(8, true, command),
                   HostEvent::key(8, false, command), HostEvent::key(55, false)}),
              (Calls{press(xShift), press(xControl), press(54), release(xShift), release(xControl), release(54)}));
    terminal = false;
    // Command pressed and let go alone: the Super key.
    EXPECT_EQ(run({HostEvent::key(55, true, command), HostEvent::key(55, false)}), (Calls{press(xSuper), release(xSuper)}));
    // A tap an on-screen keyboard latches for the next key (its release still carries Command)
    // is no Super press, and neither is a device letting go of everything.
    EXPECT_TRUE(run({HostEvent::key(55, true, command), HostEvent::key(55, false, command)}).empty());
    run({HostEvent::key(55, true, command)});
    injector.clear();
    poster.letGo({HostEvent::key(55, false)});
    EXPECT_TRUE(injector.inputCalls().empty());
    // Command+Tab holds Alt between presses, so the switcher stays open until Command goes.
    EXPECT_EQ(run({HostEvent::key(55, true, command), HostEvent::key(48, true, command), HostEvent::key(48, false, command),
                   HostEvent::key(48, true, command), HostEvent::key(48, false, command), HostEvent::key(55, false)}),
              (Calls{press(xAlt), press(23), release(23), press(23), release(23), release(xAlt)}));
    // Command-click is Control-click.
    EXPECT_EQ(run({HostEvent::key(55, true, command), HostEvent::mouseButton(MouseButton::left, true, {5, 6}, 1),
                   HostEvent::mouseButton(MouseButton::left, false, {5, 6}, 1), HostEvent::key(55, false)}),
              (Calls{press(xControl), RecordingInjector::move(5, 6), RecordingInjector::mouse(1, true),
                     RecordingInjector::move(5, 6), RecordingInjector::mouse(1, false), release(xControl)}));
}

}  // namespace
}  // namespace qm::host
