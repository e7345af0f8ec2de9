// The top-level windows of a Wayland desktop as its compositor tells them to a client it trusts:
// the foreign-toplevel list of wlroots compositors (title, application id, focus; no place and
// no process) or KWin's Plasma window management (also the place, the process, the window's
// uuid and the stacking order). The application in front is the focused window's, its desktop
// entry found from the application id (which names the desktop file for most applications) or
// the process; the display is woken through wlr-output-power-management where offered.
//
// Thread-safe; the compositor's events arrive on the connection's thread, the front application
// is worked out (its desktop entries read) on a thread of the session's ("quillmere.front").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_session/desktop_session.h"
#include "platform/display/displays.h"

namespace qm::platform_wayland {
class Connection;
}

namespace qm::platform_desktop_session {

struct WaylandWindow {
    std::uint32_t number = 0;  // ours, from 1, for as long as the window lives
    std::string title;
    std::string appId;
    std::string uuid;  // KWin's; empty elsewhere
    bool active = false;
    bool minimized = false;
    std::optional<platform_display::Rect> frame;  // where the compositor tells it
    std::int64_t pid = 0;                         // 0 when unknown
    friend bool operator==(const WaylandWindow&, const WaylandWindow&) = default;
};

class WaylandWindows {
public:
    // Nothing, with the reason, when the compositor tells us no window list.
    static std::shared_ptr<WaylandWindows> make(std::shared_ptr<platform_wayland::Connection> connection,
                                                std::string* problem);
    ~WaylandWindows();
    WaylandWindows(const WaylandWindows&) = delete;
    WaylandWindows& operator=(const WaylandWindows&) = delete;

    // Front to back: in the stacking order where the compositor tells it, else the most recently
    // focused first.
    std::vector<WaylandWindow> windows() const;
    // "wlroots foreign toplevels" or "KWin window management", for the log.
    std::string source() const;
    // Moves the window onto the output with that id (KWin's window management); false where the
    // compositor moves no windows for us or either is gone.
    bool sendToOutput(std::uint32_t window, std::uint32_t output);
    // Asks the compositor to close the window, as its close button would, or to minimise it;
    // false when the window is gone.
    bool close(std::uint32_t window);
    bool minimize(std::uint32_t window);
    // `changed` runs on the connection's thread after the list changed; the number forgets it.
    int watch(std::function<void()> changed);
    void forget(int watch);

    struct Impl;

private:
    explicit WaylandWindows(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The application in front, from the window list. `wake` turns the displays on (false where it
// cannot).
std::unique_ptr<DesktopSession> openWaylandDesktopSession(std::shared_ptr<WaylandWindows> windows,
                                                          std::function<bool()> wake);

// The window's application: its desktop entry where one stands for it.
FrontApplication applicationOfWindow(const WaylandWindow& window,
                                     const std::vector<platform_applications::DesktopApp>& apps);

}  // namespace qm::platform_desktop_session
