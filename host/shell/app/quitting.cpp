/*
 * Ends the application through one path, whether a caller or a signal asks. SIGTERM and SIGINT are
 * read from a signalfd on the Qt event loop, so ordinary code can run in response. The shell's
 * quit handler gets to finish first, within a time limit.
 */
#include "host/shell/app/quitting.h"

#include "host/server/log/host_log.h"
#include "host/server/sessions/shell_hooks.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace qm::host::app {

namespace {

// How long quitting waits for the services to let go (the router leases) before it goes on.
constexpr int quitBoundMilliseconds = 5000;

sigset_t quitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// Call before other threads start: they inherit this mask, and an unblocked thread would take the
// signal's default action, ending the process.
void Quitting::blockQuitSignals() {
    const sigset_t set = quitSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Quitting::Quitting(server::ShellHooks& shell) : shell_(shell) {
    const sigset_t set = quitSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    signals_ = std::make_unique<QSocketNotifier>(signalFd_, QSocketNotifier::Read);
    QObject::connect(signals_.get(), &QSocketNotifier::activated, signals_.get(), [this] { signalled(); });
}

Quitting::~Quitting() {
    // The notifier goes first, so it never watches a closed descriptor.
    signals_.reset();
    if (signalFd_ >= 0) ::close(signalFd_);
}

void Quitting::quit() {
    // Repeated requests neither restart the time limit nor call the handler twice.
    if (quitting_) return;
    quitting_ = true;
    QTimer::singleShot(quitBoundMilliseconds, QCoreApplication::instance(), [] { QApplication::quit(); });
    quitThroughServer();
}

void Quitting::quitForGood() {
    shell_.relaunchWhenQuitting = false;
    quit();
}

void Quitting::quitToRelaunch() {
    shell_.relaunchWhenQuitting = true;
    quit();
}

void Quitting::quitThroughServer() {
    if (shell_.quitHandler) shell_.quitHandler([] { QTimer::singleShot(0, [] { QApplication::quit(); }); });
    else QApplication::quit();
}

void Quitting::signalled() {
    signalfd_siginfo info;
    // Empties the non-blocking descriptor; unread signals would fire the notifier again.
    while (::read(signalFd_, &info, sizeof info) == sizeof info) {
    }
    hostLog("quit requested by a signal");
    quit();
}

}  // namespace qm::host::app
