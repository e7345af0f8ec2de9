/*
 * Connects the popover's rows to the host's services. actions() returns a table of closures that
 * hold this object, so it must outlive the table; most of them look things up when called, which
 * gives each redraw current facts. The private methods copy those facts from the server, the
 * network service, the settings and the permissions into plain structs. The outgoing and sharing
 * parts are looked up once, in the constructor, and may be null, so each use tests them.
 */
#include "host/shell/app/popover_actions.h"

#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/shell/app/permissions.h"
#include "host/shell/popover/popover_model.h"
#include "host/widgets/qt_text.h"
#include "host/shell/app/quitting.h"
#include "host/shell/app/window_presenter.h"
#include "host/shell/settings/updater.h"
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/outgoing_service.h"
#include "kit/transfers/hand_in.h"
#include "kit/transfers/outgoing_transfers.h"
#include "platform/install_location/install_location.h"
#include "platform/settings/settings_store.h"

#include <cstdio>

namespace qm::host::app {

PopoverActions::PopoverActions(server::HostServer& server, settings::SettingsStore& settings,
                               services::HostServices& services, Permissions& permissions, views::Updater& updater,
                               WindowPresenter& windows, Quitting& quitting)
    : server_(server),
      settings_(settings),
      services_(services),
      permissions_(permissions),
      updater_(updater),
      windows_(windows),
      quitting_(quitting),
      outgoing_(services::outgoingParts(services)),
      sharing_(services::desktopSharingParts(services)) {}

PopoverWindow::Actions PopoverActions::actions() {
    PopoverWindow::Actions actions;
    actions.presentWindow = [this](const std::string& scene, const std::string& title) {
        windows_.present(scene, title);
    };
    actions.dropFiles = [this](std::vector<std::string> paths) { dropFiles(std::move(paths)); };
    actions.outgoing = [this] { return outgoing_ ? outgoing_->transfers.get() : nullptr; };
    actions.quit = [this] { quitting_.quitForGood(); };
    actions.installed = [] { return install::isInstalledInApplications(); };
    actions.desktopSharing = [this] { return sharing_ ? sharing_->model.get() : nullptr; };
    actions.sshConnections = [this] {
        // The list function may be unset, and calling an empty std::function throws; no
        // connections are reported instead.
        const auto& list = services_.sshConnections().list;
        return list ? list() : std::vector<service_relay::Connection>{};
    };
    actions.receivedFiles = [this] { return receivedFiles(); };
    actions.clearReceived = [this] { services_.receivedFiles().clear(); };
    // The network service waits for the person's approval: asking again lets polkit ask them.
    actions.openLoginItems = [this] { services::networkParts(services_).network->turnOn(); };
    actions.allowSharingAgain = [this] {
        // allowAgain() reaches only the backend. The refresh() after it updates the cached grants
        // and tells their observers, so attention() does not go on reading the old values.
        permissions_.allowAgain();
        permissions_.refresh();
    };
    actions.attention = [this] { return attention(); };
    actions.away = [this] { return popover::awaySummary(services::awayFacts(services_)); };
    actions.myDevices = [this] { return myDevices(); };
    actions.manageDevices = [this] {
        // The tab is stored before the window is presented, so the choice is already in the
        // settings whenever the window reads them.
        settings_.set("settingsTab", std::string("devices"));
        windows_.present("main", "Quillmere Host");
    };
    actions.updateRow = [this] { return updateRow(); };
    actions.checkForUpdates = [this] { updater_.checkForUpdates(); };
    return actions;
}

void PopoverActions::dropFiles(std::vector<std::string> paths) {
    if (outgoing_) outgoing_->handIn->sendFiles(std::move(paths), false);
}

popover::AttentionFacts PopoverActions::attention() {
    auto& network = services::networkParts(services_);
    popover::AttentionFacts facts;
    // These two are the cached grants, as of the last refresh(), while stoppedAtDesktop() below
    // asks the backend at this moment.
    facts.screenRecording = permissions_.screenRecording();
    facts.accessibility = permissions_.accessibility();
    facts.stoppedAtDesktop = permissions_.stoppedAtDesktop().has_value();
    // A setting that was never stored counts as setup not complete.
    facts.setupComplete = settings_.boolean("setupComplete").value_or(false);
    facts.serviceNeedsApproval = network.network->serviceStatus() == ServiceStatus::requiresApproval;
    const auto& choice = network.remote->service();
    facts.relayAnswered = choice.person.has_value();
    facts.relayBefore = choice.before;
    facts.relayOffHere = choice.offHere.has_value();
    facts.awayEnabled = network.remote->enabled();
    return facts;
}

views::MyDevicesFacts PopoverActions::myDevices() {
    views::MyDevicesFacts facts;
    auto& service = *services::networkParts(services_).network;
    facts.displayName = server_.displayName();
    facts.powerScore = service.powerScore();
    facts.networkRunning = service.isRunning();
    facts.peers = service.peers();
    // This closure and the three after it hold a reference to the network service, so the facts
    // are for use while it lives; the popover turns them into rows at once.
    facts.isComputer = [&service](const mesh::MeshPeer& peer) { return service.isComputerMember(peer); };
    facts.memberOwner = [&service](const views::KeyBytes& key) { return service.membershipEntry(key); };
    facts.health = [&service](const views::KeyBytes& key) { return service.peerSummary(key); };
    facts.nameForKey = givenNames([&service](const std::string& key) { return service.displayName(key); });
    for (const auto& peer : server_.pairing().peers) facts.trusted.push_back({peer.id(), peer.name});
    for (const auto& device : server_.connectedDeviceIDs()) {
        char id[32];
        // The connection's address, printed as text, serves as its id: two live connections cannot
        // share one, and it stays the same across redraws. A 64-bit address takes about 18
        // characters with its prefix, so it fits the 32 bytes.
        std::snprintf(id, sizeof id, "%p", static_cast<const void*>(device.id));
        facts.connected.push_back({id, device.device, device.name});
    }
    return facts;
}

std::optional<PopoverWindow::Actions::UpdateRow> PopoverActions::updateRow() {
    // No value means no row at all. Otherwise the title depends on whether an update waits to be
    // installed, and in both cases canCheckForUpdates() decides whether the row can be clicked.
    if (!updater_.isAvailable()) return std::nullopt;
    if (updater_.waitingToInstall())
        return PopoverWindow::Actions::UpdateRow{views::Updater::readyLine, updater_.canCheckForUpdates()};
    return PopoverWindow::Actions::UpdateRow{"Check for Updates\u2026", updater_.canCheckForUpdates()};
}

std::vector<PopoverWindow::Actions::ReceivedFile> PopoverActions::receivedFiles() {
    std::vector<PopoverWindow::Actions::ReceivedFile> files;
    for (const auto& file : services_.receivedFiles().recent) files.push_back({file.name, file.folder, file.at});
    return files;
}

}  // namespace qm::host::app
