// The program's place on the desktop: the tray icon (drawn for the panel it sits on, with the
// host's state and its tooltip), its click that opens and closes the popover, the files dropped
// on it, and, where there is no tray, the popover as a window standing in for it (held back
// while the first setup window is up, since the window manager would put the two one over the
// other) until a tray appears and the icon takes over. A later launch or a pairing request
// brings the popover forward. Main thread only; everything it is made with outlives it.
#pragma once

#include "host/shell/app/menu_bar_drop.h"
#include "host/shell/app/tray_icon.h"
#include "platform/desktop_settings/panel_shade.h"

#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::settings {
class SettingsStore;
}
namespace qm::platform_desktop {
class DesktopBackend;
}
namespace qm::host::server {
class HostServer;
struct ShellHooks;
}  // namespace qm::host::server

namespace qm::host::desktop {
struct DesktopSharingParts;
}
namespace qm::host::app {

class Permissions;
class PopoverWindow;

class TrayPresence {
public:
    struct Parts {
        runtime::Executor& executor;
        server::HostServer& server;
        settings::SettingsStore& settings;
        server::ShellHooks& shell;
        Permissions& permissions;
        PopoverWindow& popover;
        const platform_desktop::DesktopBackend& desktop;
        desktop::DesktopSharingParts* sharing;
        // Files dropped on the icon.
        std::function<void(std::vector<std::string>)> dropFiles;
    };
    // `trayAvailable`: the desktop has a tray now (otherwise the popover is a window).
    TrayPresence(Parts parts, bool trayAvailable);
    ~TrayPresence();
    TrayPresence(const TrayPresence&) = delete;
    TrayPresence& operator=(const TrayPresence&) = delete;

    // The host's state changed: the icon follows it while it shows.
    void redraw();
    // The person opened the program again, or a phone asks to pair: the popover at the icon, or
    // the window in front.
    void reopen();
    // The setup window closed: a window standing in for the tray that waited for it shows.
    void setupClosed();

private:
    IconState iconNow() const;
    void drawIcon();
    void showPopover();
    // The icon shows, drawn for the panel, and takes dropped files.
    void showIcon();
    // On X11 the host may read the screen: the panel's pixels at the icon's sides and corners
    // (where the symbol leaves it transparent) say what the panel is, whatever drew it.
    void readPanel();
    void lookForTray();

    Parts parts_;
    // The panel the icon sits on: what sway's bar is, or the desktop's name, at first; on X11 the
    // panel's own pixels beside the icon once it shows.
    std::string desktopName_;
    platform_desktop_settings::PanelFacts panelFacts_;
    platform_desktop_settings::PanelShade panelShade_ = platform_desktop_settings::PanelShade::unknown;
    bool standInWaitsForSetup_ = false;
    QSystemTrayIcon tray_;
    MenuBarIconDrop iconDrop_;
    QTimer trayWatch_;
};

}  // namespace qm::host::app
