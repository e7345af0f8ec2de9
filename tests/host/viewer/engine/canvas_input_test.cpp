// The canvas's decisions on a fake input gate: where the picture lies, which pointer, scroll and
// key events become which messages, and the X11 keycode → HID usage → Mac key code table.
#include "host/viewer/engine/canvas_input.h"
#include "host/viewer/engine/x11_key_usage.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

using namespace qm::host::viewer;
namespace msg = qm::wire::msg;
using Mods = qm::wire::KeyModifiers;
using Messages = std::vector<qm::wire::WireMessage>;

namespace {

// Keeps what the canvas sends in two lists, so a test can tell messages that went through the
// gate's control check from those that went past it.
struct FakeGate final : InputGate {
    bool control = true;
    bool physical = false;
    Messages sent;
    Messages direct;
    bool canControl() const override { return control; }
    bool physicalKeys() const override { return physical; }
    void send(const qm::wire::WireMessage& m) override {
        // Releases pass even without control, so a key or button pressed before control ended
        // doesn't stay down. An unwanted release therefore has to be held back by the canvas
        // itself.
        if (control || m.is<msg::KeyUp>() || m.is<msg::MouseUp>()) sent.push_back(m);
    }
    void sendDirect(const qm::wire::WireMessage& m) override { direct.push_back(m); }
};

// X11 keycodes are the evdev codes plus 8: KEY_A is 30 and arrives as 38.
constexpr std::uint32_t x11(int evdev) { return std::uint32_t(evdev) + 8; }
// The modifiers are those held before the event, as X11 reports them: Control's own press comes
// with none, its release still with Control.
KeyPress key(int evdev, std::uint8_t mods = 0, std::string text = {}) { return {x11(evdev), Mods(mods), std::move(text)}; }

}  // namespace

TEST(CanvasInput, FitPutsThePictureInTheMiddleAndMapsClicksAcrossIt) {
    FakeGate gate;
    CanvasInput canvas(gate);
    // A canvas of 960 by 600 at scale 1, with the focus.
    const CanvasView view{960, 600, 1, true};
    EXPECT_TRUE(canvas.videoRect(view).empty()) << "no picture yet";
    canvas.update({1920, 1080}, false);
    // Width allows a factor of 0.5 and height 0.556; the smaller wins, giving 960 by 540. The 60
    // rows left over are split into bars of 30 above and below.
    EXPECT_EQ(canvas.videoRect(view), (ViewRect{0, 30, 960, 540}));

    canvas.buttonDown(qm::wire::MouseButton::left, 480, 300, view);
    canvas.buttonUp(qm::wire::MouseButton::left);
    // A press sends the pointer's place first, so the click lands where the person sees it: move,
    // down, up.
    ASSERT_EQ(gate.sent.size(), 3u);
    const auto* move = gate.sent[0].as<msg::PointerMove>();
    ASSERT_TRUE(move);
    EXPECT_NEAR(move->x, 0.5, 0.002);
    // Measured from the picture's top and not the canvas's: (300 - 30) / 540 is 0.5.
    EXPECT_NEAR(move->y, 0.5, 0.002);
    EXPECT_EQ(gate.sent[1], qm::wire::WireMessage(msg::MouseDown{qm::wire::MouseButton::left}));
    EXPECT_EQ(gate.sent[2], qm::wire::WireMessage(msg::MouseUp{qm::wire::MouseButton::left}));

    gate.sent.clear();
    // Row 10 lies above the picture, which starts at row 30.
    canvas.buttonDown(qm::wire::MouseButton::right, 480, 10, view);  // the letterbox bar
    canvas.buttonUp(qm::wire::MouseButton::right);
    EXPECT_TRUE(gate.sent.empty()) << "neither the press in the bar nor its release";
    canvas.buttonDown(qm::wire::MouseButton::left, 480, 300, view);
    gate.control = false;  // control ends while the button is down: its release still goes
    canvas.buttonUp(qm::wire::MouseButton::left);
    EXPECT_EQ(gate.sent.back(), qm::wire::WireMessage(msg::MouseUp{qm::wire::MouseButton::left}));
    gate.control = true;
    gate.sent.clear();
    EXPECT_FALSE(canvas.pointer(1000, 300, false, view)) << "a plain move outside sends nothing";
    EXPECT_TRUE(canvas.pointer(1000, 300, true, view)) << "a drag is clamped";
    // Column 1000 is past the right edge at 960, so x stops at 1.0 while y is still mapped as
    // usual.
    EXPECT_EQ(gate.sent.back(), qm::wire::WireMessage(msg::PointerMove{1.0, 0.5}));
    gate.sent.clear();
    // The same point is inside the picture, so only the missing focus can hold the move back.
    EXPECT_FALSE(canvas.pointer(480, 300, false, CanvasView{960, 600, 1, false})) << "unfocused";
    EXPECT_TRUE(gate.sent.empty());

    // The result tells whether the scroll panned the picture; here it didn't, so the scroll
    // travels to the other computer.
    EXPECT_FALSE(canvas.scroll(0, -3, true, true, 480, 300, view)) << "fit mode never pans";
    EXPECT_EQ(gate.sent.back(), qm::wire::WireMessage(msg::Scroll{0, -3, true}));
}

