// A remote keyboard's chord as a Linux desktop takes it, and its label. Remote keyboards speak
// Command's shortcuts (Command+C copies); on this host Control does (Control+Shift in a
// terminal, where Control+C interrupts), Command-arrows move to the line's or the text's ends,
// Option-arrows and Option-Backspace move and delete by words, Command-Tab is the window
// switcher's Alt+Tab and Command-Space the Super key (the desktop's launcher and search). The
// host posts what localChord() gives; the phone labels a chord with localChordLabel(), so a
// button reads what the desktop will receive. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/wire/input_types.h"

namespace qm::input {

// `modifiers` are those to hold while `code` goes down, the command bit standing for Super; a
// chord without Command or Option stays as it is.
struct LocalChord {
    std::uint16_t code = 0;
    wire::KeyModifiers modifiers;
    friend bool operator==(const LocalChord&, const LocalChord&) = default;
};
LocalChord localChord(std::uint16_t virtualKeyCode, wire::KeyModifiers modifiers, bool terminalFocused);

// "Ctrl+C", "Alt+Tab", "Super", "Ctrl+Shift+Z", "Home": the chord outside a terminal, in the
// words of a Linux desktop's own shortcut lists. `keyName` names the key itself (the on-screen
// keyboard's label, upper-cased, where the caller has one).
std::string localChordLabel(std::uint16_t virtualKeyCode, wire::KeyModifiers modifiers, const std::string& keyName);

// "Ctrl+Shift+Z" from its parts, in order.
std::string chordText(const std::vector<std::string>& names);

// The names a PC's or a Linux desktop's shortcut lists give a key of the remote keyboard
// ("Space", "Backspace", "Home", …); empty for keys that go by their label.
std::string pcKeyName(std::uint16_t virtualKeyCode);

}  // namespace qm::input
