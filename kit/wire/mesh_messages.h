// Private network, grant and device-list messages: network entries and peers, access grants,
// the signed device roster and its key, the secrets for finding the Mac away from home, and the
// away-from-home and hosted-relay settings. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/wire/granted_mac.h"
#include "kit/wire/mesh_types.h"
#include "kit/wire/pairing_records.h"
#include "kit/wire/roster_offer.h"
#include "kit/wire/kind_macros.h"

namespace qm::wire::msg {

QM_WIRE_EMPTY_KIND(PrivateNetworkRevoked, "privateNetworkRevoked");
QM_WIRE_SINGLE_KIND(MeshIdentity, "meshIdentity", mesh::MeshPeer, peer);
QM_WIRE_SINGLE_KIND(MeshJoin, "meshJoin", mesh::MeshPeer, peer);
// Between two of the person's computers only, on the link channel before `meshIdentity`: the
// inviting computer's "join my account" code, so that the joining one shares its account (the
// board and the network key). A secret: never logged.
QM_WIRE_SINGLE_KIND_SECRET(AccountJoin, "accountJoin", std::string, code);
QM_WIRE_SINGLE_KIND(MeshPeers, "meshPeers", std::vector<mesh::MeshPeer>, peers);
// Grant tokens are bearer secrets: the log counts them.
QM_WIRE_SINGLE_KIND_LOGGED(GrantedMacs, "grantedMacs", std::vector<grants::GrantedMac>, macs);
// A bearer grant token ("qmg1." and at most 8,192 bytes): never logged.
QM_WIRE_SINGLE_KIND_SECRET(PresentGrant, "presentGrant", std::string, token);

struct NotPaired {
    bool held = false;  // true: known, held until removals are checked; the channel then closes
    QM_WIRE_KIND_HEAD(NotPaired, "notPaired")
    static constexpr auto codingFields() {
        using Self = NotPaired;
        return coding::fieldList(QM_FIELD("held", held));
    }
};

QM_WIRE_SINGLE_KIND(HostFeatures, "hostFeatures", std::vector<std::string>, features);
QM_WIRE_SINGLE_KIND_SECRET(PresenceKey, "presenceKey", std::vector<std::uint8_t>, key);
QM_WIRE_SINGLE_KIND_SECRET(DesktopRelayKey, "desktopRelayKey", std::vector<std::uint8_t>, key);
QM_WIRE_SINGLE_KIND(SessionMeshCandidates, "sessionMeshCandidates", std::vector<std::string>, candidates);
QM_WIRE_SINGLE_KIND(UseVideoDatagrams, "useVideoDatagrams", bool, on);

struct RelayOffer {
    std::vector<std::string> endpoints;
    QM_WIRE_KIND_HEAD(RelayOffer, "relayOffer")
    static constexpr auto codingFields() {
        using Self = RelayOffer;
        return coding::fieldList(QM_FIELD("endpoints", endpoints));
    }
};

QM_WIRE_SINGLE_KIND(RelayIntroductionsMessage, "relayIntroductions", mesh::RelayIntroductions, introductions);
QM_WIRE_SINGLE_KIND_LOGGED(DeviceList, "deviceList", pairing::RosterOffer, offer);
// The roster's raw 32-byte Ed25519 private signing key.
QM_WIRE_SINGLE_KIND_SECRET(DeviceListKey, "deviceListKey", std::vector<std::uint8_t>, key);
QM_WIRE_SINGLE_KIND(AwayFromHome, "awayFromHome", bool, on);
QM_WIRE_SINGLE_KIND(SetAwayFromHome, "setAwayFromHome", bool, on);

struct HostedRelay {
    bool on = false;
    bool needed = false;
    std::optional<mesh::ServiceAnswer> answer;
    std::optional<bool> dated;
    QM_WIRE_KIND_HEAD(HostedRelay, "hostedRelay")
    static constexpr auto codingFields() {
        using Self = HostedRelay;
        return coding::fieldList(QM_FIELD("on", on), QM_FIELD("needed", needed), QM_FIELD("answer", answer),
                                 QM_FIELD("dated", dated));
    }
};

// `at`: whole seconds since 1970; absent, 0 or 1 is an answer without a date.
struct SetHostedRelay {
    bool allowed = false;
    std::optional<std::uint64_t> at;
    QM_WIRE_KIND_HEAD(SetHostedRelay, "setHostedRelay")
    static constexpr auto codingFields() {
        using Self = SetHostedRelay;
        return coding::fieldList(QM_FIELD("_0", allowed), QM_FIELD("at", at));
    }
    bool isDated() const { return at && *at >= 2; }
};

}  // namespace qm::wire::msg
