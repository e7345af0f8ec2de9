// The phones' session network around the server: the session node starts once the server is
// ready, its sessions go to admission, newly paired phones become its peers and removed ones leave
// it, and every session hears this computer's mesh candidates at its start and after each change.
#include "host/server/sessions/host_server.h"
#include "host/wiring/host_services.h"
#include "host/network/remote_access/remote_access.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/session_mesh_parts.h"
#include "host/network/session_mesh/session_mesh.h"
#include "kit/channel/secure_channel.h"
#include "kit/channel/trusted_peer.h"
#include "kit/mesh/relay_directory.h"
#include "kit/reach/nat64.h"
#include "kit/reach/relay_setting.h"
#include "kit/session_node/mesh_stream_transport.h"
#include "kit/wire/wire_message.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace qm::host::services {
namespace {

// Each set of services and its session network (one in the program; tests may make several).
std::map<const HostServices*, SessionMesh*>& meshes() {
    static std::map<const HostServices*, SessionMesh*> all;
    return all;
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The servers of the line "stun_servers = a:3478, b:3478" (the last such line); nothing when the
// text has no such line. A line with nothing after '=' gives an empty list: STUN off.
std::optional<std::vector<std::string>> stunServersLine(std::string_view text) {
    std::optional<std::vector<std::string>> found;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
        if (trimmed(line.substr(0, equals)) != "stun_servers") continue;
        std::vector<std::string> servers;
        std::string word;
        for (const char c : std::string(line.substr(equals + 1)) + ",") {
            if (c == ',' || c == ' ' || c == '\t') {
                if (!word.empty()) servers.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        found = std::move(servers);
    }
    return found;
}

}  // namespace

// host.conf's "stun_servers" line, else the "stunServers" list setting; neither: the core's own
// servers.
std::optional<std::vector<std::string>> stunServers(const settings::SettingsStore* settings) {
    const auto path = reach::RelaySetting::configFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    if (path) {
        if (const auto text = reach::RelaySetting::readConfigFile(*path)) {
            if (auto servers = stunServersLine(*text)) return servers;
        }
    }
    if (!settings) return std::nullopt;
    const auto list = settings->array("stunServers");
    if (!list) return std::nullopt;
    std::vector<std::string> servers;
    for (const auto& item : *list) {
        if (const auto* text = item.string()) servers.push_back(*text);
    }
    return servers;
}

namespace {

// A trusted device's relay introductions while access from away is on: merged into the stored
// directory, and what changed reaches the session node.
void receiveRelayIntroductions(HostServices& services, SessionMesh& mesh, mesh::RelayDirectory& directory,
                               const mesh::RelayIntroductions& intro, const Channel& channel) {
    if (!services.attached()) return;
    auto& server = services.server();
    auto& remote = *networkParts(services).remote;
    if (!remote.enabled() || !server.isTrusted(channel->peerPublicKey()) || !server.identity()) return;
    const auto& ownKey = server.identity()->publicKey();
    const bool acceptRelayFor = !remote.publicEndpoints().empty();
    const auto& revoked = server.revokedIdentities();
    const auto isRevoked = [&](const std::vector<std::uint8_t>& key) {
        return std::any_of(revoked.begin(), revoked.end(),
                           [&](const auto& r) { return std::equal(r.begin(), r.end(), key.begin(), key.end()); });
    };
    mesh::RelayIntroductions kept;
    for (const auto& relay : intro.relays) {
        if (!isRevoked(relay.identityKey)) kept.relays.push_back(relay);
    }
    for (const auto& key : intro.relayFor) {
        if (!isRevoked(key)) kept.relayFor.push_back(key);
    }
    if (!directory.merge(kept, ownKey, acceptRelayFor)) return;
    if (auto* settings = services.environment().settings) directory.save(*settings);
    for (const auto& key : directory.relayFor) mesh.addPeer(key);
    if (const auto& node = mesh.node()) {
        for (const auto& relay : directory.relays) node->addRelay(relay);
    }
    services.log("relay: " + std::to_string(directory.relays.size()) + " relay computer(s), relaying for " +
                 std::to_string(directory.relayFor.size()) + " device(s)");
}

void sendCandidatesToAll(HostServices& services, SessionMesh& mesh) {
    if (!services.attached()) return;
    const wire::msg::SessionMeshCandidates message{mesh.localCandidates()};
    for (const auto& channel : services.server().activeChannels()) channel->send(message);
}

}  // namespace

SessionMesh* sessionMesh(const HostServices& services) {
    const auto it = meshes().find(&services);
    return it == meshes().end() ? nullptr : it->second;
}

void installSessionMesh(HostServices& services) {
    const auto& env = services.environment();
    SessionMesh::Settings settings;
    settings.stunServers = stunServers(env.settings);
    settings.discoverNAT64 = [] { return reach::NAT64::discoverPrefix(); };
    auto mesh = SessionMesh::make(*env.executor, [&services](std::string_view line) { services.log(line); },
                                  std::move(settings));
    services.keep(mesh);
    auto directory = std::make_shared<mesh::RelayDirectory>(env.settings ? mesh::RelayDirectory::load(*env.settings)
                                                                        : mesh::RelayDirectory{});
    services.keep(directory);
    mesh::RelayDirectory* relays = directory.get();
    auto& hooks = services.hookSet();
    SessionMesh* raw = mesh.get();
    meshes()[&services] = raw;
    // Forgotten with the services.
    struct Forget {
        const HostServices* services;
        ~Forget() { meshes().erase(services); }
    };
    // Made in place: a temporary Forget would take the entry away as soon as it went.
    services.keep(std::make_shared<Forget>(&services));

    mesh->onSession = [&services](std::shared_ptr<channel::SecureChannel> channel) {
        if (!services.attached()) return channel->close();
        services.server().admit(std::move(channel));
    };
    // New candidates go to every session and into this computer's presence.
    mesh->onCandidatesChanged = [&services, raw] {
        sendCandidatesToAll(services, *raw);
        if (services.hookSet().publishPresence) services.hookSet().publishPresence();
    };
    // SSH streams go to whoever relays them (the console service); without one they are closed.
    mesh->onSSHStream = [&services](std::shared_ptr<mesh::MeshStreamTransport> stream, SessionMesh::Key peer) {
        if (services.sshStreams()) services.sshStreams()(std::move(stream), peer);
        else stream->cancel();
    };

    // The public port the router maps for this node becomes its mapped candidate, each new one
    // given once.
    auto& remote = *networkParts(services).remote;
    auto given = std::make_shared<std::string>();
    const auto giveMapped = [&services, &remote, raw, given] {
        const auto& endpoint = remote.sessionMeshEndpoint();
        const auto& node = raw->node();
        if (!endpoint || !node || *endpoint == *given) return;
        node->addMappedCandidate(*endpoint);
        *given = *endpoint;
        services.log("session network: router maps " + *endpoint);
    };
    HostServices::chain(remote.onChange, giveMapped);
    // A computer that no longer relays for other computers lets go of them: those that are not
    // trusted devices of its own leave the node, and the stored directory forgets them all.
    HostServices::chain(remote.onChange, [&services, &remote, raw, relays] {
        if (remote.relayForOtherMacs() || relays->relayFor.empty() || !services.attached()) return;
        const auto& peers = services.server().pairing().peers;
        for (const auto& key : relays->relayFor) {
            if (std::none_of(peers.begin(), peers.end(), [&](const auto& peer) { return peer.publicKey == key; }))
                raw->removePeer(key);
        }
        relays->relayFor.clear();
        if (auto* settings = services.environment().settings) relays->save(*settings);
        services.log("relay: no longer relaying for other computers");
    });

    hooks.startSessionNetwork = [&services, raw, relays, given, giveMapped] {
        if (!services.attached()) return;
        auto& server = services.server();
        if (!server.identity()) return;
        raw->start(*server.identity(), mesh::SessionNode::hostUDPPort, server.pairing().peers, relays->relays,
                   relays->relayFor);
        // A fresh node knows no mapping yet.
        given->clear();
        giveMapped();
    };
    services.handle("relayIntroductions", [&services, raw, relays](const wire::WireMessage& message, const Channel& channel) {
        if (const auto* m = message.as<wire::msg::RelayIntroductionsMessage>())
            receiveRelayIntroductions(services, *raw, *relays, m->introductions, channel);
    });
    hooks.sessionMeshCandidates = [raw] { return raw->localCandidates(); };
    hooks.sessionNodeAddPeer = [raw](const std::vector<std::uint8_t>& identityKey) { raw->addPeer(identityKey); };
    hooks.publishMeshCandidates = [&services, raw] { sendCandidatesToAll(services, *raw); };
    // A removed device leaves the node and the relay directory.
    HostServices::chain(hooks.deviceRemoved, [&services, raw, relays](const channel::TrustedPeer& peer) {
        raw->removePeer(peer.publicKey);
        const auto before = *relays;
        std::erase_if(relays->relays, [&](const mesh::RelayMac& r) { return r.identityKey == peer.publicKey; });
        std::erase(relays->relayFor, peer.publicKey);
        if (*relays != before && services.environment().settings) relays->save(*services.environment().settings);
    });
}

}  // namespace qm::host::services
