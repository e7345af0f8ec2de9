// Grants between the person's computers, around the server: the one grant exchange (letters
// with the other computers of the private network on TCP 47111 at the overlay address), the
// courier's grants applied to the devices they admit, grants signed for the devices paired here
// and withdrawn when they go, the computers each connected device may also reach, grants that
// devices present, guests of the private network, and the grant status report.
#include "host/wiring/host_services.h"
#include "host/wording/linux_words.h"
#include "platform/crypto/crypto.h"

#include "host/linking/grant_exchange/grant_exchange.h"
#include "host/linking/grant_exchange/grant_status.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/server/sessions/host_server.h"
#include "host/wiring/network_parts.h"
#include "kit/channel/secure_channel.h"
#include "kit/pairing/host_pairing_grants.h"
#include "kit/wire/pairing_records.h"
#include "kit/channel/trusted_peer.h"
#include "kit/reach/network_info.h"
#include "kit/wire/wire_message.h"
#include "platform/notifications/desktop_notifications.h"
#include "platform/settings/settings_store.h"

#include <algorithm>
#include <cstdlib>

namespace qm::host::services {

namespace {

using Key = std::vector<std::uint8_t>;


// Where the host keeps its own reports: $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path reportFolder(const ServiceEnvironment& env) {
    // Only an absolute path counts. With XDG_DATA_HOME set to "data" or to nothing, the first
    // character isn't a slash and the home folder is used instead.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        return std::filesystem::path(data) / "Quillmere Host";
    }
    // The environment's home wins over HOME. With neither set, reports go to
    // /tmp/.local/share/Quillmere Host.
    std::filesystem::path home = env.home;
    if (home.empty()) {
        const char* h = std::getenv("HOME");
        home = h ? h : "/tmp";
    }
    return home / ".local/share/Quillmere Host";
}

GrantExchange::Options exchangeOptions(const settings::SettingsStore& settings) {
    GrantExchange::Options options;
    // Tests run rounds about a second apart; the program every minute.
    if (auto seconds = settings.real("grantRoundInterval"); seconds && *seconds >= 0.05 && *seconds <= 3600) {
        // Fractions of a second survive as whole milliseconds: 1.5 becomes 1500. A value outside
        // the range, such as 7200, is ignored and the default interval of the options stays.
        options.roundInterval = std::chrono::milliseconds(std::int64_t(*seconds * 1000));
    }
    return options;
}

// Ties the grant exchange to the server through hooks. The exchange has no courier until start has
// run, so methods that need one check for it and return early. The courier holds the grants, the
// server's pairing holds the trusted devices, and applyGrants carries the first over into the
// second.
class GrantsService {
public:
    // Needs an executor, settings and the network part to be there already, since all three are
    // dereferenced here. Nothing is exchanged yet; that waits for start.
    explicit GrantsService(HostServices& services)
        : services_(services),
          exchange_(*services.environment().executor, exchangeOptions(*services.environment().settings)),
          view_(std::make_shared<GrantNetworkView>()),
          writer_(*services.environment().executor, reportFolder(services.environment())) {
        auto& network = *networkParts(services).network;
        // The view's closures capture the network by reference and ask it at each call, so the
        // network part must outlive the view. A daemon that isn't running, or has given no status,
        // reads as no daemon.
        view_->daemon = [&network]() -> std::optional<GrantNetworkView::Daemon> {
            if (!network.isRunning() || !network.daemon()) return std::nullopt;
            const auto& status = *network.daemon();
            return GrantNetworkView::Daemon{status.public_key, status.overlay_ip, status.interface};
        };
        view_->peers = [&network] { return network.peers(); };
        view_->linkedComputers = [&network] { return network.linkedComputerPeers(); };
        view_->memberComputers = [&network] {
            std::vector<mesh::MeshPeer> peers;
            for (const auto& linked : network.linkedComputerNames()) peers.push_back(linked.peer);
            return peers;
        };
    }

