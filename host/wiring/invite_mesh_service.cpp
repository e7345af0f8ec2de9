// The enrollment node for invited devices away from home (UDP 47022): started with the phones'
// session network, kept in step with the open invites, redeeming through the server and
// answering with the phones' node candidates; desktop routes from the relay go to that node.
#include "host/wiring/host_services.h"

#include "host/network/invite_mesh/invite_mesh_listener.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/network/session_mesh/session_mesh.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/session_mesh_parts.h"
#include "kit/channel/secure_channel.h"
#include "kit/session_node/session_node.h"

namespace qm::host::services {

void installInviteMesh(HostServices& services) {
    const auto& env = services.environment();
    if (!env.executor) return;
    auto& listener = services.keep(InviteMeshListener::make(*env.executor));
    listener.logDiagnostic = [&services](std::string_view line) { services.log(line); };
    listener.probeDesktop = [&services](const InviteMeshListener::Bytes& identityKey, const std::vector<std::string>& routes) {
        if (auto* mesh = sessionMesh(services)) mesh->setCandidates(identityKey, routes);
    };
    listener.redeem = [&services](const std::shared_ptr<channel::SecureChannel>& channel, const std::string& id,
                                  const InviteMeshListener::Bytes& secret) -> std::optional<std::vector<std::string>> {
        if (!services.attached()) return std::nullopt;
        const auto& meshCandidates = services.hookSet().sessionMeshCandidates;
        auto candidates = meshCandidates ? meshCandidates() : std::vector<std::string>{};
        if (candidates.empty() || !services.server().redeemInvite(channel, id, secret)) return std::nullopt;
        return candidates;
    };

    // Network changes reach both in-process nodes.
    auto& parts = networkParts(services);
    parts.tellSessionNode = [&services] {
        if (auto* mesh = sessionMesh(services)) mesh->networkChanged();
    };
    parts.tellInviteMesh = [&listener] { listener.networkChanged(); };

    // The public port the router maps for the enrollment node becomes its mapped candidate, each
    // new one given once.
    auto given = std::make_shared<std::string>();
    auto& remote = *parts.remote;
    const auto giveMapped = [&services, &listener, &remote, given] {
        const auto& endpoint = remote.enrollmentEndpoint();
        if (!endpoint || *endpoint == *given || !listener.running()) return;
        listener.addMappedCandidate(*endpoint);
        *given = *endpoint;
        services.log("invite network: router maps " + *endpoint);
    };
    HostServices::chain(remote.onChange, giveMapped);
    // Whether invites are offered away from home, and may be knocked for, follows remote access.
    HostServices::chain(remote.onChange, [&services] {
        if (services.attached()) services.server().updateInviteMesh();
    });

    auto& hooks = services.hookSet();
    hooks.inviteMeshUpdate = [&listener](std::vector<pairing::InviteLedger::Record> records) {
        listener.update(std::move(records));
    };
    hooks.inviteMeshCandidates = [&listener] { return listener.candidates(); };
    auto stun = stunServers(env.settings);
    HostServices::chain(hooks.startSessionNetwork, [&services, &listener, stun, given, giveMapped] {
        if (!services.attached() || !services.server().identity()) return;
        listener.start(*services.server().identity(), mesh::SessionNode::enrollmentUDPPort, stun);
        if (!listener.running()) services.log("invite network: couldn't start (port 47022 in use?)");
        // A fresh node knows no mapping yet.
        given->clear();
        giveMapped();
        services.server().updateInviteMesh();
    });
}

}  // namespace qm::host::services
