// The "Join My Account" window of the Devices tab: this computer's join code as text and as a
// QR code (both kept out of screen captures), for the person's other computers, and a field
// that takes another computer's code to join its account. It only draws and forwards: the code
// and the joining are NetworkParts' (presence_seams.h). Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace qm::host::app {

// Opens the window over `parent` (it deletes itself when closed).
void showAccountCodeWindow(QWidget* parent, const std::function<std::optional<std::string>()>& code,
                           std::function<std::string(const std::string&)> join);

}  // namespace qm::host::app