    // Most hooks are assigned, which replaces whatever was set before. deviceRemoved is chained,
    // because other services, the files service among them, act on a removed device too.
    void install(server::HostHooks& hooks) {
        hooks.startGrantExchange = [this] { start(); };
        // An invite that reaches the person's other computers: its grant travels in a round now.
        hooks.grantRoundWanted = [this] { requestRound(); };
        hooks.updateGrantedMacs = [this] { sendGrantedMacs(); };
        hooks.signGrants = [this](const Key& key, const std::optional<Key>& network, bool renew) {
            signGrants(key, network, renew);
        };
        hooks.acceptPresentedGrant = [this](const Channel& channel, std::string token) {
            acceptPresentedGrant(channel, std::move(token));
        };
        // No value means there is no courier yet, which is different from a book with zero owners.
        hooks.grantBookOwners = [this]() -> std::optional<std::size_t> {
            if (!exchange_.courier) return std::nullopt;
            return exchange_.courier->book().effectiveOwners().size();
        };
        hooks.inviteTargets = [this] {
            std::vector<std::pair<std::string, Key>> targets;
            if (exchange_.courier)
                for (const auto& card : exchange_.courier->inviteTargets()) targets.emplace_back(card.name, card.deviceKey);
            return targets;
        };
        // An unknown key and a missing courier both give no name. The name is copied out, so the
        // caller holds no pointer into the courier.
        hooks.courierCardName = [this](const Key& deviceKey) -> std::optional<std::string> {
            if (!exchange_.courier) return std::nullopt;
            const auto* card = exchange_.courier->card(deviceKey);
            if (!card) return std::nullopt;
            return card->name;
        };
        HostServices::chain(hooks.deviceRemoved, [this](const channel::TrustedPeer& peer) { cancelGrants(peer); });
    }

private:
    server::HostServer& server() { return services_.server(); }
    coding::Date now() const {
        return coding::Date::fromSystemClock(services_.environment().executor->wallNow());
    }

    // May be called again and again: while the trust data or the identity isn't ready it returns
    // with started_ still false, so a later call can succeed. After one success, further calls do
    // nothing.
    void start() {
        if (started_ || !services_.attached()) return;
        auto& host = server();
        if (!host.trustReady() || !host.identity()) return;
        started_ = true;
        const auto& identity = *host.identity();
        const Key me(identity.publicKey().begin(), identity.publicKey().end());
        exchange_.name = [this] { return services_.attached() ? server().displayName() : std::string("Computer"); };
        exchange_.addresses = [this] { return linkAddresses(); };
        // The hook is looked up at call time, so it may be set after this point. While it is
        // unset, the exchange gets an empty list.
        exchange_.meshCandidates = [this] {
            const auto& candidates = services_.hookSet().sessionMeshCandidates;
            return candidates ? candidates() : std::vector<std::string>{};
        };
        // The callbacks are set before exchange_.start, so the exchange has them from its first
        // step.
        exchange_.onChange = [this] { applyGrants(); };
        // Signing again comes first, so that the report and the lists sent to devices already
        // reflect the new grants.
        exchange_.onRound = [this] {
            resignAfterNetworkSwitch();
            writeGrantStatus();
            sendGrantedMacs();
        };
        // The courier carries on from the state saved in the pairing, so grants from an earlier
        // run aren't lost.
        grants::GrantCourier courier(pairing::savedCourier(host.pairing()), me, host.displayName(), now());
        exchange_.start(std::move(courier), view_, identity.privateKey());
        // Applies the restored grants at once instead of waiting for a change or a round.
        applyGrants();
    }

