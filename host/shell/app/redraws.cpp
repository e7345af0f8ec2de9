/*
 * Folds bursts of change reports into single redraws of the tray, the popover and the other
 * windows. Reports reach request() through the hooks that attach() sets and wait there for a zero
 * timer; transfer progress goes to transfersChanged(), which waits a tenth of a second and touches
 * the popover alone. The tray and popover pointers are null before attach() and after detach(),
 * and that null turns a late report or timer into nothing.
 */
#include "host/shell/app/redraws.h"

#include "host/network/network_service/network_service.h"
#include "host/server/sessions/host_server.h"
#include "host/shell/app/popover_window.h"
#include "host/shell/app/tray_presence.h"
#include "host/shell/app/window_presenter.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/outgoing_service.h"
#include "kit/transfers/outgoing_transfers.h"

#include <QCoreApplication>
#include <QTimer>

namespace qm::host::app {

namespace {

// The popover's redraws while files are sent: at most ten a second.
constexpr int transfersRedrawMilliseconds = 100;

}  // namespace

Redraws::Redraws(services::HostServices& services) : services_(services) {}

Redraws::~Redraws() { detach(); }

void Redraws::request() {
    if (!tray_ || pending_) return;
    // Set before the timer is queued, so ten reports within one event leave one timer; cleared
    // before the redraw, so a change reported during it queues another.
    pending_ = true;
    QTimer::singleShot(0, QCoreApplication::instance(), [this] {
        pending_ = false;
        redrawNow();
    });
}

void Redraws::redrawNow() {
    if (!tray_) return;
    tray_->redraw();
    if (popover_->isVisible()) popover_->refresh();
    windows_->refresh();
}

void Redraws::transfersChanged() {
    if (!popover_ || transfersPending_) return;
    transfersPending_ = true;
    QTimer::singleShot(transfersRedrawMilliseconds, QCoreApplication::instance(), [this] {
        transfersPending_ = false;
        if (popover_ && popover_->isVisible()) popover_->refresh();
    });
}

void Redraws::attach(server::HostServer& server, TrayPresence& tray, PopoverWindow& popover, WindowPresenter& windows) {
    server_ = &server;
    tray_ = &tray;
    popover_ = &popover;
    windows_ = &windows;
    services_.sshConnections().changed = requester();
    services_.receivedFiles().changed = requester();
    if (auto* outgoing = services::outgoingParts(services_)) outgoing->transfers->onChange = [this] { transfersChanged(); };
    server.setObserver(requester());
    networkObserver_ = services::networkParts(services_).network->addObserver(requester());
}

void Redraws::detach() {
    // tray_ tells whether the hooks are set: a second call, such as the destructor's after an
    // explicit detach, ends here.
    if (!tray_) return;
    services_.sshConnections().changed = nullptr;
    services_.receivedFiles().changed = nullptr;
    if (auto* outgoing = services::outgoingParts(services_)) outgoing->transfers->onChange = nullptr;
    server_->setObserver(nullptr);
    services::networkParts(services_).network->removeObserver(networkObserver_);
    tray_ = nullptr;
    popover_ = nullptr;
    windows_ = nullptr;
}

}  // namespace qm::host::app
