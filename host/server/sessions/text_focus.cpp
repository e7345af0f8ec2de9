#include "host/server/sessions/text_focus.h"

#include "kit/wire/state_messages.h"

#include <algorithm>
#include <cmath>

namespace qm::host::server {

namespace {

bool intersects(const input::Rect& a, const input::Rect& b) {
    const double left = std::max(a.minX(), b.minX());
    const double right = std::min(a.maxX(), b.maxX());
    const double top = std::max(a.minY(), b.minY());
    const double bottom = std::min(a.maxY(), b.maxY());
    return left < right && top < bottom;
}

}  // namespace

wire::msg::TextFocus textFocusOn(const FocusedElement& focus, const input::Rect& screen) {
    wire::msg::TextFocus out;
    out.editable = focus.editable;
    const double width = std::abs(screen.width);
    const double height = std::abs(screen.height);
    if (!focus.editable || !focus.frame || !(width > 0) || !(height > 0)) return out;
    // A zero-sized frame still intersects when it lies inside: it names a caret position.
    input::Rect frame = *focus.frame;
    input::Rect probe = frame;
    probe.width = std::max(1.0, std::abs(frame.width));
    probe.height = std::max(1.0, std::abs(frame.height));
    probe.x = frame.minX();
    probe.y = frame.minY();
    if (!intersects(probe, screen)) return out;
    out.x = (frame.minX() - screen.minX()) / width;
    out.y = (frame.minY() - screen.minY()) / height;
    out.width = std::max(1.0, std::abs(frame.width)) / width;
    out.height = std::abs(frame.height) / height;
    return out;
}

}  // namespace qm::host::server
