// The program's two desktop-sharing windows over the services' model: made on first use, redrawn
// on every change of the model, the Desktop Access window brought forward (with an attention
// request) whenever a question waits for the person. Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace qm::host {
class NetworkService;
namespace server {
class HostServer;
}
namespace desktop {
struct DesktopSharingParts;
}
}  // namespace qm::host

namespace qm::host::desktop_window {

class DesktopAccessWindow;
class ScreenOfferWindow;

struct ProgramDesktopEnvironment {
    std::function<bool()> screenRecording;
    std::function<bool()> accessibility;
    std::function<void()> refreshPermissions;
    std::function<void(bool)> setRelaunchWhenQuitting;
    std::function<void(QWidget*, const std::string& scene)> redrawn;
    // Something the sessions show changed (the tray icon and the popover follow it).
    std::function<void()> changed;
};

class ProgramDesktopWindows {
public:
    // `parts`: desktop sharing as the services made it; null when they could not (no windows then).
    ProgramDesktopWindows(desktop::DesktopSharingParts* parts, server::HostServer& server, NetworkService* network,
                          ProgramDesktopEnvironment environment);
    ~ProgramDesktopWindows();

    // False when the services could not make desktop sharing.
    bool available() const;
    // Opens the Desktop Access window, or brings it to the front; `activate` also gives it the
    // keyboard focus (the person asked for it), otherwise the attention request tells them.
    void presentAccess(bool activate = true);
    void presentOffer();
    // Asks for the person's attention on the Desktop Access window (or, when it is not shown,
    // every shown window of the program).
    void requestAttention();
    DesktopAccessWindow* accessWindow() const { return access_.get(); }

private:
    void changed();

    desktop::DesktopSharingParts* parts_;
    server::HostServer& server_;
    NetworkService* network_;
    ProgramDesktopEnvironment env_;
    std::unique_ptr<DesktopAccessWindow> access_;
    std::unique_ptr<ScreenOfferWindow> offer_;
};

}  // namespace qm::host::desktop_window
