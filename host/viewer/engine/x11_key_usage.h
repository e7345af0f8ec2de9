// The canvas's keys: an X11 keycode (the kernel's evdev code + 8, as Xorg and Xwayland number
// them) to the USB HID usage of the same key, and from there to the Mac key code the session
// carries. Table built once; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace qm::host::viewer {

std::optional<std::int64_t> hidUsageForX11Keycode(std::uint32_t keycode);
// Through the HID usage to the Mac virtual key code; nothing for keys without one.
std::optional<std::uint16_t> macKeyCodeForX11Keycode(std::uint32_t keycode);

}  // namespace qm::host::viewer
