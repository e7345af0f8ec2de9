// The pointer buttons of InputInjector (1 left, 2 middle, 3 right, 8 back, 9 forward) as the
// kernel's evdev codes, which compositors' input interfaces take.
#pragma once

#include <cstdint>
#include <optional>

namespace qm::platform_input {

inline std::optional<std::uint32_t> evdevButtonOf(unsigned button) {
    switch (button) {
        case 1: return 0x110;  // BTN_LEFT
        case 2: return 0x112;  // BTN_MIDDLE
        case 3: return 0x111;  // BTN_RIGHT
        case 8: return 0x113;  // BTN_SIDE
        case 9: return 0x114;  // BTN_EXTRA
        default: return std::nullopt;
    }
}

}  // namespace qm::platform_input
