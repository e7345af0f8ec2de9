// KDE Plasma's own ways to do the desktop actions, on the session bus: KWin's global shortcuts
// through KGlobalAccel (its "Overview", "Window Close", "Show Desktop", …, invoked as the
// person's keys would, so they do what the person's settings make them do), KWin's own D-Bus
// for the virtual desktops and its screen locker, Plasma's shell for its launcher and its
// do-not-disturb, KRunner for the search. What works on every window of an application (hide,
// quit) or ends one at once goes through KWin's window list, which the host is allowed to use.
#pragma once

#include <memory>

#include "platform/desktop_backend/desktop_actions.h"

namespace qm::platform_desktop_session {
class WaylandWindows;
}

namespace qm::platform_desktop {

// The actions of the KDE session whose bus $DBUS_SESSION_BUS_ADDRESS names; `windows` may be
// null (the actions that need it then say why they are not done).
std::unique_ptr<DesktopActions> openKdeActions(std::shared_ptr<platform_desktop_session::WaylandWindows> windows);

}  // namespace qm::platform_desktop
