/*
 * Writes the log lines of key presses, key releases and typed text so that a log does not reveal
 * what was typed, and names every input kind of the header for the shared operations.
 */
#include "kit/wire/input_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

namespace {
// A key press with control or command held is a shortcut, not text, and may be logged in full.
bool isShortcut(KeyModifiers m) { return (m.rawValue & (KeyModifiers::control | KeyModifiers::command)) != 0; }
}  // namespace

// Shift alone gives "keyDown(<hidden>, 1)", while control with shift, raw value 3, is shown in
// full. Option alone stays hidden, since it can type characters.
std::string KeyDown::logDescription() const {
    if (isShortcut(modifiers)) return detail::generalText(*this);
    return "keyDown(<hidden>, " + std::to_string(modifiers.rawValue) + ")";
}

// Must hide as KeyDown does, or the release would reveal the key.
std::string KeyUp::logDescription() const {
    if (isShortcut(modifiers)) return detail::generalText(*this);
    return "keyUp(<hidden>, " + std::to_string(modifiers.rawValue) + ")";
}

// Even the length is left out.
std::string TypeText::logDescription() const { return "typeText(<hidden>)"; }

}  // namespace qm::wire::msg

QM_WIRE_INSTANTIATE(qm::wire::msg::PointerMove);
QM_WIRE_INSTANTIATE(qm::wire::msg::PointerDelta);
QM_WIRE_INSTANTIATE(qm::wire::msg::MouseDown);
QM_WIRE_INSTANTIATE(qm::wire::msg::MouseUp);
QM_WIRE_INSTANTIATE(qm::wire::msg::Scroll);
QM_WIRE_INSTANTIATE(qm::wire::msg::ScrollPhased);
QM_WIRE_INSTANTIATE(qm::wire::msg::Magnify);
QM_WIRE_INSTANTIATE(qm::wire::msg::KeyDown);
QM_WIRE_INSTANTIATE(qm::wire::msg::KeyUp);
QM_WIRE_INSTANTIATE(qm::wire::msg::TypeText);
QM_WIRE_INSTANTIATE(qm::wire::msg::Action);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetSmartClick);
