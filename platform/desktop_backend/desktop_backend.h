// The window system the host serves, chosen once at start from the session: an X server (RandR,
// MIT-SHM and XDamage capture, XTEST input) or a Wayland desktop (the compositor's own interfaces
// where it offers them, else the desktop portal's ScreenCast with PipeWire streams and its
// RemoteDesktop). Each facility keeps one interface (the display list, frame grabbers, input
// injectors, the application in front, the clipboard, virtual monitors, the screen lock); the
// backend makes them and answers what the services need to know of it (who is asked before the
// screen is shared, whether captures can leave windows out, whether text positions are known), so
// nothing above knows which window system it runs on.
//
// A backend is made on the main thread and used from any thread; what it makes says its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/capture/frame_grabber.h"
#include "platform/desktop_backend/desktop_actions.h"
#include "platform/desktop_backend/desktop_clipboard.h"
#include "platform/desktop_session/desktop_session.h"
#include "platform/display/displays.h"
#include "platform/display/virtual_monitor.h"
#include "platform/input/input_injector.h"
#include "platform/lock_state/screen_lock_reader.h"
#include "platform/portal/permission.h"

namespace qm::platform_desktop {

using platform_portal::Permission;

enum class SessionKind { none, x11, wayland };

// What the environment says about the graphical session.
struct SessionFacts {
    std::string sessionType;     // XDG_SESSION_TYPE
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string display;         // DISPLAY
};
SessionFacts sessionFactsFromEnvironment();
// XDG_SESSION_TYPE decides when it names x11 or wayland and that kind's display is there; else
// a Wayland display, then an X display; else none.
SessionKind chooseSession(const SessionFacts& facts);

// Who allows the screen to be shared and input to be sent.
enum class Consent {
    none,          // nobody is asked (an X server, a wlroots compositor)
    systemDialog,  // the desktop asks the person in a dialog of its own; the answer comes later
    hostGrant,     // the person allows it once in the host's own window, and the host keeps it
};

class DesktopBackend {
public:
    virtual ~DesktopBackend() = default;

    virtual SessionKind kind() const = 0;
    // For the log: "X11 (display :0)", "Wayland (desktop portal and PipeWire)".
    virtual std::string description() const = 0;

    // The monitors and windows; nothing when the window system cannot be reached.
    virtual std::unique_ptr<platform_display::DisplaySystem> openDisplays() = 0;
    virtual platform_capture::OpenResult openGrabber(const platform_capture::CaptureTarget& target) = 0;
    // Which of these window numbers (of CaptureTarget::exclusion) exist now; nothing when the
    // window system cannot be reached.
    virtual std::optional<std::set<std::uint32_t>> existingWindows(const std::set<std::uint32_t>& windows) = 0;
    // Synthetic input; nothing, with the reason, where there is none.
    virtual std::unique_ptr<platform_input::InputInjector> openInjector(std::string* problem) = 0;
    // The application in front; nothing, with the reason, where the desktop does not tell it.
    virtual std::unique_ptr<platform_desktop_session::DesktopSession> openDesktopSession(std::string* problem) = 0;

    // Whether the screen may be recorded and input sent now. Asking shows the system's dialog
    // where the desktop has one (the answer comes through the observer), or records the person's
    // grant where the host keeps it (hostGrant).
    virtual Consent consent() const { return Consent::none; }
    virtual Permission screenPermission() const = 0;
    virtual Permission inputPermission() const = 0;
    virtual void askScreenPermission() {}
    virtual void askInputPermission() {}
    // Takes back a grant the host keeps (hostGrant): the desktop's sessions end at once, and
    // nothing is recorded (screen) or sent (input) until it is allowed again.
    virtual void withdrawScreenPermission() {}
    virtual void withdrawInputPermission() {}
    // Why the screen and control are held now: the person stopped the sharing with the desktop's
    // own indicator, and nothing is shared again until they allow it again at the computer
    // (asking for either permission); nothing while no such stop holds.
    virtual std::optional<std::string> stoppedAtDesktop() const { return std::nullopt; }
    // The person at the computer lifts that stop: what was granted before it holds again.
    virtual void allowAgainAfterStop() {}
    // The grants kept by the host (hostGrant) as the person set them by hand in the settings
    // while the host ran: taken up as the windows' buttons would.
    virtual void takeUpGrants(bool screen, bool input) {
        (void)screen;
        (void)input;
    }
    // `observer` is called, from any thread, whenever a permission may have changed, until it is
    // removed by the number this gives; removing waits for a call under way to end. An observer
    // adds or removes none itself.
    std::uint64_t addPermissionObserver(std::function<void()> observer);
    void removePermissionObserver(std::uint64_t id);

