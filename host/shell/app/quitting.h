// Every way the program ends: the popover's Quit row, an installed update that replaced it, the
// setup window's Quit, and SIGTERM or SIGINT, read from a signalfd on the main loop. Each goes
// through the server's quit handler (the services let go: the router leases) before the event loop
// ends; all but the setup window's wait for it at most a few seconds. Main thread only;
// blockQuitSignals runs before any other thread exists, so that every thread inherits the mask.
#pragma once

#include <memory>

class QSocketNotifier;

namespace qm::host::server {
struct ShellHooks;
}

namespace qm::host::app {

class Quitting {
public:
    // SIGTERM and SIGINT are held for the signalfd in this thread and every thread it starts.
    static void blockQuitSignals();

    // After the QApplication; the signals quit from then on.
    explicit Quitting(server::ShellHooks& shell);
    ~Quitting();
    Quitting(const Quitting&) = delete;
    Quitting& operator=(const Quitting&) = delete;

    // Once: the server's quit handler, then the event loop ends, at the latest after the bound.
    void quit();
    // The person quits: the program does not start again, whatever a view asked for.
    void quitForGood();
    // An installed update replaced the program: it starts again, the new one.
    void quitToRelaunch();
    // The server's quit handler, then the event loop ends, with no bound.
    void quitThroughServer();

private:
    void signalled();

    server::ShellHooks& shell_;
    bool quitting_ = false;
    int signalFd_ = -1;
    std::unique_ptr<QSocketNotifier> signals_;
};

}  // namespace qm::host::app
