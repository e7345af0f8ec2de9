// Where the focused text field is, told to a device in fractions of the display it controls.
// Plain values; any thread.
#pragma once

#include "kit/input/geometry.h"

#include <optional>

namespace qm::wire::msg {
struct TextFocus;
}

namespace qm::host::server {

// The focused element as the text-focus watcher sees it: whether it takes text, and its frame in
// global display coordinates (nothing when the element reports none).
struct FocusedElement {
    bool editable = false;
    std::optional<input::Rect> frame;
    // A terminal has the focus.
    bool terminal = false;
    friend bool operator==(const FocusedElement&, const FocusedElement&) = default;
};

// The message for a device watching `screen`: the frame as fractions of the screen, or all
// zeros when the element takes no text, has no frame, or lies off that screen. The width counts
// as at least one point; the height is taken as it is.
wire::msg::TextFocus textFocusOn(const FocusedElement& focus, const input::Rect& screen);

}  // namespace qm::host::server
