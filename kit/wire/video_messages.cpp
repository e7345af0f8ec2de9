#include "kit/wire/video_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

std::string Thumbnails::logDescription() const { return "thumbnails(" + std::to_string(thumbnails.size()) + ")"; }

}  // namespace qm::wire::msg

QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopReleaseInput);
QM_WIRE_INSTANTIATE(qm::wire::msg::ListSources);
QM_WIRE_INSTANTIATE(qm::wire::msg::PairingConfirmed);
QM_WIRE_INSTANTIATE(qm::wire::msg::RequestKeyframe);
QM_WIRE_INSTANTIATE(qm::wire::msg::TrackpadGesturesMessage);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetVideoPaused);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetCursorVisible);
QM_WIRE_INSTANTIATE(qm::wire::msg::WatchThumbnails);
QM_WIRE_INSTANTIATE(qm::wire::msg::Thumbnails);
QM_WIRE_INSTANTIATE(qm::wire::msg::Ping);
QM_WIRE_INSTANTIATE(qm::wire::msg::Pong);
QM_WIRE_INSTANTIATE(qm::wire::msg::HealthStatus);
QM_WIRE_INSTANTIATE(qm::wire::msg::SessionEndedByOwner);
QM_WIRE_INSTANTIATE(qm::wire::msg::Goodbye);
