// The one table from the remote side's virtual key codes (a Mac keyboard's, plus the PC's Windows
// key) to Linux evdev key codes and on to X keycodes (evdev + 8, as XKB's evdev keycodes number
// them). Shared by the event poster and by anything else that types on this computer.
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/wire/input_types.h"

namespace qm::host {

// The evdev code (KEY_*) of a virtual key code; nothing for keys this computer has no key for
// (the Function key among them).
std::optional<std::uint16_t> evdevKeyCode(std::uint16_t virtualKeyCode);
// The X keycode of a virtual key code.
std::optional<unsigned> xKeycode(std::uint16_t virtualKeyCode);

// A shortcut as this computer's applications take it. Remote keyboards speak a Mac's shortcuts
// (Command+C copies); here Control does (Control+Shift in a terminal, where Control+C interrupts),
// Command-arrows move to the line's or the text's ends, Option-arrows and Option-Backspace move
// and delete by words, Command-Tab is the window switcher's Alt+Tab and Command-Space the Super
// key (the desktop's launcher and search). `modifiers` are those to hold while `code` goes down,
// with the command bit standing for Super; a chord without Command or Option stays as it is.
struct LocalChord {
    std::uint16_t code = 0;
    wire::KeyModifiers modifiers;
    friend bool operator==(const LocalChord&, const LocalChord&) = default;
};
LocalChord localChord(std::uint16_t virtualKeyCode, wire::KeyModifiers modifiers, bool terminalFocused);

}  // namespace qm::host
