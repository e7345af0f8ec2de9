#include "kit/wire/session_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

std::string RedeemInvite::logDescription() const { return "redeemInvite(<hidden>)"; }

}  // namespace qm::wire::msg

QM_WIRE_INSTANTIATE(qm::wire::msg::Hello);
QM_WIRE_INSTANTIATE(qm::wire::msg::Welcome);
QM_WIRE_INSTANTIATE(qm::wire::msg::PhoneFeatures);
QM_WIRE_INSTANTIATE(qm::wire::msg::DevicePermissionsMessage);
QM_WIRE_INSTANTIATE(qm::wire::msg::DeviceAccessExpires);
QM_WIRE_INSTANTIATE(qm::wire::msg::DeviceAccessExpired);
QM_WIRE_INSTANTIATE(qm::wire::msg::RedeemInvite);
QM_WIRE_INSTANTIATE(qm::wire::msg::InviteAccepted);
QM_WIRE_INSTANTIATE(qm::wire::msg::InviteMeshReady);
QM_WIRE_INSTANTIATE(qm::wire::msg::Reachability);