TEST(CanvasInput, ActualSizePansWithinTheOverflowAndANewSizeRecentres) {
    FakeGate gate;
    CanvasInput canvas(gate);
    const CanvasView view{600, 400, 2, true};
    canvas.update({1920, 1080}, true);
    // At scale 2 the picture covers 960 by 540 of the canvas's units. Centred in 600 by 400 it
    // starts at (600 - 960) / 2 = -180 and (400 - 540) / 2 = -70.
    EXPECT_EQ(canvas.videoRect(view), (ViewRect{-180, -70, 960, 540}));
    EXPECT_TRUE(canvas.scroll(500, 0, false, true, 300, 200, view));
    // The picture is 360 wider than the canvas, so it can move 180 either way from the middle; the
    // 500 asked for stops there.
    EXPECT_EQ(canvas.pan().first, 180);
    EXPECT_TRUE(canvas.scroll(0, -1000, false, true, 300, 200, view));
    // The height overflows by 140, which leaves 70 either way.
    EXPECT_EQ(canvas.pan().second, -70);
    EXPECT_TRUE(gate.sent.empty());
    gate.control = false;  // only viewing: every scroll pans
    EXPECT_TRUE(canvas.scroll(-10, 0, false, false, 300, 200, view));
    EXPECT_EQ(canvas.pan().first, 170);
    canvas.update({1920, 1080}, true);
    EXPECT_EQ(canvas.pan().first, 170) << "the same size keeps the pan";
    canvas.update({1280, 720}, true);
    // The new picture is 640 by 360 units, only 40 wider than the canvas, so the old pan of 170
    // would lie outside its range of 20.
    EXPECT_EQ(canvas.pan(), (std::pair<double, double>(0, 0)));
}

