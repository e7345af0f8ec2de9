// What the backends on a compositor's own interfaces share (wlroots', KWin's): the monitors are
// the connection's outputs, the windows the compositor's window list. Internal to the backends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/applications/desktop_entries.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/desktop_session/wayland_windows.h"
#include "platform/display/displays.h"

namespace qm::platform_wayland {
class Connection;
class DataControlClipboard;
}

namespace qm::platform_desktop {

class CompositorDisplays final : public platform_display::DisplaySystem {
public:
    CompositorDisplays(std::shared_ptr<platform_wayland::Connection> connection,
                    std::shared_ptr<platform_desktop_session::WaylandWindows> windows);

    // The outputs, in the compositor's order; laptop panels (eDP, LVDS, DSI) are built in.
    std::vector<platform_display::Monitor> monitors() override;
    std::optional<std::uint32_t> mainDisplay() override;
    // Windows without a place the compositor tells are listed with an empty frame.
    std::vector<platform_display::AppWindow> windows() override;

private:
    std::shared_ptr<platform_wayland::Connection> connection_;
    std::shared_ptr<platform_desktop_session::WaylandWindows> windows_;
    // The desktop entries, read again after a minute (the owners' names come from them).
    std::vector<platform_applications::DesktopApp> apps_;
    std::chrono::steady_clock::time_point appsRead_{};
};

// The compositor's clipboard control as the desktop's clipboard.
std::shared_ptr<DesktopClipboard> dataControlClipboard(std::shared_ptr<platform_wayland::DataControlClipboard> clipboard);

// Whether KWin offers us its screen cast and fake input (it does to programs its desktop entry
// names).
bool offersKWin(const platform_wayland::Connection& connection);
std::shared_ptr<DesktopBackend> openKWinBackend(std::shared_ptr<platform_wayland::Connection> connection,
                                                WaylandSettings settings);
// Whether the compositor offers wlroots' screen copy.
bool offersWlroots(const platform_wayland::Connection& connection);
std::shared_ptr<DesktopBackend> openWlrootsBackend(std::shared_ptr<platform_wayland::Connection> connection,
                                                   WaylandSettings settings);

}  // namespace qm::platform_desktop
