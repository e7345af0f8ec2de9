// Synthetic input on this computer's desktop, as the window system takes it: the pointer (moves,
// buttons, wheel clicks), keys by XKB keycode (the evdev code + 8, as every Linux keyboard map
// numbers them), characters by XKB keysym, and display power. What the input poster drives; it
// decides nothing about what a remote user meant. Each backend opens its own injectors (XTEST on
// an X server, a compositor's remote-desktop session or virtual devices on Wayland); see
// DesktopBackend::openInjector.
// Used from one thread (the host's main executor); implementations hold no locks of the caller's.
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

    // Moves the pointer to a position on the desktop, in its pixels (those of the monitors' bounds).
    virtual void movePointer(int x, int y) = 0;
    // Where the pointer is now; nothing when it cannot be read.
    virtual std::optional<PointerLocation> pointer() = 0;
    // Presses or releases a pointer button (1 left, 2 middle, 3 right, 8 back, 9 forward).
    virtual void button(unsigned xButton, bool down) = 0;
    // Clicks a wheel button (4 up, 5 down, 6 left, 7 right) `clicks` times.
    virtual void wheel(unsigned xButton, unsigned clicks) = 0;
    // Presses or releases a key by XKB keycode (8-255; others are ignored).
    virtual void key(unsigned xKeycode, bool down) = 0;
    // Types one character by keysym: its own key (with Shift for the second level) when the
    // keyboard map holds it, otherwise whatever key the window system makes stand for it.
    virtual void typeKeysym(std::uint32_t keysym) = 0;
    // Presses or releases the key of a keysym found on the first level of the keyboard map (or a
    // key made to stand for it), for keys such as the media keys.
    virtual void keysym(std::uint32_t keysym, bool down) = 0;
    // Turns the display off; false where the display has no power control.
    virtual bool displayOff() = 0;
    // Hands what was queued to the window system.
    virtual void flush() = 0;
    // Upkeep between bursts of input (the X injector gives back spare keycodes idle for a second).
    virtual void idle() = 0;
};

}  // namespace qm::platform_input
