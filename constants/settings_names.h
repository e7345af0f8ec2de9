// The names Quillmere Host's settings window gives the places where the private network's
// configuration is changed: the window shows them, and quillmered's command line sends people
// there for a configuration the host keeps, so both read them from here. Constant data.
#pragma once

#include <string_view>

namespace qm::constants::settings {

// Tabs.
inline constexpr std::string_view general_tab = "General";
inline constexpr std::string_view devices_tab = "Devices";
inline constexpr std::string_view remote_access_tab = "Remote Access";
inline constexpr std::string_view advanced_tab = "Advanced";

// Advanced: the private network's section and its role row.
inline constexpr std::string_view private_network_section = "Private network";
inline constexpr std::string_view lighthouse_role_row = "Lighthouse role";

// Remote Access: whether this computer uses Quillmere's relay.
inline constexpr std::string_view relay_service_toggle = "Use Quillmere\u2019s relay as a last resort";

}  // namespace qm::constants::settings
