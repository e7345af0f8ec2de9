/*
 * Turns local pointer, scroll and key events into messages for the input gate, and works out where
 * the remote picture lies in the view. Pointer positions go through videoRect, which fits or pans
 * the picture, so drawing and input agree on one rectangle. The sets of held keys and pressed
 * buttons tie each release to a press that was sent, and the marked text decides whether a key
 * belongs to a composition. update must have given a picture size before any point can be mapped.
 */
#include "host/viewer/engine/canvas_input.h"

#include "host/viewer/engine/viewer_pins.h"
#include "host/viewer/engine/x11_key_usage.h"

#include <algorithm>

namespace qm::host::viewer {

namespace {

using Mods = wire::KeyModifiers;

// The modifier keys by Mac key code: left and right Command, Shift, Option, Control.
std::optional<std::uint8_t> modifierFlag(std::uint16_t code) {
    switch (code) {
    case 55:
    case 54: return Mods::command;
    case 56:
    case 60: return Mods::shift;
    case 58:
    case 61: return Mods::option;
    case 59:
    case 62: return Mods::control;
    default: return std::nullopt;
    }
}

// Caps Lock and Function never travel.
Mods sent(Mods m) { return Mods(m.rawValue & ~(Mods::capsLock | Mods::function)); }

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

void CanvasInput::update(std::pair<double, double> imageSize, bool actual) {
    // Compared before the new values are stored, so repeated calls with the same size and mode
    // keep the person's pan.
    if (imageSize != size_ || actual != actual_) pan_ = {0, 0};
    size_ = imageSize;
    actual_ = actual;
}

// Gives the drawn size in w and h and returns how far the picture may move each way. At actual
// size, 3000x2000 pixels at scale 2 in a 1000x800 view draw as 1500x1000 and may move 250 and 100.
// When fitted, 1920x1080 in 960x600 takes the smaller scale, 0.5, and may not move. Callers rule
// out an empty picture first, as the fit divides by its size.
std::pair<double, double> CanvasInput::overflow(const CanvasView& view, double& w, double& h) const {
    const double scale = actual_ ? 1.0 / (view.scale > 0 ? view.scale : 1.0)
                                 : std::min(view.width / size_.first, view.height / size_.second);
    w = size_.first * scale;
    h = size_.second * scale;
    return {std::max((w - view.width) / 2, 0.0), std::max((h - view.height) / 2, 0.0)};
}

ViewRect CanvasInput::videoRect(const CanvasView& view) const {
    if (!(size_.first > 0) || !(size_.second > 0)) return {};
    double w = 0, h = 0;
    const auto [ax, ay] = overflow(view, w, h);
    // The pan is limited again here because the view may have changed size since the last scroll.
    const double px = std::clamp(pan_.first, -ax, ax);
    const double py = std::clamp(pan_.second, -ay, ay);
    return {view.width / 2 - w / 2 + px, view.height / 2 - h / 2 + py, w, h};
}

bool CanvasInput::pointer(double px, double py, bool clamped, const CanvasView& view) {
    const ViewRect rect = videoRect(view);
    if (!view.focused || !(rect.width > 0) || !(clamped || rect.contains(px, py))) return false;
    // Sent as fractions of the picture: with it at (0, 30), 960x540 large, the point (480, 300)
    // becomes (0.5, 0.5). The clamp holds a drag outside the picture at its edge.
    viewer_.send(wire::msg::PointerMove{clamp01((px - rect.x) / rect.width), clamp01((py - rect.y) / rect.height)});
    return true;
}

void CanvasInput::buttonDown(wire::MouseButton button, double px, double py, const CanvasView& view) {
    // The move goes first, so the host has the pointer in place when the press arrives; where no
    // move may go, no press goes either.
    if (!pointer(px, py, false, view)) return;
    // Remembered only when it went out, so its release follows it even after control ends.
    if (viewer_.canControl()) pressed_.insert(button);
    viewer_.send(wire::msg::MouseDown{button});
}

void CanvasInput::buttonUp(wire::MouseButton button) {
    // A press in the letterbox, unfocused or while only viewing sent nothing: its release neither.
    if (!pressed_.erase(button)) return;
    viewer_.send(wire::msg::MouseUp{button});
}

bool CanvasInput::scroll(double dx, double dy, bool momentum, bool optionHeld, double px, double py,
                         const CanvasView& view) {
    if (actual_ && (!viewer_.canControl() || optionHeld)) {
        if (!(size_.first > 0) || !(size_.second > 0)) return true;
        double w = 0, h = 0;
        const auto [ax, ay] = overflow(view, w, h);
        // Limited as it is stored, so scrolling on past the edge does not pile up a distance to
        // undo on the way back.
        pan_.first = std::clamp(pan_.first + dx, -ax, ax);
        pan_.second = std::clamp(pan_.second + dy, -ay, ay);
        return true;
    }
    if (pointer(px, py, false, view)) viewer_.send(wire::msg::Scroll{dx, dy, momentum});
    return false;
}

CanvasInput::KeyRoute CanvasInput::keyDown(const KeyPress& key) {
    const auto code = macKeyCodeForX11Keycode(key.x11Keycode);
    if (!code) return KeyRoute::ignored;
    if (const auto flag = modifierFlag(*code)) {
        // A modifier went down: sent only while control is usable, and remembered for its release.
        if (held_.contains(*code) || !viewer_.canControl()) return KeyRoute::ignored;
        held_.insert(*code);
        // X11 reports the modifiers as they were just before the event, so the key's own flag is
        // added here and taken off in keyUp.
        viewer_.send(wire::msg::KeyDown{*code, sent(Mods(key.modifiers.rawValue | *flag))});
        return KeyRoute::sent;
    }
    if (*code == 57) return KeyRoute::ignored;  // Caps Lock is this computer's own
    if (!viewer_.canControl()) return KeyRoute::ignored;
    const std::uint8_t raw = key.modifiers.rawValue;
    // Tested before the shortcut rule below, so this combination gives the keyboard back and is
    // not sent to the host.
    if (*code == 53 && (raw & Mods::control) && (raw & Mods::option)) {
        releaseInput();
        return KeyRoute::released;
    }
    const bool shortcut = raw & (Mods::control | Mods::command);
    // A key that types no text here (arrows, function keys) travels as a key code: X11 gives such
    // keys no characters at all.
    const bool special = key.text.empty() || isSpecialKeyText(key.text);
    // Text goes as text unless physical keys are on or Control or Command is held. During a
    // composition nothing is sent, because commit brings the result. Keys routed here are not put
    // in held_, so their keyUp sends nothing.
    if (!viewer_.physicalKeys() && !shortcut && (!marked_.empty() || !special)) {
        if (marked_.empty() && !key.text.empty()) viewer_.send(wire::msg::TypeText{key.text});
        return KeyRoute::typed;
    }
    // A repeated press of a held key sends KeyDown again; the set still holds it once, so one
    // KeyUp ends it.
    held_.insert(*code);
    viewer_.send(wire::msg::KeyDown{*code, sent(key.modifiers)});
    return KeyRoute::sent;
}

void CanvasInput::keyUp(const KeyPress& key) {
    const auto code = macKeyCodeForX11Keycode(key.x11Keycode);
    // A key whose press was not sent, or that releaseInput has forgotten, is not in held_, and its
    // release stops here.
    if (!code || !held_.erase(*code)) return;
    std::uint8_t raw = key.modifiers.rawValue;
    if (const auto flag = modifierFlag(*code)) raw &= ~*flag;
    viewer_.send(wire::msg::KeyUp{*code, sent(Mods(raw))});
}

void CanvasInput::commit(const std::string& text) {
    marked_.clear();
    if (!text.empty()) viewer_.send(wire::msg::TypeText{text});
}

void CanvasInput::releaseInput() {
    // With both sets empty, later releases of these keys and buttons send nothing; the one message
    // below stands for all of them.
    held_.clear();
    pressed_.clear();
    marked_.clear();
    viewer_.sendDirect(wire::msg::DesktopReleaseInput{});
}

}  // namespace qm::host::viewer
