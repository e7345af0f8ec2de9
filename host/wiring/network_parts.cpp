#include "host/wiring/network_parts.h"

#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/network_hooks.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/device_requests.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/log/host_log.h"
#include "host/server/log/log_file.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/session_mesh_parts.h"
#include "host/network/session_mesh/session_mesh.h"
#include "kit/channel/secure_channel.h"
#include "kit/reach/network_info.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <map>

namespace qm::host::services {

namespace {

// Remote access as the network hooks see it.
class RemoteAccessAdapter final : public RemoteAccessSeam {
public:
    explicit RemoteAccessAdapter(RemoteAccess& remote) : remote_(remote) {}
    bool enabled() const override { return remote_.enabled(); }
    bool reachableFromInternet() const override { return remote_.reachableFromInternet(); }
    std::vector<std::string> meshEndpoints() const override { return remote_.meshEndpoints(); }
    mesh::ServiceChoice service() const override { return remote_.service(); }
    void adoptServiceChoice(bool allowed, std::uint64_t at) override {
        remote_.adoptServiceChoice(mesh::ServiceAnswer{allowed, at});
    }

private:
    RemoteAccess& remote_;
};

// The parts of each living HostServices; an entry whose services went is made again.
std::map<const HostServices*, std::weak_ptr<NetworkParts>>& registry() {
    static std::map<const HostServices*, std::weak_ptr<NetworkParts>> parts;
    return parts;
}

// The port phones reach this computer on, which the router forwards.
constexpr std::uint16_t phonePort = 47020;

}  // namespace

NetworkParts::NetworkParts() = default;
NetworkParts::~NetworkParts() {
    // Remote access first: its runs read the network service's status.
    requests.reset();
    hooks.reset();
    seam.reset();
    remote.reset();
    network.reset();
    manager.reset();
}

NetworkParts& networkParts(HostServices& services) {
    auto& parts = registry();
    std::erase_if(parts, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = parts.find(&services); found != parts.end()) return *found->second.lock();

    auto made = std::make_shared<NetworkParts>();
    const auto& env = services.environment();
    auto& executor = *env.executor;
    auto& settings = *env.settings;
    auto log = [&services](std::string_view line) { services.log(line); };

    made->manager = makeDaemonServiceManager(
        settings.string(NetworkServiceEnvironment::backendSetting).value_or("systemd"));
    auto networkEnv = NetworkServiceEnvironment::standard(executor, settings, *made->manager);
    networkEnv.log = log;
    made->installedInApplications = networkEnv.isInstalledInApplications;
    made->network = std::make_unique<NetworkService>(std::move(networkEnv));

    auto remoteEnv = RemoteAccess::Environment::system(settings);
    remoteEnv.log = log;
    remoteEnv.daemonPort = [network = made->network.get()]() -> std::optional<std::uint16_t> {
        return network->readDaemonStatus();
    };
    made->remote = std::make_unique<RemoteAccess>(executor, settings, phonePort, false,
                                                  std::move(remoteEnv));
    made->seam = std::make_unique<RemoteAccessAdapter>(*made->remote);
    made->hooks = std::make_unique<NetworkHooks>(*made->network, made->seam.get(), log, [&executor] {
        return coding::Date::fromSystemClock(executor.wallNow());
    });
    made->hooks->install();

    DeviceReachRequests::Hooks requestHooks;
    requestHooks.setAwayFromHome = [&services](bool on) { setAwayFromHome(services, on); };
    requestHooks.isOnSameLAN = [](std::string_view address) { return reach::NetworkInfo::isOnSameLAN(address); };
    requestHooks.log = log;
    if (const auto* file = hostLogFile()) requestHooks.logFolder = file->path().parent_path();
    made->requests = std::make_unique<DeviceReachRequests>(*made->remote, std::move(requestHooks));

    services.keep(made);
    parts[&services] = made;
    return *made;
}

const channel::TrustedPeer* storedPeer(const HostServices& services, const Channel& channel) {
    if (!services.attached()) return nullptr;
    const auto& key = channel->peerPublicKey();
    for (const auto& peer : services.server().pairing().peers) {
        if (std::equal(peer.publicKey.begin(), peer.publicKey.end(), key.begin(), key.end())) return &peer;
    }
    return nullptr;
}

RequestingDevice requestingDevice(const HostServices& services, const Channel& channel) {
    RequestingDevice device;
    device.fingerprint = channel->peerFingerprint();
    device.remoteHost = channel->remoteHost();
    const auto* peer = storedPeer(services, channel);
    device.name = peer ? peer->name : server::HostServer::shownName(channel->peerName());
    if (!services.attached()) return device;
    const auto& server = services.server();
    device.trusted = peer && server.isTrusted(channel->peerPublicKey());
    device.ownLasting = device.trusted && peer->ownDevice.value_or(false) && !peer->accessExpires;
    device.privateNetwork = server.permissionFlags(device.fingerprint).privateNetwork();
    return device;
}

void setAwayFromHome(HostServices& services, bool on) {
    auto& parts = networkParts(services);
    parts.remote->setEnabled(on);
    if (on) {
        if (parts.network->serviceStatus() == ServiceStatus::notRegistered && parts.installedInApplications &&
            parts.installedInApplications()) {
            parts.network->turnOn();
        }
        return;
    }
    if (services.attached()) services.server().endRemoteSessions();
}

AwayFacts awayFacts(HostServices& services) {
    const auto& hooks = services.hookSet();
    AwayFacts facts{networkParts(services).remote->status()};
    facts.noteBoard = hooks.presenceHasRendezvous && hooks.presenceHasRendezvous();
    if (const auto* mesh = sessionMesh(services); mesh && !mesh->natKind().empty()) facts.natKind = mesh->natKind();
    return facts;
}

void sendNetworkFacts(HostServices& services, const Channel& channel, bool currentAccess) {
    auto& parts = networkParts(services);
    const auto& remote = *parts.remote;
    channel->send(wire::msg::Reachability{remote.endpoints(), remote.wakeMAC()});
    if (!services.attached()) return;
    auto& server = services.server();
    if (currentAccess) {
        channel->send(wire::msg::RelayOffer{remote.publicEndpoints()});
        channel->send(wire::msg::AwayFromHome{remote.enabled()});
        wire::msg::HostedRelay relay;
        relay.on = remote.service().used();
        relay.needed = remote.enabled() && remote.status().which == RemoteAccess::Status::Case::localOnly;
        // Only the owner's own devices paired for good learn the owner's dated answer.
        const auto* peer = storedPeer(services, channel);
        if (peer && peer->ownDevice.value_or(false) && !peer->accessExpires && remote.service().person) {
            relay.answer = remote.service().person;
            relay.dated = true;
        }
        channel->send(relay);
    }
    if (server.permissionFlags(channel->peerFingerprint()).privateNetwork() && parts.network->isRunning()) {
        const auto host = channel->remoteHost();
        const bool outside = !host || !reach::NetworkInfo::isOnSameLAN(*host);
        if (auto identity = parts.network->meshIdentity(server.displayName(), outside)) {
            channel->send(wire::msg::MeshIdentity{std::move(*identity)});
        }
    }
}

void sendNetworkFactsToAll(HostServices& services) {
    if (!services.attached()) return;
    auto& server = services.server();
    // A copy: a send may end a session.
    const auto channels = server.activeChannels();
    for (const auto& channel : channels) sendNetworkFacts(services, channel, server.hasAccess(channel->peerPublicKey()));
}

}  // namespace qm::host::services
