// The process-wide hooks and flags through which the application shell and the host server
// reach each other. The application owns the one instance; the shell's start-up fills the window
// hooks, the host server's start fills the quit and cloud-push handlers. Main executor only.
#pragma once

#include <functional>

namespace qm::host::server {

struct ShellHooks {
    // Set by the views that ask for a system permission: the application starts again on quit.
    bool relaunchWhenQuitting = false;
    // Run before the application terminates; it calls `done` once termination may go on.
    std::function<void(std::function<void()> done)> quitHandler;
    // A cloud notification arrived.
    std::function<void()> cloudPushHandler;
    // The user opened the application again while it runs.
    std::function<void()> reopenHandler;
    // A desktop viewer waits for the user's consent: bring the desktop access window forward.
    std::function<void()> desktopAccessHandler;
    // A new pairing request arrived: bring the main window forward.
    std::function<void()> pairingRequestHandler;
};

}  // namespace qm::host::server
