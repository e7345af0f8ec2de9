// A hardware keyboard's keys as USB HID usages (Keyboard/Keypad page 0x07): the Mac virtual key
// code of the key in the same place on an ANSI keyboard, which usages are modifiers, and the state
// of one keyboard that turns presses and releases into key messages with the modifiers in force
// (optionally Control acting as Command, Command acting as a PC's Windows key). Tables: built
// once, read-only, any thread; HardwareKeyboardState: a plain value, one thread at a time.
#pragma once

#include "kit/wire/input_types.h"
#include "kit/wire/wire_message.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qm::input {

namespace HIDKeyMap {
std::optional<std::uint16_t> keyCode(std::int64_t usage);
std::optional<wire::KeyModifiers> modifier(std::int64_t usage);
// Every usage of the table, ascending.
const std::vector<std::int64_t>& usages();
}  // namespace HIDKeyMap

class HardwareKeyboardState {
public:
    struct Remap {
        bool controlAsCommand = false;
        bool commandAsWindows = false;
        friend bool operator==(const Remap&, const Remap&) = default;
    };

    HardwareKeyboardState() = default;
    explicit HardwareKeyboardState(Remap remap) : remap(remap) {}

    wire::KeyModifiers modifiers() const;
    std::vector<wire::WireMessage> press(std::int64_t usage);
    std::vector<wire::WireMessage> release(std::int64_t usage);
    // Ordinary keys first, then modifiers, each in ascending usage order.
    std::vector<wire::WireMessage> releaseAll();

    Remap remap;
    std::map<std::int64_t, std::uint16_t> held;
    bool capsLock = false;
    friend bool operator==(const HardwareKeyboardState&, const HardwareKeyboardState&) = default;
};

}  // namespace qm::input
