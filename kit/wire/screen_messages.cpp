/*
 * Supplies the log texts of the two messages that carry a token and instantiates the wire code of
 * the screen messages.
 */
#include "kit/wire/screen_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

// A fixed text, so that the token does not reach a log.
std::string DesktopOffer::logDescription() const { return "desktopOffer(<hidden>)"; }
std::string DesktopRedeem::logDescription() const { return "desktopRedeem(<hidden>)"; }

}  // namespace qm::wire::msg

// The list matches the header's message types one for one, in the same order.
QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopRequest);
QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopState);
QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopOffer);
QM_WIRE_INSTANTIATE(qm::wire::msg::DesktopRedeem);
QM_WIRE_INSTANTIATE(qm::wire::msg::SelectDisplay);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetQuality);
QM_WIRE_INSTANTIATE(qm::wire::msg::Sources);
QM_WIRE_INSTANTIATE(qm::wire::msg::SelectSource);
QM_WIRE_INSTANTIATE(qm::wire::msg::CaptureStatusMessage);
QM_WIRE_INSTANTIATE(qm::wire::msg::SetAudio);
QM_WIRE_INSTANTIATE(qm::wire::msg::AudioFormat);
QM_WIRE_INSTANTIATE(qm::wire::msg::CoverScreen);
QM_WIRE_INSTANTIATE(qm::wire::msg::CreateVirtualDisplay);
