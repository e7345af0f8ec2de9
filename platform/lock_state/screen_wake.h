// Wakes the screen before typing on the lock screen: the screen saver's idle timer is reset and
// a display powered down by DPMS is turned on. One X connection per call; any thread.
#pragma once

#include <string>

namespace qm::platform_lock {

// False when the display (empty: $DISPLAY) can't be opened.
bool wakeScreen(const std::string& display = "");

}  // namespace qm::platform_lock
