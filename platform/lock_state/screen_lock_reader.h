// Whether the screen is locked, from each place a Linux desktop may say so: xscreensaver's status
// property on the root window (first element the atom LOCK; it sets no D-Bus state), the desktop's
// screen saver service, and logind's LockedHint. The bus readers ask over the shared bus
// connections (platform/dbus); used from one thread (the host's main executor); calls on the bus
// wait at most 250 ms.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform_lock {

class ScreenLockReader {
public:
    virtual ~ScreenLockReader() = default;
    // True while locked; nothing when the state can't be read.
    virtual std::optional<bool> locked() = 0;
};

// The X server named by `display` (empty: $DISPLAY); nothing when it can't be opened.
std::unique_ptr<ScreenLockReader> openXScreenSaverLockReader(const std::string& display = "");

// The desktop's screen saver service (org.freedesktop.ScreenSaver GetActive) on the bus at
// `address` (empty: the session bus); nothing when the bus can't be reached.
std::unique_ptr<ScreenLockReader> openScreenSaverServiceReader(const std::string& address = "");
// logind's LockedHint of this session ($XDG_SESSION_ID, else "auto") on the bus at `address`
// (empty: the system bus); nothing when the bus can't be reached.
std::unique_ptr<ScreenLockReader> openLogindLockReader(const std::string& address = "");
// logind's object path of this session ($XDG_SESSION_ID, else "auto": the caller's own).
std::string logindSessionPath();

// Locked when any of `readers` says so; nothing only when none can be read.
class AnyLockReader final : public ScreenLockReader {
public:
    explicit AnyLockReader(std::vector<std::unique_ptr<ScreenLockReader>> readers) : readers_(std::move(readers)) {}
    std::optional<bool> locked() override;

private:
    std::vector<std::unique_ptr<ScreenLockReader>> readers_;
};

// All three sources of this desktop: the X display `display` (empty: $DISPLAY), the session bus
// and the system bus; those that can't be reached are left out.
std::unique_ptr<ScreenLockReader> openDesktopLockReader(const std::string& display = "");

}  // namespace qm::platform_lock
