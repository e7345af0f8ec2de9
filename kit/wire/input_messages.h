// A remote user's pointer, button, scroll, zoom, key and text input, and named Mac actions.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/wire/scroll_phase.h"
#include "kit/wire/input_types.h"
#include "kit/wire/kind_macros.h"

namespace qm::wire::msg {

// Position as fractions of the controlled display: 0,0 top left, 1,1 bottom right.
struct PointerMove {
    double x = 0;
    double y = 0;
    QM_WIRE_KIND_HEAD(PointerMove, "pointerMove")
    static constexpr auto codingFields() {
        using Self = PointerMove;
        return coding::fieldList(QM_FIELD("x", x), QM_FIELD("y", y));
    }
};

struct PointerDelta {
    double dx = 0;
    double dy = 0;
    QM_WIRE_KIND_HEAD(PointerDelta, "pointerDelta")
    static constexpr auto codingFields() {
        using Self = PointerDelta;
        return coding::fieldList(QM_FIELD("dx", dx), QM_FIELD("dy", dy));
    }
};

QM_WIRE_SINGLE_KIND(MouseDown, "mouseDown", MouseButton, button);
QM_WIRE_SINGLE_KIND(MouseUp, "mouseUp", MouseButton, button);

struct Scroll {
    double dx = 0;
    double dy = 0;
    bool momentum = false;
    QM_WIRE_KIND_HEAD(Scroll, "scroll")
    static constexpr auto codingFields() {
        using Self = Scroll;
        return coding::fieldList(QM_FIELD("dx", dx), QM_FIELD("dy", dy), QM_FIELD("momentum", momentum));
    }
};

struct ScrollPhased {
    double dx = 0;
    double dy = 0;
    input::ScrollPhase phase = input::ScrollPhase::began;
    QM_WIRE_KIND_HEAD(ScrollPhased, "scrollPhased")
    static constexpr auto codingFields() {
        using Self = ScrollPhased;
        return coding::fieldList(QM_FIELD("dx", dx), QM_FIELD("dy", dy), QM_FIELD("phase", phase));
    }
};

struct Magnify {
    double scale = 0;
    QM_WIRE_KIND_HEAD(Magnify, "magnify")
    static constexpr auto codingFields() {
        using Self = Magnify;
        return coding::fieldList(QM_FIELD("scale", scale));
    }
};

// Without control or command held a key press may be typed text: the log hides its key code.
struct KeyDown {
    std::uint16_t keyCode = 0;
    KeyModifiers modifiers;
    QM_WIRE_KIND_HEAD(KeyDown, "keyDown")
    static constexpr auto codingFields() {
        using Self = KeyDown;
        return coding::fieldList(QM_FIELD("keyCode", keyCode), QM_FIELD("modifiers", modifiers));
    }
    std::string logDescription() const;
};

struct KeyUp {
    std::uint16_t keyCode = 0;
    KeyModifiers modifiers;
    QM_WIRE_KIND_HEAD(KeyUp, "keyUp")
    static constexpr auto codingFields() {
        using Self = KeyUp;
        return coding::fieldList(QM_FIELD("keyCode", keyCode), QM_FIELD("modifiers", modifiers));
    }
    std::string logDescription() const;
};

QM_WIRE_SINGLE_KIND_SECRET(TypeText, "typeText", std::string, text);
QM_WIRE_SINGLE_KIND(Action, "action", MacAction, action);
QM_WIRE_SINGLE_KIND(SetSmartClick, "setSmartClick", bool, on);

// The kinds of the remote user's input above, the ones a host turns into input events
// (setSmartClick only changes a setting).
inline constexpr std::string_view inputKinds[] = {
    PointerMove::codingName, PointerDelta::codingName, MouseDown::codingName, MouseUp::codingName,
    Scroll::codingName,      ScrollPhased::codingName, Magnify::codingName,   KeyDown::codingName,
    KeyUp::codingName,       TypeText::codingName,     Action::codingName,
};

}  // namespace qm::wire::msg