TEST(CanvasInput, KeysTravelAsCodesOrTextAsTheyWouldOnTheOtherComputer) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, KeyPress>> events;  // down?, key
        // The full list in order, so a message too many fails the case as well as one missing.
        Messages expected;
        bool physical = false;
    };
    // Expected modifiers are those after the event: 1 is Shift, 2 Control, 4 Option and 8 Command.
    // A letter alone or with Shift or Option goes as text, and its release then sends nothing;
    // with Control or Command it goes as a key code.
    const std::vector<Case> cases = {
        {"control-c",
         {{true, key(KEY_LEFTCTRL)}, {true, key(KEY_C, Mods::control, "\x03")}, {false, key(KEY_C, Mods::control)},
          {false, key(KEY_LEFTCTRL, Mods::control)}},
         {msg::KeyDown{59, Mods(2)}, msg::KeyDown{8, Mods(2)}, msg::KeyUp{8, Mods(2)}, msg::KeyUp{59, Mods(0)}}},
        {"shift-a",
         {{true, key(KEY_LEFTSHIFT)}, {true, key(KEY_A, Mods::shift, "A")}, {false, key(KEY_A, Mods::shift)},
          {false, key(KEY_LEFTSHIFT, Mods::shift)}},
         {msg::KeyDown{56, Mods(1)}, msg::TypeText{"A"}, msg::KeyUp{56, Mods(0)}}},
        {"right shift, caps lock",
         {{true, key(KEY_RIGHTSHIFT)}, {false, key(KEY_RIGHTSHIFT, Mods::shift)}, {true, key(KEY_CAPSLOCK)},
          {false, key(KEY_CAPSLOCK)}},
         {msg::KeyDown{60, Mods(1)}, msg::KeyUp{60, Mods(0)}}},
        {"super-s is command-s",
         {{true, key(KEY_LEFTMETA)}, {true, key(KEY_S, Mods::command, "s")}, {false, key(KEY_S, Mods::command)}},
         {msg::KeyDown{55, Mods(8)}, msg::KeyDown{1, Mods(8)}, msg::KeyUp{1, Mods(8)}}},
        {"return, arrows and function keys are codes",
         {{true, key(KEY_ENTER, 0, "\r")}, {false, key(KEY_ENTER)}, {true, key(KEY_UP)}, {true, key(KEY_F1)}},
         {msg::KeyDown{36, Mods()}, msg::KeyUp{36, Mods()}, msg::KeyDown{126, Mods()}, msg::KeyDown{122, Mods()}}},
        {"physical keys send letters as codes",
         {{true, key(KEY_A, 0, "a")}, {false, key(KEY_A)}},
         {msg::KeyDown{0, Mods()}, msg::KeyUp{0, Mods()}},
         true},
        {"option-e types its text",
         {{true, key(KEY_LEFTALT)}, {true, key(KEY_E, Mods::option, "\xc3\xa9")}},
         {msg::KeyDown{58, Mods(4)}, msg::TypeText{"\xc3\xa9"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gate and canvas for each case, because the canvas remembers held keys and some
        // cases end with one still down.
        FakeGate gate;
        gate.physical = c.physical;
        CanvasInput canvas(gate);
        for (const auto& [down, k] : c.events) {
            if (down) canvas.keyDown(k);
            else canvas.keyUp(k);
        }
        EXPECT_EQ(gate.sent, c.expected);
    }
}

TEST(CanvasInput, ControlOptionEscapeGivesTheKeyboardBackAndViewingSendsNoKeys) {
    FakeGate gate;
    CanvasInput canvas(gate);
    canvas.keyDown(key(KEY_LEFTCTRL));
    canvas.keyDown(key(KEY_LEFTALT, Mods::control));
    EXPECT_EQ(canvas.keyDown(key(KEY_ESC, Mods::control | Mods::option, "\x1b")), CanvasInput::KeyRoute::released);
    // The request to let go takes the direct way, so it must not show up among the sent messages.
    EXPECT_EQ(gate.direct, (Messages{msg::DesktopReleaseInput{}}));
    canvas.keyUp(key(KEY_LEFTALT, Mods::control | Mods::option));
    canvas.keyUp(key(KEY_LEFTCTRL, Mods::control));
    // The 6 is Control and Option together, 2 + 4.
    EXPECT_EQ(gate.sent, (Messages{msg::KeyDown{59, Mods(2)}, msg::KeyDown{58, Mods(6)}}))
        << "no Escape, and the forgotten modifiers' releases send nothing";

    FakeGate viewing;
    viewing.control = false;
    CanvasInput watcher(viewing);
    EXPECT_EQ(watcher.keyDown(key(KEY_LEFTSHIFT)), CanvasInput::KeyRoute::ignored);
    EXPECT_EQ(watcher.keyDown(key(KEY_A, 0, "a")), CanvasInput::KeyRoute::ignored);
    viewing.control = true;  // control granted while Shift was down
    // The gate would let this release through, so the empty list shows the canvas dropped it,
    // Shift's press never having been sent.
    watcher.keyUp(key(KEY_LEFTSHIFT, Mods::shift));
    EXPECT_TRUE(viewing.sent.empty());

    // Composing: keys go to the input method and only the commit travels.
    FakeGate composing;
    CanvasInput ime(composing);
    ime.setMarked("ni");
    // Outside composing, Return is sent as key code 36; with marked text it belongs to the input
    // method.
    EXPECT_EQ(ime.keyDown(key(KEY_ENTER, 0, "\r")), CanvasInput::KeyRoute::typed);
    ime.commit("\xe4\xbd\xa0");
    EXPECT_EQ(composing.sent, (Messages{msg::TypeText{"\xe4\xbd\xa0"}}));
}

TEST(X11KeyUsage, KeycodesMapThroughTheirUsage) {
    // Each row holds the evdev code, the HID usage and the Mac key code. KEY_C, for instance, is
    // X11 keycode 54, usage 6 and Mac code 8. Mac code 0 is the letter A, so a key without a code
    // needs nullopt and not 0.
    const std::vector<std::tuple<int, std::optional<std::int64_t>, std::optional<std::uint16_t>>> cases = {
        {KEY_A, 4, 0},           {KEY_C, 6, 8},           {KEY_1, 30, 18},        {KEY_0, 39, 29},
        {KEY_ESC, 41, 53},       {KEY_TAB, 43, 48},       {KEY_GRAVE, 53, 50},    {KEY_102ND, 100, 10},
        {KEY_KPENTER, 88, 76},   {KEY_KP7, 95, 89},       {KEY_LEFTCTRL, 224, 59}, {KEY_RIGHTMETA, 231, 54},
        {KEY_RIGHTALT, 230, 61}, {KEY_DELETE, 76, 117},   {KEY_F20, 111, 90},     {KEY_COMPOSE, 101, std::nullopt},
        {KEY_POWER, std::nullopt, std::nullopt},
    };
    for (const auto& [evdev, usage, code] : cases) {
        EXPECT_EQ(hidUsageForX11Keycode(x11(evdev)), usage) << evdev;
        EXPECT_EQ(macKeyCodeForX11Keycode(x11(evdev)), code) << evdev;
    }
    // Keycodes below 8 have no evdev code; taking 8 from 3 in unsigned arithmetic would wrap round
    // to a huge number.
    EXPECT_FALSE(hidUsageForX11Keycode(3));
}
