// The desktop a session shows, as the session pieces of the host need it: the application in
// front and its changes, and waking the display for a new viewer. One interface, the X11
// implementation (EWMH's _NET_ACTIVE_WINDOW on the root window).
#pragma once

#include "platform/desktop_session/front_application.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm::platform_desktop_session {

class DesktopSession {
public:
    using FrontHandler = std::function<void(const FrontApplication&)>;

    virtual ~DesktopSession() = default;
    // The application whose window is active now; nothing when no window is. Caller's thread.
    virtual std::optional<FrontApplication> frontApplication() = 0;
    // From now on `onChange` runs, on the session's own thread, each time another application
    // comes to the front (not for a window change within the same one). Once; later calls
    // replace the handler.
    virtual void watchFrontApplication(FrontHandler onChange) = 0;
    // Local user activity: the screen saver's idle time starts again and a display powered down
    // comes on. False when the display could not be reached.
    virtual bool declareUserActivity() = 0;
};

// The X display `display` (empty: $DISPLAY); nothing, with the reason in `problem`, when it
// cannot be opened.
std::unique_ptr<DesktopSession> openX11DesktopSession(const std::string& display, std::string* problem = nullptr);

}  // namespace qm::platform_desktop_session
