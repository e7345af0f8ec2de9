// The input state of one controlling device: turns its input messages into host events, keeping
// what it holds (buttons, keys, the switcher's Command key, an open scroll gesture), where its
// pointer is, click counting, fractional scroll and an accumulated pinch. Plain value without
// locks or I/O; its owner runs it on one thread (the host's main executor).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "kit/input/geometry.h"
#include "kit/input/host_event.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::input {

class InputMapper {
public:
    static constexpr double doubleClickInterval = 0.4;   // seconds
    static constexpr double doubleClickDistance = 6.0;   // points

    struct LastClick {
        wire::MouseButton button = wire::MouseButton::left;
        Point at;
        double time = 0;
        std::int64_t count = 1;
        friend bool operator==(const LastClick&, const LastClick&) = default;
    };
    struct ScrollRemainder {
        double dx = 0;
        double dy = 0;
        friend bool operator==(const ScrollRemainder&, const ScrollRemainder&) = default;
    };

    InputMapper(Rect screen, Point cursor);

    const Rect& screen() const { return screen_; }
    // Does not move the cursor into the new area.
    void setScreen(Rect screen) { screen_ = screen; }
    Point cursor() const { return cursor_; }
    double pointerScale() const { return pointerScale_; }
    void setPointerScale(double scale) { pointerScale_ = scale; }
    bool appSwitcherOpen() const { return appSwitcherOpen_; }
    const std::set<wire::MouseButton>& buttonsDown() const { return buttonsDown_; }
    const std::set<std::uint16_t>& keysDown() const { return keysDown_; }
    std::optional<ScrollPhase> scrollEnd() const { return scrollEnd_; }
    const std::optional<LastClick>& lastClick() const { return lastClick_; }
    double magnifyAccumulator() const { return magnifyAccumulator_; }
    ScrollRemainder scrollRemainder() const { return scrollRemainder_; }

    // Where the desktop's pointer really is; ignored while a button is held.
    void follow(Point realCursor);
    // The events of one message, in order; messages that are not input give none. `now` is
    // seconds of the monotonic clock.
    std::vector<HostEvent> map(const wire::WireMessage& message, double now);
    // Lets go of every button, key, scroll gesture and the switcher's Command key.
    std::vector<HostEvent> releaseAll();

    // True for messages that only release something (button up, key up, the end of a scroll
    // gesture): a device that may not start input may still send these.
    static bool letsGo(const wire::WireMessage& message);

    // Modifier keys: right Command 54 through Function 63.
    static constexpr bool isModifierKey(std::uint16_t code) { return code >= 54 && code <= 63; }

    friend bool operator==(const InputMapper&, const InputMapper&) = default;

private:
    Point clamp(Point p) const;
    std::optional<wire::MouseButton> dragging() const;
    // Whole pixels of a scroll delta, the fractions kept for the next one.
    std::pair<std::int32_t, std::int32_t> wholeSteps(double dx, double dy);
    void appendAction(wire::MacAction action, std::vector<HostEvent>& out);

    Rect screen_;
    Point cursor_;
    double pointerScale_ = 1.0;
    std::set<wire::MouseButton> buttonsDown_;
    std::set<std::uint16_t> keysDown_;
    std::optional<ScrollPhase> scrollEnd_;
    std::optional<LastClick> lastClick_;
    double magnifyAccumulator_ = 1.0;
    ScrollRemainder scrollRemainder_;
    bool appSwitcherOpen_ = false;
};

}  // namespace qm::input
