// The roster exchange with the linked computers (TCP 47110 on the overlay address): runs from
// the start, pulls every minute and whenever the private network becomes ready, and hands each
// roster to the network service, which takes only clean cards of computers linked here.
#include "host/linking/mac_roster/mac_roster_exchange.h"
#include "host/network/network_service/network_service.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"
#include "platform/settings/settings_store.h"

namespace qm::host::services {

namespace {

// The limits, settable for tests: "macRosterInterval" and "macRosterFetchLimit" (seconds).
RosterLimits rosterLimits(const settings::SettingsStore& settings) {
    RosterLimits limits;
    if (auto interval = settings.real("macRosterInterval"); interval && *interval > 0)
        limits.interval = std::chrono::milliseconds(std::int64_t(*interval * 1000));
    if (auto fetch = settings.real("macRosterFetchLimit"); fetch && *fetch > 0)
        limits.fetch = std::chrono::milliseconds(std::int64_t(*fetch * 1000));
    return limits;
}

}  // namespace

void installMacRoster(HostServices& services) {
    auto& network = *networkParts(services).network;
    RosterNetworkView view;
    view.daemon = [&network]() -> std::optional<RosterNetworkView::Daemon> {
        if (!network.isRunning() || !network.daemon()) return std::nullopt;
        return RosterNetworkView::Daemon{network.daemon()->overlay_ip, network.daemon()->interface};
    };
    view.peers = [&network] { return network.peers(); };
    view.computerKeys = [&network] { return network.computerKeys(); };
    view.linkedComputers = [&network] { return network.linkedComputerPeers(); };
    view.applyMacRoster = [&network](const std::vector<mesh::MeshPeer>& macs, const RosterNetworkView::Key& sender) {
        network.applyMacRoster(macs, sender);
    };
    auto& exchange = services.keep(std::make_shared<MacRosterExchange>(*services.environment().executor, std::move(view),
                                                                       rosterLimits(*services.environment().settings)));
    HostServices::chain(network.onReady, [&exchange] { exchange.pull(); });
    exchange.start();
}

}  // namespace qm::host::services