    // The addresses a linked computer may use to reach this one: remote access's endpoints by
    // kind, then this computer's local IPv4 addresses with the phones' port; at most 12.
    std::vector<std::string> linkAddresses() {
        std::vector<std::string> list;
        // Duplicates and everything past the twelfth address are dropped, so the order of adding
        // decides what stays. With 10 distinct remote endpoints and 5 local addresses, only the
        // first 2 local ones get in.
        const auto add = [&](const std::string& text) {
            if (list.size() < 12 && std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
        };
        if (auto& remote = networkParts(services_).remote) {
            auto endpoints = remote->endpoints();
            // The stable sort keeps endpoints of equal rank in the order remote access gave them.
            std::stable_sort(endpoints.begin(), endpoints.end(), [](const auto& a, const auto& b) { return a.rank() < b.rank(); });
            for (const auto& endpoint : endpoints) add(pairing::PairingInvite::joinAddress(endpoint.host, endpoint.port));
        }
        for (const auto& address : reach::NetworkInfo::interfaceAddresses()) {
            if (address.isIPv6 || !reach::NetworkInfo::isLocal(address.address)) continue;
            // A loopback address would lead the other computer back to itself. Addresses of the
            // private network are left out here as well.
            if (reach::NetworkInfo::isQuillmereNetwork(address.address) || address.address.rfind("127.", 0) == 0) continue;
            add(pairing::PairingInvite::joinAddress(address.address, 47020));
        }
        return list;
    }

    void requestRound() { exchange_.requestRound(); }

    // The courier's grants applied to the devices they admit, and what follows from them.
    void applyGrants() {
        if (!services_.attached() || !exchange_.courier) return;
        auto& host = server();
        if (!host.trustReady()) return;
        const auto& courier = *exchange_.courier;
        // All changes are made on a copy and handed to the server in one step, so the live pairing
        // is never seen half changed.
        auto copy = host.pairing();
        // Must be read before setSavedCourier overwrites it in the copy. Read afterwards, it would
        // equal the new state and a changed courier would go unnoticed.
        const auto before = pairing::savedCourier(copy);
        const auto saved = courier.saved();
        pairing::setSavedCourier(copy, saved);
        const auto changes = pairing::applyGrants(copy, courier.deviceAccess(), courier.suspended(), now());
        // The last argument tells the server that the courier's own state changed, which can
        // happen without any device being added or removed. Notifications go out only when the
        // server adopted the changes.
        if (host.adoptGrantChanges(std::move(copy), changes, before != std::optional(saved))) {
            for (const auto& peer : changes.added) notifyAdded(peer);
        }
        // Runs after the adoption, because it looks up devices in the server's pairing and has to
        // find those just admitted. It also runs when nothing was adopted.
        applyGuestAccess(courier.deviceAccess());
        networkParts(services_).network->setGrantComputers(courier.ownerComputers());
        writeGrantStatus();
    }

    void notifyAdded(const channel::TrustedPeer& peer) {
        const auto named = server().addedByName(peer);
        const std::string by = named ? wording::givenName(*named) : std::string("another computer");
        // Made on the first notification and kept for later ones, so a computer that never gains a
        // device this way never creates it.
        if (!notifications_) notifications_ = std::make_unique<platform_notifications::DesktopNotifications>("Quillmere Host");
        if (!notifications_->available()) return;
        notifications_->post("New device added",
                             wording::linuxWordsUnmarked("\u201c" + wording::givenName(peer.name) + "\u201d can reach this Mac through an invite made on " + by +
                                                 ". Remove it in Quillmere Host if you didn't expect this."));
    }

    // Devices that came through another computer's grant and may use the private network.
    void applyGuestAccess(const std::vector<grants::Access>& access) {
        // Works in two passes: first the devices in the access list become members of the private
        // network, then the courier's guests are turned into reach limits and helpers.
        auto& network = *networkParts(services_).network;
        const auto& pairing = server().pairing();
        const auto daemonKey = network.ownKey();
        for (const auto& entry : access) {
            // Membership takes both the permission and a network key; a grant with only one of
            // them is passed over.
            if (!entry.permissions.privateNetwork() || !entry.subject.networkKey) continue;
            auto peer = std::find_if(pairing.peers.begin(), pairing.peers.end(),
                                     [&](const auto& p) { return p.publicKey == entry.subject.deviceKey; });
            // A device paired directly with this computer has no grantedBy and is skipped, even
            // when a grant names it too.
            if (peer == pairing.peers.end() || !peer->grantedBy) continue;
            const std::string fingerprint = peer->id();
            // Deadline, member and port entries are all filed under the same fingerprint, so they
            // concern one device.
            network.setDeadline(peer->accessExpires, fingerprint);
            mesh::MeshPeer member;
            member.name = peer->name;
            member.publicKey = *entry.subject.networkKey;
            network.updateMembers({member}, daemonKey, fingerprint, true);
            network.setMembershipEntries(entry.ports, fingerprint);
        }
        // Guests are asked for by this computer's own network key. Without it the method stops
        // here, and the reach and helpers set earlier stay as they are.
        if (!daemonKey || !exchange_.courier) return;
        std::map<std::string, std::vector<Key>> reach;
        std::vector<mesh::ServiceConfig::Helper> helpers;
        // A guest marked helperOnly becomes a helper entry, with its reach and expiry carried
        // along. Any other guest is entered by fingerprint, and only when its reach is given: of a
        // helper, a guest with a reach and a guest without one, the last appears in neither
        // collection.
        for (const auto& guest : exchange_.courier->guests(*daemonKey)) {
            if (guest.helperOnly) {
                mesh::ServiceConfig::Helper helper;
                helper.name = "Guest: " + guest.name;
                helper.publicKey = guest.networkKey;
                helper.reach = guest.reach;
                helper.expires = guest.expires;
                helpers.push_back(std::move(helper));
            } else if (guest.reach) {
                reach[channel::DeviceIdentity::fingerprint(guest.deviceKey)] = *guest.reach;
            }
        }
        // Both collections are built afresh from the current guests and passed on even when empty,
        // so a guest that has gone is no longer among them.
        network.setMembershipKeys(reach);
        network.setHelpers(helpers);
    }

    void resignAfterNetworkSwitch() {
        if (!exchange_.courier || !exchange_.courier->switchedNetwork()) return;
        exchange_.courier->acknowledgeSwitch();
        exchange_.reportChanges();
        services_.log("grants: moved to the network the other computers are on; signing this computer's invites again");
        // The keys are gathered first because signGrants saves a changed pairing, which could pull
        // the list of peers from under this loop.
        std::vector<Key> keys;
        for (const auto& peer : server().pairing().peers) {
            // Only devices paired here and invited to reach other computers have grants that this
            // computer signs.
            if (!peer.grantedBy && peer.reach) keys.push_back(peer.publicKey);
        }
        // With renew set and no network given, signGrants withdraws the old grants and falls back
        // on the network key issued before, so the network grant is signed anew as well.
        for (const auto& key : keys) signGrants(key, std::nullopt, true);
    }

    void writeGrantStatus() {
        if (!exchange_.courier || !services_.attached()) return;
        writer_.write(grantStatusReport(*exchange_.courier, server().pairing(), server().displayName()));
    }

    // Each connected device is told which of the person's other computers it can reach, when
    // that list changed since the last one sent on its channel.
    void sendGrantedMacs() {
        if (!services_.attached()) return;
        auto& host = server();
        const auto admitted = host.admittedChannels();
        // Entries are keyed by channel address. Were those of closed channels kept, a new channel
        // at a reused address could count as already told and miss its list.
        std::erase_if(sent_, [&](const auto& entry) {
            return std::none_of(admitted.begin(), admitted.end(), [&](const auto& c) { return c.get() == entry.first; });
        });
        if (!exchange_.courier) return;
        for (const auto& channel : host.activeChannels()) {
            const auto& peers = host.pairing().peers;
            auto peer = std::find_if(peers.begin(), peers.end(),
                                     [&](const auto& p) { return crypto::same_bytes(p.publicKey, channel->peerPublicKey()); });
            // Skips channels whose key isn't among the paired devices and devices that weren't
            // invited to reach other computers.
            if (peer == peers.end() || !peer->reach) continue;
            auto macs = exchange_.courier->grantedMacs(peer->publicKey, *peer->reach);
            if (macs.empty()) continue;
            // The same list isn't sent twice on one channel, though this runs after every round. A
            // device that connects again has a new channel and is told again.
            if (auto known = sent_.find(channel.get()); known != sent_.end() && known->second == macs) continue;
            sent_[channel.get()] = macs;
            const std::string name = peer->name;
            // Taken now because the list is moved into the message on the next line.
            const std::size_t count = macs.size();
            channel->send(wire::msg::GrantedMacs{std::move(macs)});
            services_.log("grants: told " + name + " about " + std::to_string(count) + " other computer(s) it can reach");
        }
    }

    // Without renew, grants are added to those already issued; with renew, the old ones are
    // cancelled and replaced. A network given without renew signs only the network grant, since
    // the device grant was a matter for an earlier call. Returns quietly when the device is
    // unknown or came through another computer's grant.
    void signGrants(const Key& key, const std::optional<Key>& givenNetwork, bool renew) {
        if (!services_.attached()) return;
        auto& host = server();
        if (!host.trustReady() || !host.identity()) return;
        const auto& peers = host.pairing().peers;
        auto found = std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.publicKey == key; });
        if (found == peers.end() || found->grantedBy) return;
        // A copy, because store replaces the pairing that the found entry lives in, and the device
        // is still read after that.
        const channel::TrustedPeer peer = *found;
        const auto& signer = host.identity()->privateKey();
        const coding::ByteView seed = signer.view();
        auto& courier = exchange_.courier;

