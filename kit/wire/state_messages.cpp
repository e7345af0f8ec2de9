#include "kit/wire/state_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

std::string Clipboard::logDescription() const { return "clipboard(<hidden>)"; }
std::string Unlock::logDescription() const { return "unlock(password: <hidden>)"; }

std::string RestartMac::logDescription() const {
    return password ? "restartMac(password: <hidden>)" : "restartMac(password: none)";
}

std::string AnswerPrompt::logDescription() const {
    return "answerPrompt(id: " + id + ", button: " + button + ", fields: " + std::to_string(fields.size()) + " hidden)";
}

// A phone's private-network log is private: only its size is logged.
std::string VpnLog::logDescription() const { return "vpnLog(" + std::to_string(log.size()) + " bytes)"; }

}  // namespace qm::wire::msg

QM_WIRE_INSTANTIATE(qm::wire::msg::Clipboard);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileStart);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileOffer);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileOffset);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileEnd);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileResult);
QM_WIRE_INSTANTIATE(qm::wire::msg::FileCancel);
QM_WIRE_INSTANTIATE(qm::wire::msg::MacLocked);
QM_WIRE_INSTANTIATE(qm::wire::msg::Unlock);
QM_WIRE_INSTANTIATE(qm::wire::msg::UnlockResult);
QM_WIRE_INSTANTIATE(qm::wire::msg::RestartMac);
QM_WIRE_INSTANTIATE(qm::wire::msg::RestartResult);
QM_WIRE_INSTANTIATE(qm::wire::msg::Prompts);
QM_WIRE_INSTANTIATE(qm::wire::msg::AnswerPrompt);
QM_WIRE_INSTANTIATE(qm::wire::msg::FrontApp);
QM_WIRE_INSTANTIATE(qm::wire::msg::TextFocus);
QM_WIRE_INSTANTIATE(qm::wire::msg::VpnLog);
