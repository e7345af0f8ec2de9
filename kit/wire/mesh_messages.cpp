/*
 * Builds the log texts of the kinds whose content is withheld from logs, and instantiates the kind
 * operations for this group. logText picks a logDescription defined here over the general text;
 * generalText itself does not consult it and still describes the fields. The instantiations need
 * the template bodies from kind_ops_impl.h, and they stand outside the namespace because the macro
 * spells out qualified names.
 */
#include "kit/wire/mesh_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

// Grant tokens admit whoever holds them, so each Mac's tokens are logged as a count.
std::string GrantedMacs::logDescription() const {
    // Written field by field so that the grants can be replaced by their count. A field added to
    // GrantedMac stays out of this text until it is appended here.
    std::string out = "grantedMacs([";
    for (std::size_t i = 0; i < macs.size(); ++i) {
        const auto& mac = macs[i];
        if (i) out += ", ";
        out += "GrantedMac(name: ";
        coding::describeValue(out, mac.name);
        out += ", hostKey: ";
        coding::describeValue(out, mac.hostKey);
        out += ", addresses: ";
        coding::describeValue(out, mac.addresses);
        out += ", meshCandidates: ";
        coding::describeValue(out, mac.meshCandidates);
        out += ", ready: ";
        coding::describeValue(out, mac.ready);
        out += ", grants: ";
        // An absent list gives "nil", an empty one "0 hidden" and three tokens "3 hidden".
        out += mac.grants ? std::to_string(mac.grants->size()) + " hidden" : "nil";
        out += ")";
    }
    out += "])";
    return out;
}

// Fixed texts that do not even reveal the secret's length.
std::string PresentGrant::logDescription() const { return "presentGrant(<hidden>)"; }
std::string PresenceKey::logDescription() const { return "presenceKey(<hidden>)"; }
std::string AccountJoin::logDescription() const { return "accountJoin(<hidden>)"; }
std::string DesktopRelayKey::logDescription() const { return "desktopRelayKey(<hidden>)"; }
std::string DeviceListKey::logDescription() const { return "deviceListKey(<hidden>)"; }

std::string DeviceList::logDescription() const {
    // Three members and two cards give "deviceList(3 entries, 2 cards)".
    return "deviceList(" + std::to_string(offer.members.size()) + " entries, " + std::to_string(offer.cards.size()) +
           " cards)";
}

}  // namespace qm::wire::msg

// Each kind declared in mesh_messages.h has its line here; without one, units that see only
// kind_ops.h fail to link when they use its operations.
QM_WIRE_INSTANTIATE(qm::wire::msg::PrivateNetworkRevoked);
QM_WIRE_INSTANTIATE(qm::wire::msg::MeshIdentity);
QM_WIRE_INSTANTIATE(qm::wire::msg::AccountJoin);
QM_WIRE_INSTANTIATE(qm::wire::msg::MeshJoin);
QM_WIRE_INSTANTIATE(qm::wire::msg::MeshPeers);
QM_WIRE_INSTANTIATE(qm::wire::msg::GrantedMacs);
QM_WIRE_INSTANTIATE(qm::wire::msg::PresentGrant);
QM_WIRE_INSTANTIATE(qm::wire::msg::NotPaired);
QM_WIRE_INSTANTIATE(qm::wire::msg::HostFeatures);
QM_WIRE_INSTANTIATE(qm::wire::msg::PresenceKey);
QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopRelayKey);
QM_WIRE_INSTANTIATE(qm::wire::msg::SessionMeshCandidates);
QM_WIRE_INSTANTIATE(qm::wire::msg::UseVideoDatagrams);
QM_WIRE_INSTANTIATE(qm::wire::msg::RelayOffer);
QM_WIRE_INSTANTIATE(qm::wire::msg::RelayIntroductionsMessage);
QM_WIRE_INSTANTIATE(qm::wire::msg::DeviceList);
QM_WIRE_INSTANTIATE(qm::wire::msg::DeviceListKey);
QM_WIRE_INSTANTIATE(qm::wire::msg::AwayFromHome);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetAwayFromHome);
QM_WIRE_INSTANTIATE(qm::wire::msg::HostedRelay);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetHostedRelay);