    // Whether the captures leave windows of the host out by their numbers (an X server with
    // Composite does). A compositor's portal stream shows every window: there a screen cover would
    // show to the viewers too, and the grabbers hold every picture back while a window is to be
    // left out.
    virtual bool leavesWindowsOut() const = 0;
    // Whether the desktop tells where on the screen an application's text field is (an X
    // server's accessibility frames are in screen coordinates; a Wayland window knows its places
    // only relative to itself).
    virtual bool knowsScreenPositions() const { return false; }

    // The clipboard followed whatever application has the focus; nothing where the desktop has
    // no such clipboard for other programs (the host then keeps its toolkit's own).
    virtual std::shared_ptr<DesktopClipboard> clipboard() { return nullptr; }
    // An extra monitor of the asked size; nothing, with the reason, where the desktop makes none.
    virtual std::unique_ptr<platform_display::VirtualMonitor> addVirtualMonitor(
        const platform_display::MonitorRequest& request, std::string* problem) {
        (void)request;
        if (problem) *problem = "this desktop makes no extra monitors for other programs";
        return nullptr;
    }
    // Whether the screen is locked (every source the desktop has), and waking it (the screen
    // saver's idle time starts again, a display powered down comes on; false where it cannot).
    virtual std::unique_ptr<platform_lock::ScreenLockReader> openLockReader() = 0;
    virtual bool wakeScreen() = 0;
    // Whether the desktop itself shows now that the screen is shared or controlled (GNOME's top
    // bar does while mutter's sessions run); false where it shows nothing of ours.
    virtual bool showsSharing() const { return false; }
    // The desktop's own way to do each action asked of it as a whole (workspaces, the window in
    // front, the overview, the lock); where it has none, the reason.
    virtual std::unique_ptr<DesktopActions> openActions() { return openPlainActions("this desktop"); }

protected:
    // Tells every observer (the backend's threads call it, with no lock of theirs held).
    void permissionsChanged() const;

private:
    mutable std::mutex observersMutex_;
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, std::function<void()>> observers_;
};

// The X server `display` names (empty: $DISPLAY).
std::shared_ptr<DesktopBackend> openX11Backend(std::string display);

struct WaylandSettings {
    // The screen cast's remembered answer, and where each new one is kept (called on a thread of
    // the backend's; empty: forgotten).
    std::string restoreToken;
    std::function<void(const std::string&)> saveToken;
    std::function<void(std::string_view)> log;
    // The session bus (empty: $DBUS_SESSION_BUS_ADDRESS).
    std::string busAddress;
    // Where the host keeps the person's grants itself (Consent::hostGrant): what they allowed,
    // whether they stopped the sharing with the desktop's indicator since, and where each change
    // is kept (called on the thread that made it: the caller's of asking or withdrawing, the
    // desktop's for a stop).
    struct Grants {
        bool screen = false;
        bool input = false;
        bool stopped = false;
        friend bool operator==(const Grants&, const Grants&) = default;
    };
    Grants grants;
    std::function<void(const Grants& before, const Grants& after)> saveGrants;
    // "portal": the desktop portal even where the compositor offers interfaces of its own; empty
    // or anything else: the compositor's own where they answer.
    std::string prefer;
};
std::shared_ptr<DesktopBackend> openWaylandBackend(WaylandSettings settings);
// GNOME through mutter's own screen cast and remote desktop, where they answer on the session
// bus; nothing (with the reason) where they do not.
std::shared_ptr<DesktopBackend> openGnomeBackend(WaylandSettings& settings, std::string* problem);

// The backend for the session the environment describes: Wayland when it is one (GNOME's own
// interfaces where mutter answers, a wlroots compositor's where it offers them, else the desktop
// portal), else X11 on `x11Display` (empty: $DISPLAY).
std::shared_ptr<DesktopBackend> openSessionBackend(const SessionFacts& facts, std::string x11Display,
                                                   WaylandSettings wayland);

}  // namespace qm::platform_desktop
