// The program's windows by scene, for whatever asks for one (the popover's rows, the viewer, the
// start, the permission dialogs, a screen offered to this computer): "main" (settings), "setup",
// "computer" (Add Computer), "invite", "desktop-access", "desktop-offer" and "desktop-viewer".
// Each window is made on first use; the setup and Add Computer windows are made afresh once
// closed, so that each opening starts its flow again. A scene this build has no window for is
// logged once. Main thread only.
#pragma once

#include "host/linking/invite_window/program_invites.h"
#include "host/shell/app/app_windows.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm::runtime {
class Executor;
}
namespace qm::host::server {
struct ShellHooks;
}
namespace qm::host::services {
class HostServices;
}  // namespace qm::host::services
namespace qm::host::viewer {
class DesktopViewer;
}
namespace qm::host::viewer_window {
class ViewerWindow;
}
namespace qm::host::link {
class ComputerLinkWindow;
}
namespace qm::host::desktop_window {
class ProgramDesktopWindows;
}

namespace qm::host::desktop {
struct DesktopSharingParts;
}
namespace qm::host::app {

class Quitting;
class SettingsWindow;
class SetupWindow;

class WindowPresenter {
public:
    // What the windows work on; each outlives the presenter.
    struct Parts {
        runtime::Executor& executor;
        server::HostServer& server;
        settings::SettingsStore& settings;
        services::HostServices& services;
        server::ShellHooks& shell;
        Permissions& permissions;
        views::LoginItem& loginItem;
        views::Updater& updater;
        viewer::DesktopViewer& viewer;
        Quitting& quitting;
        std::string programPath;
        // Where the invite window's invites may reach (the server hooks').
        invite_window::ProgramInvites::Targets inviteTargets;
        // Something the desktop sessions show changed (the tray icon and the popover follow it).
        std::function<void()> changed;
    };
    explicit WindowPresenter(Parts parts);
    ~WindowPresenter();
    WindowPresenter(const WindowPresenter&) = delete;
    WindowPresenter& operator=(const WindowPresenter&) = delete;

    // Opens the scene's window, or brings it to the front; `title` is the log's name for it.
    void present(const std::string& scene, const std::string& title);
    // The windows drawn from the host's state read it again.
    void refresh();
    // The setup window reads the state again when it is shown; false when it is not.
    bool refreshSetup();

    // Run when a setup window closes. Empty: nothing.
    std::function<void()> setupClosed;

private:
    WindowContext context();
    void presentSettings(const std::string& title);
    void presentSetup(const std::string& title);
    void presentComputer(const std::string& title);
    void presentInvite(const std::string& title);
    void presentDesktopAccess(const std::string& title);
    void presentDesktopOffer(const std::string& title);
    void presentViewer(const std::string& title);
    bool desktopWindowsAvailable() const;

    Parts parts_;
    desktop::DesktopSharingParts* sharing_ = nullptr;
    std::vector<std::string> missing_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    std::unique_ptr<SetupWindow> setupWindow_;
    std::unique_ptr<viewer_window::ViewerWindow> viewerWindow_;
    std::unique_ptr<link::ComputerLinkWindow> computerWindow_;
    invite_window::ProgramInvites invites_;
    std::unique_ptr<desktop_window::ProgramDesktopWindows> desktopWindows_;
};

}  // namespace qm::host::app
