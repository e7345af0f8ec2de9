// The desktop's own ways to do what a remote control asks of it as a whole: show the overview,
// the applications or the search, move between workspaces, close, minimise or end the window in
// front or all of its application's, show the desktop, open the notifications, lock the
// session. Each desktop does them through its own interface (an X window manager through its
// EWMH messages, sway through its IPC socket); an action a desktop has no way to do is answered
// with the reason. Any one thread at a time; each call may block for a moment (a socket, the X
// server, the system bus).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform_desktop {

enum class DesktopAction {
    overview,          // every window at once
    applicationWindows,  // the windows of the application in front
    applications,      // the application grid or menu
    search,
    showDesktop,
    nextWorkspace,
    previousWorkspace,
    closeWindow,
    minimizeWindow,
    hideApplication,   // every window of the application in front out of sight
    quitApplication,   // every window of the application in front closed
    forceQuit,         // the application in front ended at once
    notifications,
    doNotDisturb,      // notifications' banners off, or on again
    lockScreen,
};

std::string_view desktopActionName(DesktopAction action);

class DesktopActions {
public:
    virtual ~DesktopActions() = default;
    // Does the action: nothing when it was done (or there was nothing to do, as at the last
    // workspace), else why it is not done here ("sway has no overview").
    virtual std::optional<std::string> perform(DesktopAction action) = 0;
};

// EWMH window managers on the X server `display` names (empty: $DISPLAY).
std::unique_ptr<DesktopActions> openEwmhActions(std::string display);
// sway (and i3-compatible compositors) through the IPC socket at `socket` (empty: $SWAYSOCK);
// nothing when there is none.
std::unique_ptr<DesktopActions> openSwayActions(std::string socket);
// A desktop with no actions of its own: each is answered with `desktop` in its reason ("this
// desktop"); the session's lock through logind, as everywhere.
std::unique_ptr<DesktopActions> openPlainActions(std::string desktop);

// The session's lock through logind (org.freedesktop.login1 Session.Lock of this session):
// nothing when it was asked, else why not.
std::optional<std::string> lockSession();

}  // namespace qm::platform_desktop
