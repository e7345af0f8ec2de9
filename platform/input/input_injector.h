// Synthetic input for the local X display: pointer moves, buttons, wheel clicks, key presses by X
// keycode, characters by keysym, and display power. What the input poster drives; it knows X
// keycodes and keysyms only and decides nothing about what a remote user meant.
// Used from one thread (the host's main executor); implementations hold no locks.
#pragma once

#include <cstdint>
#include <optional>

namespace qm::platform_input {

struct PointerLocation {
    int x = 0;
    int y = 0;
    friend bool operator==(const PointerLocation&, const PointerLocation&) = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Moves the pointer to a position on the whole screen, in pixels.
    virtual void movePointer(int x, int y) = 0;
    // Where the pointer is now; nothing when it cannot be read.
    virtual std::optional<PointerLocation> pointer() = 0;
    // Presses or releases an X pointer button (1 left, 2 middle, 3 right).
    virtual void button(unsigned xButton, bool down) = 0;
    // Clicks a wheel button (4 up, 5 down, 6 left, 7 right) `clicks` times.
    virtual void wheel(unsigned xButton, unsigned clicks) = 0;
    // Presses or releases a key by X keycode (8-255; others are ignored).
    virtual void key(unsigned xKeycode, bool down) = 0;
    // Types one character by keysym: its own key (with Shift for the second level) when the
    // keyboard map holds it, otherwise a spare keycode mapped to it for the purpose.
    virtual void typeKeysym(std::uint32_t keysym) = 0;
    // Presses or releases the key of a keysym found on the first level of the keyboard map (or a
    // spare keycode mapped to it), for keys such as the media keys.
    virtual void keysym(std::uint32_t keysym, bool down) = 0;
    // Turns the display off; false where the display has no power control.
    virtual bool displayOff() = 0;
    // Hands what was queued to the display server.
    virtual void flush() = 0;
    // Upkeep between bursts of input: gives back spare keycodes idle for a second.
    virtual void idle() = 0;
};

}  // namespace qm::platform_input
