// Reaching this computer away from home, around the server: remote access maps the router's
// ports and judges reachability, the sessions are told what it found, the devices switch access
// from other networks and answer about the hosted relay, and network changes, sleep and wake
// start a new run. Quitting releases the router's leases within their cap.
#include "host/wiring/host_services.h"

#include "host/network/network_service/network_hooks.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/device_requests.h"
#include "host/server/sessions/shell_hooks.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/network_parts.h"
#include "host/server/system_events/system_events.h"
#include "kit/channel/secure_channel.h"
#include "kit/reach/network_info.h"
#include "kit/runtime/task.h"
#include "kit/wire/wire_message.h"

namespace qm::host::services {

namespace {

runtime::Task<void> releaseThen(RemoteAccess& remote, std::function<void()> done) {
    auto quitting = remote.quit();
    co_await std::move(quitting);
    done();
}

void installSystemEvents(HostServices& services, RemoteAccess& remote) {
    auto* executor = services.environment().executor;
    SystemEvents::Hooks hooks;
    hooks.log = [&services](std::string_view line) { services.log(line); };
    hooks.refreshLeases = [&remote] { return remote.refresh(); };
    hooks.expireAccess = [&services] {
        if (services.attached()) services.server().expireAccess();
    };
    // Presence installs after this service: its answers are looked up when an event comes.
    hooks.publishAsleep = [&services] {
        if (auto& parts = networkParts(services); parts.publishAsleep) parts.publishAsleep();
    };
    hooks.checkKnocksFromPush = [&services] {
        if (auto& parts = networkParts(services); parts.checkKnocksFromPush) parts.checkKnocksFromPush();
    };
    hooks.tellSessionNode = [&services] {
        if (auto& parts = networkParts(services); parts.tellSessionNode) parts.tellSessionNode();
    };
    hooks.tellInviteMesh = [&services] {
        if (auto& parts = networkParts(services); parts.tellInviteMesh) parts.tellInviteMesh();
    };
    hooks.refreshAccountNetwork = [&services] {
        if (auto& parts = networkParts(services); parts.refreshAccountNetwork) parts.refreshAccountNetwork();
    };
    hooks.markPresenceBusy = [&services, executor](runtime::Duration busy) {
        const auto& busyUntil = services.hookSet().presenceBusyUntil;
        if (!busyUntil) return;
        busyUntil(coding::Date::fromSystemClock(executor->wallNow() + busy));
    };
    // The program is not started again behind a power-off, restart or logout.
    hooks.willPowerOff = [&services, shell = services.environment().shell] {
        if (!shell || !shell->relaunchWhenQuitting) return;
        shell->relaunchWhenQuitting = false;
        services.log("power-off announced: Quillmere Host will not start again on quit");
    };
    auto& events = services.keep(std::make_shared<SystemEvents>(*executor, std::move(hooks)));
    // The path as it is now, so that only later changes count.
    events.pathUpdated();
    if (!events.startPathMonitor()) services.log("remote access: network changes are not followed here");
    if (!events.observeSleepAndWake()) services.log("remote access: sleep and wake are not followed here (no system bus)");
}

}  // namespace

void installReach(HostServices& services) {
    auto& parts = networkParts(services);
    auto& remote = *parts.remote;
    auto& netHooks = *parts.hooks;
    auto* executor = services.environment().executor;

    // Each published change reaches the daemon's configuration and every running session.
    HostServices::chain(remote.onChange, [&services, &netHooks] {
        netHooks.syncNetworkService();
        sendNetworkFactsToAll(services);
    });

    auto& hooks = services.hookSet();
    hooks.sendReachabilityFacts = [&services](const Channel& channel, bool currentAccess) {
        sendNetworkFacts(services, channel, currentAccess);
    };
    hooks.remoteSessionActive = [&remote](bool active) { remote.setRemoteSessionActive(active); };
    hooks.awayFromHomeEnabled = [&remote] { return remote.enabled(); };
    hooks.isOnSameLAN = [](std::string_view address) { return reach::NetworkInfo::isOnSameLAN(address); };
    hooks.releaseRouterLeases = [&remote, executor](std::function<void()> done) {
        runtime::spawn(*executor, releaseThen(remote, std::move(done)));
    };

    services.handle("setAwayFromHome", [&services](const wire::WireMessage& message, const Channel& channel) {
        const auto* request = message.as<wire::msg::SetAwayFromHome>();
        if (!request) return;
        networkParts(services).requests->setAwayFromHome(requestingDevice(services, channel), request->on);
    });
    services.handle("setHostedRelay", [&services](const wire::WireMessage& message, const Channel& channel) {
        const auto* request = message.as<wire::msg::SetHostedRelay>();
        if (!request) return;
        networkParts(services).requests->setHostedRelay(requestingDevice(services, channel), request->allowed,
                                                        request->at);
    });

    installSystemEvents(services, remote);

    // The first run, as the program starts.
    auto run = remote.refresh();
    runtime::spawn(*executor, std::move(run));
}

}  // namespace qm::host::services
