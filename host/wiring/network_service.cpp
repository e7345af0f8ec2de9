// The private network service around the server: the daemon's controller keeps the devices'
// memberships and access deadlines, takes the phones' joins and introductions, and stores the
// tunnel logs they hand in.
#include "host/wiring/host_services.h"

#include "host/network/network_service/network_hooks.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/device_requests.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/server/sessions/peer_name.h"
#include "host/wiring/network_parts.h"
#include "kit/channel/secure_channel.h"
#include "kit/mesh/callable_address.h"
#include "kit/runtime/task.h"
#include "kit/wire/wire_message.h"

namespace qm::host::services {

namespace {

std::optional<Key> ownMeshKey(HostServices& services, const NetworkService& network) {
    if (!services.attached()) return std::nullopt;
    if (auto identity = network.meshIdentity(services.server().displayName(), false)) return identity->publicKey;
    return std::nullopt;
}

// The device's access deadline becomes its deadline on the private network.
void recordDeadline(HostServices& services, NetworkService& network, const Channel& channel) {
    const auto* peer = storedPeer(services, channel);
    network.setDeadline(peer ? peer->accessExpires : std::nullopt, channel->peerFingerprint());
}

// A peer as a device describes it, before it reaches the daemon, which runs as root: never a
// lighthouse on a device's word, and an endpoint only when it is one the daemon may call (the
// rule knocks follow), in its canonical form.
mesh::MeshPeer deviceGiven(mesh::MeshPeer peer) {
    peer.isLighthouse = false;
    if (peer.endpoint) peer.endpoint = mesh::CallableAddress::canonical(*peer.endpoint);
    return peer;
}

void meshJoin(HostServices& services, const wire::msg::MeshJoin& join, const Channel& channel) {
    auto& network = *networkParts(services).network;
    const auto fingerprint = channel->peerFingerprint();
    // The phone is a plain member: it neither relays for others nor keeps candidates here.
    mesh::MeshPeer member = deviceGiven(join.peer);
    member.candidates.reset();
    member.candidatesUpdated.reset();
    recordDeadline(services, network, channel);
    network.updateMembers({member}, ownMeshKey(services, network), fingerprint, true);
    services.log("network: " + server::shownPeerName(join.peer.name) + " joined");

    const bool heldByDevice = network.membershipEntry(join.peer.publicKey) == fingerprint;
    if (heldByDevice && join.peer.candidates && !join.peer.candidates->empty()) {
        const auto now = coding::Date::fromSystemClock(services.environment().executor->wallNow());
        network.noteKnock(fingerprint, *join.peer.candidates, now);
    }
    if (heldByDevice && join.peer.publicKey.size() == 32 && services.hookSet().signGrants) {
        services.hookSet().signGrants(channel->peerPublicKey(), join.peer.publicKey, false);
    }
}

void meshPeers(HostServices& services, const wire::msg::MeshPeers& introduced, const Channel& channel) {
    auto& network = *networkParts(services).network;
    recordDeadline(services, network, channel);
    std::vector<mesh::MeshPeer> peers;
    for (const auto& peer : introduced.peers) peers.push_back(deviceGiven(peer));
    network.updateMembers(peers, ownMeshKey(services, network), channel->peerFingerprint(), false);
    services.log("network: phone introduced " + std::to_string(introduced.peers.size()) + " device(s)");
}

}  // namespace

void installNetwork(HostServices& services) {
    auto& parts = networkParts(services);
    auto& network = *parts.network;
    auto& remote = *parts.remote;
    auto* executor = services.environment().executor;

    network.ownPhones = [&services]() -> std::set<std::string> {
        if (!services.attached()) return {};
        std::vector<StoredPeerFacts> facts;
        for (const auto& peer : services.server().pairing().peers) {
            facts.push_back({peer.id(), peer.ownDevice.value_or(false), peer.accessExpires.has_value()});
        }
        return NetworkHooks::ownPhones(facts);
    };
    // The daemon is ready: the sessions learn this computer's identity on the private network
    // and the router forwards the daemon's port.
    network.onReady = [&services, &remote, executor] {
        sendNetworkFactsToAll(services);
        auto run = remote.refresh();
        runtime::spawn(*executor, std::move(run));
    };

    auto& hooks = services.hookSet();
    hooks.networkAccessDeadline = [&network](const std::string& fingerprint, std::optional<coding::Date> deadline) {
        network.setDeadline(deadline, fingerprint);
    };
    hooks.writeNetworkConfig = [&network] { network.writeConfig(true); };
    HostServices::chain(hooks.permissionsWithdrawn,
                        [&network](const channel::TrustedPeer& peer, const wire::DevicePermissions& before,
                                   const wire::DevicePermissions& now) {
                            if (before.privateNetwork() && !now.privateNetwork()) network.updateDeviceAccess(peer.id());
                        });
    HostServices::chain(hooks.deviceRemoved,
                        [&network](const channel::TrustedPeer& peer) { network.updateDeviceAccess(peer.id()); });

    services.handle("meshJoin", [&services](const wire::WireMessage& message, const Channel& channel) {
        if (const auto* join = message.as<wire::msg::MeshJoin>()) meshJoin(services, *join, channel);
    });
    services.handle("meshPeers", [&services](const wire::WireMessage& message, const Channel& channel) {
        if (const auto* peers = message.as<wire::msg::MeshPeers>()) meshPeers(services, *peers, channel);
    });
    services.handle("vpnLog", [&services](const wire::WireMessage& message, const Channel& channel) {
        const auto* log = message.as<wire::msg::VpnLog>();
        if (!log) return;
        networkParts(services).requests->vpnLog(requestingDevice(services, channel), log->log);
    });
}

}  // namespace qm::host::services
