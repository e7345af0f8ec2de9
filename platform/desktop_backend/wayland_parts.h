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

// What a backend on a compositor's own interfaces holds whatever the compositor: the
// connection, the clipboard control and the window list (each missing where the compositor
// offers none, which is logged), the monitors, the lock reader.
class CompositorBackend : public DesktopBackend {
public:
    SessionKind kind() const override { return SessionKind::wayland; }
    std::unique_ptr<platform_display::DisplaySystem> openDisplays() override;
    // The numbers are the host's own: the compositor knows its windows by no number.
    std::optional<std::set<std::uint32_t>> existingWindows(const std::set<std::uint32_t>& windows) override {
        return windows;
    }
    bool leavesWindowsOut() const override { return false; }
    std::shared_ptr<DesktopClipboard> clipboard() override;
    // The desktop's screen saver service (KDE's screen locker answers there too) and logind.
    std::unique_ptr<platform_lock::ScreenLockReader> openLockReader() override;

protected:
    CompositorBackend(std::shared_ptr<platform_wayland::Connection> connection, WaylandSettings settings);
    ~CompositorBackend() override;

    // "Wayland (<compositor>: <what it offers>, ...)".
    std::string describe(std::string_view compositor, std::vector<std::string> offered) const;
    // Granted while the part is there and the compositor answers.
    Permission partPermission(bool present, const std::string& whyMissing) const;
    void log(const std::string& line) const;

    std::shared_ptr<platform_wayland::Connection> connection_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<platform_wayland::DataControlClipboard> clipboard_;
    std::shared_ptr<platform_desktop_session::WaylandWindows> windows_;
};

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
