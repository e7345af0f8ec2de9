// The windows of file sending: the hand-in's questions (confirm what is sent, choose a phone,
// no phone connected) and the alert of a transfer that failed. Each stays above other windows
// and answers through its callback once closed; none blocks the event loop. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace qm::transfers {
struct HandInDialog;
}

namespace qm::host::app {

void presentHandInDialog(const transfers::HandInDialog& dialog, std::function<void(std::optional<std::size_t>)> answer);
void presentAlert(const std::string& title, const std::string& message);

}  // namespace qm::host::app