        // Starts from the pairing as it is now and looks the device up again, giving false if it
        // is gone or the save fails. The grant ids and the courier's state go into the same save,
        // so the two can't drift apart on disk.
        const auto store = [&](std::optional<std::vector<std::string>> ids, std::optional<Key> network) {
            auto copy = host.pairing();
            auto it = std::find_if(copy.peers.begin(), copy.peers.end(), [&](const auto& p) { return p.publicKey == key; });
            if (it == copy.peers.end()) return false;
            it->issuedGrants = std::move(ids);
            it->issuedNetworkKey = std::move(network);
            pairing::setSavedCourier(copy, courier ? std::optional(courier->saved()) : std::nullopt);
            return host.savePairing(std::move(copy));
        };

        // The device may no longer reach other computers. Only a renewing call that finds earlier
        // grants has work here: it cancels them, clears the stored ids and network key, and asks
        // for a round once that is saved.
        if (!peer.reach) {
            if (!renew || !peer.issuedGrants || peer.issuedGrants->empty()) return;
            if (courier) {
                (void)courier->cancelGrants(*peer.issuedGrants, seed, now());
                exchange_.reportChanges();
            }
            if (store(std::nullopt, std::nullopt)) requestRound();
            return;
        }

        const auto flags = host.permissionFlags(peer.id());
        const std::optional<Key> network = givenNetwork ? givenNetwork : peer.issuedNetworkKey;
        // For a device with one issued grant "a", a plain call starts from "a" and appends, while
        // a renewing call starts empty. The renewing call also forgets the issued network key, so
        // the same key counts as new below and gets a fresh grant.
        std::vector<std::string> ids = renew ? std::vector<std::string>{} : peer.issuedGrants.value_or(std::vector<std::string>{});
        std::optional<Key> issuedNetwork = renew ? std::nullopt : peer.issuedNetworkKey;
        if (courier) {
            grants::Targets targets = peer.reach->kind == channel::InviteReach::Kind::all
                                          ? grants::Targets::all()
                                          : grants::Targets::only(peer.reach->devices);
            // The first error is kept and makes the later signing steps be skipped.
            std::optional<std::string> failure;
            if (renew && peer.issuedGrants && !peer.issuedGrants->empty()) {
                auto cancelled = courier->cancelGrants(*peer.issuedGrants, seed, now());
                if (!cancelled) failure = cancelled.error().message;
            }
            // The private network right is missing from this list on purpose of its own grant
            // below: a device with that right alone gets no device grant.
            const bool anyDeviceRight = flags.screen() || flags.audio() || flags.control() || flags.clipboard() ||
                                        flags.files() || flags.console();
            if (!failure && (!givenNetwork || renew) && anyDeviceRight) {
                grants::Invitation invitation;
                invitation.subject = grants::Subject{peer.name, key, std::nullopt};
                invitation.targets = targets;
                invitation.permissions = flags;
                // The network right travels only in the second grant, which also carries the
                // network key.
                invitation.permissions.setPrivateNetwork(false);
                // Unless canInvite is set and true, the device becomes a plain member.
                invitation.role = peer.canInvite.value_or(false) ? grants::Role::owner : grants::Role::member;
                invitation.expires = peer.accessExpires;
                auto issued = courier->invite(invitation, seed, now());
                if (issued) ids.push_back(issued->id);
                else failure = issued.error().message;
            }
            // A key that equals the one already issued signs nothing, so giving the same key twice
            // without renew yields one network grant. With no key issued yet, any given key counts
            // as different.
            if (!failure && flags.privateNetwork() && network && network != issuedNetwork) {
                grants::Invitation invitation;
                invitation.subject = grants::Subject{peer.name, key, *network};
                invitation.targets = targets;
                invitation.permissions = wire::DevicePermissions::networkOnly();
                invitation.expires = peer.accessExpires;
                auto issued = courier->invite(invitation, seed, now());
                if (issued) {
                    ids.push_back(issued->id);
                    // Set only on success, so a failed signing isn't recorded as issued.
                    issuedNetwork = network;
                } else {
                    failure = issued.error().message;
                }
            }
            // Reported on failure too, because a cancellation or the first grant may already have
            // changed the courier before the error.
            exchange_.reportChanges();
            if (failure) {
                services_.log("grants: couldn't sign a grant for " + peer.name + ": " + *failure);
                return;
            }
        }
        // An empty list is stored as no value, so a device that had no grants and still gets none
        // compares as unchanged.
        const std::optional<std::vector<std::string>> stored = ids.empty() ? std::nullopt : std::optional(ids);
        // Nothing new was signed: no save, no log line and no round.
        if (stored == peer.issuedGrants && issuedNetwork == peer.issuedNetworkKey) return;
        if (!store(stored, issuedNetwork)) return;
        services_.log("grants: signed " + std::to_string(ids.size()) + " grant(s) for " + peer.name);
        requestRound();
        writeGrantStatus();
    }

    // A device that holds another computer's grant for this one presents it on a channel let in
    // only to redeem an invite; it always ends with one message and the close.
    void acceptPresentedGrant(const Channel& channel, std::string token) {
        auto& host = server();
        if (!host.mayTakePresentedGrant(*channel)) return channel->sendThenClose(wire::msg::Goodbye{});
        const Key key = channel->peerPublicKey();
        // The closure holds the channel itself, not a weak reference, so the channel object is
        // still there when the answer comes after the catch-up. If the services were detached in
        // the meantime, nothing is sent.
        const auto finish = [this, channel, key](bool accepted) {
            if (!services_.attached()) return;
            const std::string name = server::HostServer::shownName(channel->peerName());
            services_.log("grants: " + name + " (" + channel->peerFingerprint() + ") presented a grant: " +
                          (accepted ? "accepted" : "refused"));
            channel->finishInviteAdmission();
            if (accepted) channel->sendThenClose(wire::msg::InviteAccepted{std::string(grants::GrantedMac::presentedID)});
            else channel->sendThenClose(wire::msg::Goodbye{});
        };
        if (!exchange_.courier) return finish(false);
        const bool taken = exchange_.courier->present(token, key, now());
        exchange_.reportChanges();
        if (!taken) return finish(false);
        // A device the server already trusts by now is answered at once; the round that follows is
        // for the other computers.
        if (host.isTrusted(key)) {
            finish(true);
            return requestRound();
        }
        // Taking the grant isn't enough for acceptance. The exchange gets 2000 milliseconds to
        // catch up, and then the server's trust in the key decides the answer.
        exchange_.catchUp(std::chrono::milliseconds(2000), [this, finish, key] {
            finish(services_.attached() && server().isTrusted(key));
            requestRound();
        });
    }

    // The grants that concern a device taken out: declined when another computer's grant
    // admitted it, withdrawn when this computer invited it to reach others.
    void cancelGrants(const channel::TrustedPeer& peer) {
        // Needs a running courier to change and an identity to sign cancellations with; without
        // either, the removal leaves the grants alone.
        if (!services_.attached() || !server().identity() || !exchange_.courier) return;
        auto& courier = *exchange_.courier;
        // The two cases exclude each other: a device admitted by another computer's grant is
        // handled here, and its grants are declined, not cancelled. One without an access entry
        // has nothing to decline.
        if (peer.grantedBy) {
            const auto access = courier.access();
            auto entry = std::find_if(access.begin(), access.end(),
                                      [&](const auto& a) { return a.subject.deviceKey == peer.publicKey; });
            if (entry != access.end()) courier.decline(entry->grants);
            exchange_.reportChanges();
            return;
        }
        // A device that was never invited to reach other computers has no grants to cancel.
        if (!peer.reach) return;
        auto cancelled = courier.cancelDevice(peer.publicKey, server().identity()->privateKey().view(), now());
        exchange_.reportChanges();
        // There are three outcomes: an error is logged, a result of true is logged and sent out in
        // a round, and false, nothing cancelled, passes silently.
        if (!cancelled) {
            services_.log("grants: couldn't cancel the grants for " + peer.name + ": " + cancelled.error().message);
        } else if (*cancelled) {
            services_.log("grants: cancelled what " + peer.name + " was invited to");
            requestRound();
        }
    }

    HostServices& services_;
    GrantExchange exchange_;
    // Shared with the exchange, which gets it in start.
    std::shared_ptr<GrantNetworkView> view_;
    GrantStatusWriter writer_;
    // The last list sent on each channel. The pointers are only compared, and sendGrantedMacs
    // drops entries whose channel is no longer admitted.
    std::map<const channel::SecureChannel*, std::vector<grants::GrantedMac>> sent_;
    std::unique_ptr<platform_notifications::DesktopNotifications> notifications_;
    // Set once by start and not cleared again.
    bool started_ = false;
};

}  // namespace

void installGrants(HostServices& services) {
    // The hooks capture the service's bare address, so the services take ownership before install
    // hands that address out.
    auto& service = services.keep(std::make_shared<GrantsService>(services));
    service.install(services.hookSet());
}

}  // namespace qm::host::services
