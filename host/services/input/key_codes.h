// The one table from the remote side's virtual key codes (a Mac keyboard's, plus the PC's Windows
// key) to Linux evdev key codes and on to X keycodes (evdev + 8, as XKB's evdev keycodes number
// them). Shared by the event poster and by anything else that types on this computer.
// Constant data; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kit/input/local_chord.h"
#include "kit/wire/input_types.h"

namespace qm::host {

// The evdev code (KEY_*) of a virtual key code; nothing for keys this computer has no key for
// (the Function key among them).
std::optional<std::uint16_t> evdevKeyCode(std::uint16_t virtualKeyCode);
// The X keycode of a virtual key code.
std::optional<unsigned> xKeycode(std::uint16_t virtualKeyCode);

// A shortcut as this computer's applications take it: input::localChord.
using input::LocalChord;
using input::localChord;

}  // namespace qm::host
