// What the desktop canvas decides without drawing anything: where the remote picture lies in the
// view (fit, or actual size with a pan), which local pointer, scroll, key and text events become
// which input messages, and when the keyboard is given back. The Qt canvas forwards its events
// here in view coordinates (origin top left) and X11 keycodes. Main executor.
#pragma once

#include "host/viewer/engine/input_gate.h"
#include "kit/wire/input_types.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace qm::host::viewer {

struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return !(width > 0) || !(height > 0); }
    bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
    friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

// The view as the canvas sees it when an event arrives.
struct CanvasView {
    double width = 0, height = 0;
    double scale = 1;      // device pixels per view point
    bool focused = false;  // the canvas holds the keyboard
};

struct KeyPress {
    std::uint32_t x11Keycode = 0;
    wire::KeyModifiers modifiers;  // as the event reports them
    std::string text;              // what the key types, UTF-8; may be empty
};

class CanvasInput {
public:
    enum class KeyRoute { sent, typed, released, ignored };

    explicit CanvasInput(InputGate& viewer) : viewer_(viewer) {}

    // The surface update: a new picture size or scale mode puts the picture back in the middle.
    void update(std::pair<double, double> imageSize, bool actual);
    ViewRect videoRect(const CanvasView& view) const;

    // Sends pointerMove when the canvas is focused and the point lies in the picture (or
    // `clamped`, while dragging); true when it did (also when the input gate dropped it).
    bool pointer(double px, double py, bool clamped, const CanvasView& view);
    void buttonDown(wire::MouseButton button, double px, double py, const CanvasView& view);
    void buttonUp(wire::MouseButton button);
    // A scroll that moves the picture (actual size, with Option or without control) answers true.
    bool scroll(double dx, double dy, bool momentum, bool optionHeld, double px, double py, const CanvasView& view);

    KeyRoute keyDown(const KeyPress& key);
    void keyUp(const KeyPress& key);
    // The input method's composition and what it commits.
    void setMarked(std::string text) { marked_ = std::move(text); }
    void commit(const std::string& text);
    bool composing() const { return !marked_.empty(); }

    // Forgets held keys and composition and tells the host to give the keyboard back.
    void releaseInput();

    std::pair<double, double> pan() const { return pan_; }
    const std::set<std::uint16_t>& held() const { return held_; }

private:
    std::pair<double, double> overflow(const CanvasView& view, double& w, double& h) const;

    InputGate& viewer_;
    std::pair<double, double> size_{0, 0};
    bool actual_ = false;
    std::pair<double, double> pan_{0, 0};
    std::set<std::uint16_t> held_;
    std::set<wire::MouseButton> pressed_;
    std::string marked_;
};

}  // namespace qm::host::viewer
