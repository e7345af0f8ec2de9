// Setting up quillmered's control folder and socket as root. The folder sits in a folder the
// service group may write, so every step after the first look works on descriptors, never on the
// path again: a member swapping the folder for a link midway gets a refusal, not root's help.
// Main thread, before the service loop starts.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillmered::service {

// Points in the set-up where a test may change the folder under it.
enum class ControlSetupStep { folder_made, socket_bound };
using ControlSetupHook = std::function<void(ControlSetupStep)>;

// The control folder (root and the service group, mode 0750) and its socket "control.sock"
// (mode 0660); nothing on success, else the error text. A link or file at the folder's name is
// removed and a folder another user owns is moved aside first. The socket is served on the
// "control" thread from then on.
std::optional<std::string> open_control_socket(const std::string& folder, const ControlSetupHook& hook = {});

}  // namespace quillmered::service
