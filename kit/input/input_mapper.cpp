/*
 * Turns each remote input message into host events while remembering what the device holds. map
 * first closes an open app switcher if the message calls for it, then handles the message by kind,
 * passing named actions to appendAction. Held buttons, keys, the open gesture and the switcher are
 * recorded as their events go out, so that releaseAll can let go of what is still held. Pointer
 * positions go through clamp before they are stored, and both scroll kinds share one pair of
 * fractional remainders.
 */
#include "kit/input/input_mapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/wire/input_messages.h"
#include "kit/wire/wire_message.h"

namespace qm::input {

namespace {

using wire::KeyModifiers;
using wire::MacAction;
using wire::MouseButton;
namespace msg = wire::msg;

constexpr std::uint16_t commandKey = 55;
constexpr std::uint16_t tabKey = 48;

void press(std::uint16_t code, KeyModifiers flags, std::vector<HostEvent>& out) {
    out.push_back(HostEvent::key(code, true, flags));
    out.push_back(HostEvent::key(code, false, flags));
}

void system(std::int32_t code, std::vector<HostEvent>& out) {
    out.push_back(HostEvent::systemKey(code, true));
    out.push_back(HostEvent::systemKey(code, false));
}

// One axis of a clamp: the larger of the value and the minimum, then the smaller of that and the
// maximum, so an area narrower than one point clamps to its far edge less one.
double clampAxis(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A fraction of the screen on one axis. An infinite fraction is the matching edge (multiplying
// it by an empty extent would give no number).
double along(double fraction, double origin, double extent) {
    if (std::isinf(fraction)) return fraction;
    return origin + fraction * extent;
}

// Whole steps of one axis; the sum is held within the 32-bit range first, so its remainder stays
// a fraction, and a sum that is no number sends nothing and forgets the remainder.
std::int32_t wholeStep(double delta, double& remainder) {
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (!std::isfinite(remainder)) remainder = 0;
    double sum = delta + remainder;
    if (std::isnan(sum)) {
        remainder = 0;
        return 0;
    }
    sum = std::clamp(sum, lo, hi);
    // The tiny nudge away from zero makes up for rounding: ten deltas of 0.1 add up to just under
    // 1, which would otherwise truncate to 0. In the ordinary case 0.4 gives 0 and keeps 0.4, then
    // 0.7 makes 1.1, which gives 1 and keeps 0.1.
    double whole = std::trunc(sum < 0 ? sum - 1e-9 : sum + 1e-9);
    whole = std::clamp(whole, lo, hi);
    remainder = sum - whole;
    return static_cast<std::int32_t>(whole);
}

bool isGestureEnd(ScrollPhase p) {
    return p == ScrollPhase::ended || p == ScrollPhase::cancelled || p == ScrollPhase::momentumEnded;
}

}  // namespace

// screen_ must be set before clamp runs, as clamp reads it.
InputMapper::InputMapper(Rect screen, Point cursor) : screen_(screen) { cursor_ = clamp(cursor); }

// The far limit is one point inside the area: with minX 0 and maxX 1920, x stays within 0 to 1919.
// NaN passes through both comparisons unchanged, so map and follow test for it first.
Point InputMapper::clamp(Point p) const {
    return {clampAxis(p.x, screen_.minX(), screen_.maxX() - 1), clampAxis(p.y, screen_.minY(), screen_.maxY() - 1)};
}

// With several buttons held, a move is reported with the first one in this order.
std::optional<MouseButton> InputMapper::dragging() const {
    for (auto b : {MouseButton::left, MouseButton::right, MouseButton::middle})
        if (buttonsDown_.contains(b)) return b;
    return std::nullopt;
}

void InputMapper::follow(Point realCursor) {
    // During a drag the device's own position counts, so the drag does not jump to wherever the
    // desktop's pointer is.
    if (!buttonsDown_.empty()) return;
    if (std::isnan(realCursor.x) || std::isnan(realCursor.y)) return;
    cursor_ = clamp(realCursor);
}

std::pair<std::int32_t, std::int32_t> InputMapper::wholeSteps(double dx, double dy) {
    auto x = wholeStep(dx, scrollRemainder_.dx);
    auto y = wholeStep(dy, scrollRemainder_.dy);
    return {x, y};
}

std::vector<HostEvent> InputMapper::map(const wire::WireMessage& message, double now) {
    std::vector<HostEvent> out;

    if (appSwitcherOpen_) {
        const auto* action = message.as<msg::Action>();
        bool closes = message.is<msg::MouseDown>() || message.is<msg::KeyDown>() || message.is<msg::TypeText>() ||
                      (action && action->action != MacAction::appSwitcher);
        // The Command release goes out ahead of the message's own events; otherwise the click, key
        // or text would arrive with Command still held. Moves, scrolls and further switcher
        // actions leave the switcher open.
        if (closes) {
            out.push_back(HostEvent::key(commandKey, false));
            appSwitcherOpen_ = false;
        }
    }

    if (const auto* m = message.as<msg::PointerMove>()) {
        if (std::isnan(m->x) || std::isnan(m->y)) return out;
        cursor_ = clamp({along(m->x, screen_.minX(), screen_.width), along(m->y, screen_.minY(), screen_.height)});
        out.push_back(HostEvent::mouseMove(cursor_, dragging()));
    } else if (const auto* m = message.as<msg::PointerDelta>()) {
        Point to{cursor_.x + m->dx * pointerScale_, cursor_.y + m->dy * pointerScale_};
        // An infinite delta ends at an edge through clamp, but infinity times a zero scale is no
        // number and is dropped.
        if (std::isnan(to.x) || std::isnan(to.y)) return out;
        cursor_ = clamp(to);
        out.push_back(HostEvent::mouseMove(cursor_, dragging()));
    } else if (const auto* m = message.as<msg::MouseDown>()) {
        buttonsDown_.insert(m->button);
        std::int64_t count = 1;
        // Time and distance are measured from the previous press, not from the first of the
        // series: presses at 10.0, 10.3 and 10.6 seconds in one spot count 1, 2 and 3. Another
        // button, a longer pause or a larger distance starts again at 1.
        if (lastClick_ && lastClick_->button == m->button && now - lastClick_->time <= doubleClickInterval &&
            std::hypot(lastClick_->at.x - cursor_.x, lastClick_->at.y - cursor_.y) <= doubleClickDistance)
            count = lastClick_->count + 1;
        lastClick_ = LastClick{m->button, cursor_, now, count};
        out.push_back(HostEvent::mouseButton(m->button, true, cursor_, count));
    } else if (const auto* m = message.as<msg::MouseUp>()) {
        // A release without a recorded press sends nothing, such as one that arrives after
        // releaseAll has already let the button go.
        if (buttonsDown_.erase(m->button) == 0) return out;
        out.push_back(HostEvent::mouseButton(m->button, false, cursor_, lastClick_ ? lastClick_->count : 1));
    } else if (const auto* m = message.as<msg::Scroll>()) {
        auto [dx, dy] = wholeSteps(m->dx, m->dy);
        if (dx != 0 || dy != 0) out.push_back(HostEvent::scroll(dx, dy));
    } else if (const auto* m = message.as<msg::ScrollPhased>()) {
        auto [dx, dy] = wholeSteps(m->dx, m->dy);
        // Only the in-between phases may be dropped when no whole step is due; a beginning or an
        // end goes out even with zero movement, since it marks where the gesture opens or closes.
        bool idleStep = dx == 0 && dy == 0 &&
                        (m->phase == ScrollPhase::changed || m->phase == ScrollPhase::momentumChanged);
        if (!idleStep) out.push_back(HostEvent::scrollPhased(dx, dy, m->phase));
        // scrollEnd_ holds the phase that would close the gesture now open, for releaseAll to
        // send. An end clears it along with the remainder, so no leftover fraction leaks into the
        // next gesture.
        switch (m->phase) {
            case ScrollPhase::ended:
            case ScrollPhase::cancelled:
            case ScrollPhase::momentumEnded:
                scrollRemainder_ = {};
                scrollEnd_.reset();
                break;
            case ScrollPhase::began:
            case ScrollPhase::changed: scrollEnd_ = ScrollPhase::ended; break;
            case ScrollPhase::momentumBegan:
            case ScrollPhase::momentumChanged: scrollEnd_ = ScrollPhase::momentumEnded; break;
        }
    } else if (const auto* m = message.as<msg::Magnify>()) {
        if (!std::isfinite(m->scale)) return out;
        // Small scales multiply up until a threshold is crossed: 1.1 twice gives 1.21, which sends
        // one press and starts again at 1. The excess is dropped, so a single scale of 2 also
        // sends just one press.
        magnifyAccumulator_ *= m->scale;
        if (magnifyAccumulator_ > 1.15) {
            press(24, KeyModifiers(KeyModifiers::command), out);
            magnifyAccumulator_ = 1.0;
        } else if (magnifyAccumulator_ < 0.87) {
            press(27, KeyModifiers(KeyModifiers::command), out);
            magnifyAccumulator_ = 1.0;
        }
    } else if (const auto* m = message.as<msg::KeyDown>()) {
        keysDown_.insert(m->keyCode);
        out.push_back(HostEvent::key(m->keyCode, true, m->modifiers));
    } else if (const auto* m = message.as<msg::KeyUp>()) {
        // If Command was already held as a key when the switcher opened, this one key-up ends both
        // holds.
        if (keysDown_.erase(m->keyCode) != 0) {
            out.push_back(HostEvent::key(m->keyCode, false, m->modifiers));
            if (appSwitcherOpen_ && m->keyCode == commandKey) appSwitcherOpen_ = false;
        } else if (appSwitcherOpen_ && m->keyCode == commandKey) {
            // The switcher pressed this Command itself, so it is not in keysDown_, yet its key-up
            // must still go out.
            out.push_back(HostEvent::key(m->keyCode, false, m->modifiers));
            appSwitcherOpen_ = false;
        }
    } else if (const auto* m = message.as<msg::TypeText>()) {
        out.push_back(HostEvent::text(m->text));
    } else if (const auto* m = message.as<msg::Action>()) {
        appendAction(m->action, out);
    }
    return out;
}

void InputMapper::appendAction(MacAction action, std::vector<HostEvent>& out) {
    const KeyModifiers command(KeyModifiers::command);
    switch (action) {
        // Keys every desktop takes as they are: the media and brightness keys, and the window
        // switcher's held chord (made the desktop's own where it is posted).
        case MacAction::volumeUp: system(0, out); break;
        case MacAction::volumeDown: system(1, out); break;
        case MacAction::mute: system(7, out); break;
        case MacAction::playPause: system(16, out); break;
        case MacAction::nextTrack: system(17, out); break;
        case MacAction::previousTrack: system(18, out); break;
        case MacAction::brightnessUp: system(2, out); break;
        case MacAction::brightnessDown: system(3, out); break;
        case MacAction::sleepDisplay: out.push_back(HostEvent::sleepDisplay()); break;
        case MacAction::appSwitcher:
            // Command goes down only the first time and stays down. Two of these actions in a row
            // send Command down, Tab down and up, then just Tab down and up again.
            if (!appSwitcherOpen_) {
                out.push_back(HostEvent::key(commandKey, true, command));
                appSwitcherOpen_ = true;
            }
            press(tabKey, command, out);
            break;
        // The rest are the desktop's own: its overview, workspaces, windows, lock and pages.
        case MacAction::missionControl:
        case MacAction::appExpose:
        case MacAction::spotlight:
        case MacAction::showDesktop:
        case MacAction::nextSpace:
        case MacAction::previousSpace:
        case MacAction::lockScreen:
        case MacAction::closeWindow:
        case MacAction::minimizeWindow:
        case MacAction::hideApp:
        case MacAction::quitApp:
        case MacAction::forceQuit:
        case MacAction::dictation:
        case MacAction::doNotDisturb:
        case MacAction::launchpad:
        case MacAction::pageBack:
        case MacAction::pageForward:
        case MacAction::notificationCenter: out.push_back(HostEvent::desktopAction(action)); break;
    }
}

std::vector<HostEvent> InputMapper::releaseAll() {
    std::vector<HostEvent> out;
    for (auto b : {MouseButton::left, MouseButton::right, MouseButton::middle})
        if (buttonsDown_.contains(b)) out.push_back(HostEvent::mouseButton(b, false, cursor_, 1));
    buttonsDown_.clear();
    if (scrollEnd_) out.push_back(HostEvent::scrollPhased(0, 0, *scrollEnd_));
    scrollEnd_.reset();
    scrollRemainder_ = {};
    if (appSwitcherOpen_) {
        // keysDown_ is a set, so Command is released once even if it was also held as a key.
        keysDown_.insert(commandKey);
        appSwitcherOpen_ = false;
    }
    // Plain keys go up before the modifiers, so that the end of a held shortcut is not seen as a
    // bare key still down.
    for (auto code : keysDown_)
        if (!isModifierKey(code)) out.push_back(HostEvent::key(code, false));
    for (auto code : keysDown_)
        if (isModifierKey(code)) out.push_back(HostEvent::key(code, false));
    keysDown_.clear();
    return out;
}

// Judges the message alone, without asking whether anything is held; map is what drops a button-up
// or key-up that matches nothing.
bool InputMapper::letsGo(const wire::WireMessage& message) {
    if (message.is<msg::MouseUp>() || message.is<msg::KeyUp>()) return true;
    if (const auto* m = message.as<msg::ScrollPhased>()) return isGestureEnd(m->phase);
    return false;
}

}  // namespace qm::input
