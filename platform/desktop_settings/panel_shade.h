// How dark the panel is where the desktop shows tray icons, as far as the desktop's name tells
// (XDG_CURRENT_DESKTOP): GNOME Shell's top bar is dark whatever the applications' colours are
// (but in GNOME Classic, whose top bar is light); elsewhere the panel follows the desktop's
// theme, which the applications' palette follows too.
#pragma once

#include <string_view>

namespace qm::platform_desktop_settings {

enum class PanelShade { followsTheme, dark };

// `currentDesktop`: the desktops' names as XDG_CURRENT_DESKTOP lists them ("ubuntu:GNOME").
PanelShade trayPanelShade(std::string_view currentDesktop);
PanelShade trayPanelShadeFromEnvironment();

}  // namespace qm::platform_desktop_settings
