// Presence and the account network around the server: the paired phones get this computer's
// sealed presence on the note board and their presence key at session start, their knocks reach
// the network service, a session's end keeps the knock poll fast for a while, and the computers
// that share the board become members of the private network. The board is the relay service's
// (or a shared folder when one is configured); with the board turned off ("off") the publisher
// keeps its secrets in memory, publishes nothing and the membership does nothing: the phones
// are told of no rendezvous.
#include "host/wiring/host_services.h"

#include "host/network/network_service/network_service.h"
#include "host/network/presence/account_membership.h"
#include "host/network/presence/presence_publisher.h"
#include "host/network/presence/presence_seams.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/network_parts.h"
#include "host/wiring/session_mesh_parts.h"
#include "host/network/session_mesh/session_mesh.h"
#include "kit/channel/secure_channel.h"
#include "kit/rendezvous/shared_note_board.h"
#include "kit/rendezvous/secret_stores.h"
#include "platform/power/power_sources.h"

#include <algorithm>

namespace qm::host::services {

namespace {

struct Presence {
    std::shared_ptr<rendezvous::SharedNoteBoard> board;
    std::shared_ptr<PresencePublisher> publisher;
    std::shared_ptr<AccountMembership> membership;
};

Presence makePresence(HostServices& services) {
    const auto& env = services.environment();
    auto log = [&services](std::string_view line) { services.log(line); };
    auto board = configuredNoteBoard(env.secrets);
    if (!board->reachesPhones() && !board->availability()) {
        services.log("presence: the note board is off; phones are told of no rendezvous");
        return {board, std::make_shared<PresencePublisher>(*env.executor, nullptr, std::nullopt, log),
                std::make_shared<AccountMembership>(*env.executor, nullptr, nullptr, log)};
    }
    services.log(board->reachesPhones() ? "presence: the note board is the relay's"
                                        : "presence: the note board is a shared folder");
    auto made = PresenceServices::standard(*env.executor, board, env.secrets, log);
    return {made.board, made.publisher, made.membership};
}

coding::Date now(const HostServices& services) {
    return coding::Date::fromSystemClock(services.environment().executor->wallNow());
}

// This computer's presence for every paired phone, while it may be reached from away.
void publishPresence(HostServices& services, PresencePublisher& publisher, bool asleep) {
    if (!services.attached()) return;
    auto& parts = networkParts(services);
    if (!parts.remote->enabled()) return;
    rendezvous::Presence presence;
    presence.endpoints = parts.remote->endpoints();
    if (const auto& candidates = services.hookSet().sessionMeshCandidates) presence.meshCandidates = candidates();
    presence.asleep = asleep;
    presence.updated = now(services);
    if (parts.network->isRunning()) {
        auto daemon = parts.network->daemonCandidates();
        if (!daemon.empty()) presence.vpnCandidates = std::move(daemon);
    }
    std::vector<std::string> phones;
    for (const auto& peer : services.server().pairing().peers) phones.push_back(peer.id());
    publisher.publish(std::move(presence), std::move(phones), asleep);
}

void knocked(HostServices& services, const std::string& fingerprint, const rendezvous::Knock& knock) {
    services.log(knockLine(fingerprint, knock));
    if (!services.attached()) return;
    auto& server = services.server();
    const channel::TrustedPeer* found = nullptr;
    for (const auto& peer : server.pairing().peers) {
        if (peer.id() == fingerprint) {
            found = &peer;
            break;
        }
    }
    // A device whose access is suspended or over starts no probing and reaches no daemon file.
    if (!found || !server.isTrusted(found->publicKey)) return;
    // The knock's own candidates: the phones' session node probes them while access from away is
    // on and sharing is not paused.
    if (networkParts(services).remote->enabled() && !server.sharingPaused() && !knock.candidates.empty()) {
        if (auto* mesh = sessionMesh(services)) mesh->setCandidates(found->publicKey, knock.candidates);
    }
    // Its private network candidates reach the daemon.
    if (!knock.vpnCandidates || knock.vpnCandidates->empty()) return;
    if (!server.permissionFlags(fingerprint).privateNetwork()) return;
    const std::string name = found->name;
    if (networkParts(services).network->noteKnock(fingerprint, *knock.vpnCandidates, now(services))) {
        services.log("network: " + name + "'s VPN knocked; the service is calling it");
    }
}

}  // namespace

void installPresence(HostServices& services) {
    auto made = makePresence(services);
    services.keep(made.board);
    // Before the board itself, the services go (in the reverse order of their keeping): the board
    // is closed then, whatever requests still hold it, so none of its threads outlives them.
    struct Closer {
        std::shared_ptr<rendezvous::SharedNoteBoard> board;
        ~Closer() {
            if (board) board->close();
        }
    };
    services.keep(std::make_shared<Closer>(made.board));
    auto& publisher = services.keep(made.publisher);
    auto& membership = services.keep(made.membership);
    auto& parts = networkParts(services);
    auto& network = *parts.network;
    auto& hooks = services.hookSet();

    // Whether the board answers, as it last did: phones get their key and the away-from-home
    // outlook counts on the board only then.
    hooks.presenceHasRendezvous = [board = made.board] { return board->availability().has_value(); };
    hooks.presenceKey = [&publisher](const std::string& fingerprint) -> std::optional<std::vector<std::uint8_t>> {
        const auto secret = publisher.presenceKey(fingerprint);
        return std::vector<std::uint8_t>(secret.raw().begin(), secret.raw().end());
    };
    hooks.publishPresence = [&services, &publisher] { publishPresence(services, publisher, false); };
    hooks.presenceBusyUntil = [&services, &publisher](coding::Date until) {
        const double seconds = until.secondsSinceReference - now(services).secondsSinceReference;
        if (seconds <= 0) return;
        publisher.markBusy(std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds)));
    };
    auto push = [&publisher, &membership] {
        publisher.checkKnocksFromPush();
        membership.refresh(false);
    };
    HostServices::chain(hooks.cloudPush, push);
    // The board's watch is this computer's only source of pushes: it goes the way the
    // application's pushes go.
    publisher.onCloudPush = [&services, push] {
        services.log("presence: note board push");
        push();
    };
    publisher.onKnock = [&services](const std::string& fingerprint, const rendezvous::Knock& knock) {
        knocked(services, fingerprint, knock);
    };
    // The power sources where the network service reads them (tests give a folder of their own).
    publisher.onBattery = [sources = power::PowerSources(
                               NetworkServicePaths::fromSettings(*services.environment().settings).powerRoot)] {
        return sources.isOnBatteryPower();
    };
    // A phone paired since the last publication finds its presence note soon after.
    HostServices::chain(hooks.sessionStarted, [&services, &publisher](const Channel& channel) {
        const auto& phones = publisher.phones();
        if (std::find(phones.begin(), phones.end(), channel->peerFingerprint()) == phones.end()) {
            publishPresence(services, publisher, false);
        }
    });
    HostServices::chain(hooks.deviceRemoved, [&services, &publisher](const channel::TrustedPeer& peer) {
        publisher.forget(peer.id());
        publishPresence(services, publisher, false);
    });

    // What the network side reports changes what the phones are told, and the account network
    // follows the daemon.
    HostServices::chain(network.onCandidatesChanged, [&services, &publisher] { publishPresence(services, publisher, false); });
    HostServices::chain(network.onReady, [&membership] { membership.refresh(true); });
    HostServices::chain(network.onTurnOff, [&membership] { membership.leave(); });
    HostServices::chain(parts.remote->onChange, [&services, &publisher, &membership] {
        publishPresence(services, publisher, false);
        membership.refresh(false);
    });

    // The system's events (sleep, wake, pushes) reach presence through the reach service.
    parts.publishAsleep = [&services, &publisher] { publishPresence(services, publisher, true); };
    parts.checkKnocksFromPush = [&publisher] { publisher.checkKnocksFromPush(); };
    parts.refreshAccountNetwork = [&membership] { membership.refresh(false); };
    // None while the board is off.
    const bool boardOn = made.board->reachesPhones() || made.board->availability().has_value();
    parts.accountNetworkStatus = [&membership, boardOn]() -> std::optional<std::string> {
        if (!boardOn) return std::nullopt;
        return membership.status();
    };
    parts.refreshAccountNetworkNow = [&membership] { membership.refresh(true); };
    parts.accountJoinCode = [&services] { return accountJoinCode(*services.environment().secrets); };
    parts.joinAccount = [&services, &membership](const std::string& code) {
        auto problem = joinAccount(*services.environment().secrets, code);
        if (problem.empty()) {
            services.log("account network: joined another computer's account");
            membership.refresh(true);
        }
        return problem;
    };

    publisher.start();
    membership.start(networkHooks(network), [&services] {
        return services.attached() ? services.server().displayName() : std::string("Computer");
    });
}

}  // namespace qm::host::services
