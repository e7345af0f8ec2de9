// Whether the screen locker holds the screen: xscreensaver's status property on the root window
// (first element the atom LOCK), which it keeps while locked and sets no D-Bus state for. One
// X connection of its own; used from one thread (the host's main executor).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qm::platform_lock {

class ScreenLockReader {
public:
    virtual ~ScreenLockReader() = default;
    // True while locked; nothing when the state can't be read.
    virtual std::optional<bool> locked() = 0;
};

// The X server named by `display` (empty: $DISPLAY); nothing when it can't be opened.
std::unique_ptr<ScreenLockReader> openXScreenSaverLockReader(const std::string& display = "");

}  // namespace qm::platform_lock
