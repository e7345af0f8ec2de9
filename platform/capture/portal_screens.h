// The screens of a Wayland desktop through the desktop portal's ScreenCast: the one session the
// host records from, asked for once (the system's dialog, on the person's request) and
// remembered with the portal's restore token, which the caller keeps (the host's settings). While
// a token stands, a session starts without a dialog whenever a capture or the list of monitors
// needs it, and it ends some seconds after the last of them lets go. The monitors are the
// session's streams (ids 1, 2, ... in the portal's order; 0 also names the first).
//
// Thread-safe. The session's owner (PortalSessionOwner) starts it on a thread of its own
// ("quillmere.cast"); `changed` is called from there (or from the portal's thread) with no lock held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/frame_grabber.h"
#include "platform/display/displays.h"
#include "platform/portal/permission.h"
#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_messages.h"
#include "platform/portal/session_owner.h"

namespace qm::platform_capture {

class PipeWireConnection;

class PortalScreens {
public:
    struct Environment {
        std::shared_ptr<platform_portal::PortalBus> bus;  // none: no portal here
        // The remembered answer (empty: none), and where each new one is kept (called on the
        // screen cast's thread; empty: the answer was refused and is forgotten).
        std::string restoreToken;
        std::function<void(const std::string&)> saveToken;
        std::function<void(std::string_view)> log;
        // The permission changed.
        std::function<void()> changed;
        // How long a session outlives its last user.
        std::chrono::milliseconds linger{10'000};
        // How long a capture waits for a session that starts without a dialog.
        std::chrono::milliseconds startLimit{4'000};
        // How long a start with a token may take before its dialog counts as open.
        std::chrono::milliseconds quietStart{1'000};
    };

    explicit PortalScreens(Environment environment);
    ~PortalScreens();
    PortalScreens(const PortalScreens&) = delete;
    PortalScreens& operator=(const PortalScreens&) = delete;

    platform_portal::Permission permission() const;
    // Shows the system's dialog (unless a session runs or one is starting); the answer comes
    // through `changed`.
    void ask();

    // The session's monitors; nothing without a grant.
    std::vector<platform_display::Monitor> monitors();
    // A monitor of the session ("window" targets: a window the person chose in the dialog).
    OpenResult openGrabber(const CaptureTarget& target);

    // For tests: whether a session runs now.
    bool sessionRunning() const;
    // Whether the desktop ended the screen cast (the person stopped it there): it starts again
    // only from the system's dialog.
    bool stoppedAtDesktop() const;

private:
    Environment env_;
    std::unique_ptr<platform_portal::PortalSessionOwner> owner_;
};

}  // namespace qm::platform_capture
