// What the popover's rows do and read, over the program's parts: the windows they open,
// quitting, files dropped on it (or on the tray icon) and those being sent, the attention rows'
// facts (the permissions, the network service's approval, the relay question, setup), away from
// home, My Devices, the update row, the desktop sessions, the SSH connections and the files
// received. Main thread only; everything it is made with outlives it.
#pragma once

#include "host/shell/app/popover_window.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::settings {
class SettingsStore;
}
namespace qm::host::services {
class HostServices;
struct OutgoingParts;
}  // namespace qm::host::services
namespace qm::host::views {
class Updater;
}

namespace qm::host::desktop {
struct DesktopSharingParts;
}
namespace qm::host::app {

class Permissions;
class Quitting;
class WindowPresenter;

class PopoverActions {
public:
    PopoverActions(server::HostServer& server, settings::SettingsStore& settings, services::HostServices& services,
                   Permissions& permissions, views::Updater& updater, WindowPresenter& windows, Quitting& quitting);

    // The popover's actions, each calling this.
    PopoverWindow::Actions actions();
    // Files dropped on the popover or the tray icon: the hand-in asks where they go.
    void dropFiles(std::vector<std::string> paths);

private:
    popover::AttentionFacts attention();
    views::MyDevicesFacts myDevices();
    std::optional<PopoverWindow::Actions::UpdateRow> updateRow();
    std::vector<PopoverWindow::Actions::ReceivedFile> receivedFiles();

    server::HostServer& server_;
    settings::SettingsStore& settings_;
    services::HostServices& services_;
    Permissions& permissions_;
    views::Updater& updater_;
    WindowPresenter& windows_;
    Quitting& quitting_;
    services::OutgoingParts* outgoing_;
    desktop::DesktopSharingParts* sharing_;
};

}  // namespace qm::host::app
