// The tray icon and the windows drawn from the host's state, redrawn as it changes. Changes come
// in bursts and often from a click in the popover itself: everything redraws once, after the
// event that caused them is over. The files being sent redraw the popover at most ten times a
// second. What tells of changes: the server, the network service (the popover's approval row, My
// Devices), the SSH connections, the files received and the desktop sessions. Main thread only.
#pragma once

#include <functional>

namespace qm::host::server {
class HostServer;
}
namespace qm::host::services {
class HostServices;
}

namespace qm::host::app {

class PopoverWindow;
class TrayPresence;
class WindowPresenter;

class Redraws {
public:
    explicit Redraws(services::HostServices& services);
    ~Redraws();
    Redraws(const Redraws&) = delete;
    Redraws& operator=(const Redraws&) = delete;

    // Something drawn changed: everything redraws soon. Nothing until attached.
    void request();
    // For those that tell of changes through a hook.
    std::function<void()> requester() {
        return [this] { request(); };
    }
    // What redraws, and the server's, the services' and the network service's changes from now on.
    void attach(server::HostServer& server, TrayPresence& tray, PopoverWindow& popover, WindowPresenter& windows);
    // Nothing tells of changes or redraws any more (before what it draws goes).
    void detach();

private:
    void redrawNow();
    void transfersChanged();

    services::HostServices& services_;
    server::HostServer* server_ = nullptr;
    TrayPresence* tray_ = nullptr;
    PopoverWindow* popover_ = nullptr;
    WindowPresenter* windows_ = nullptr;
    int networkObserver_ = -1;
    bool pending_ = false;
    bool transfersPending_ = false;
};

}  // namespace qm::host::app
