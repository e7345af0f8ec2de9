#include "platform/desktop_settings/panel_shade.h"

#include <cstdlib>

namespace qm::platform_desktop_settings {

PanelShade trayPanelShade(std::string_view currentDesktop) {
    bool gnome = false;
    while (!currentDesktop.empty()) {
        const auto end = currentDesktop.find(':');
        const auto name = currentDesktop.substr(0, end);
        if (name == "GNOME-Classic") return PanelShade::followsTheme;
        if (name == "GNOME") gnome = true;
        currentDesktop = end == std::string_view::npos ? std::string_view() : currentDesktop.substr(end + 1);
    }
    return gnome ? PanelShade::dark : PanelShade::followsTheme;
}

PanelShade trayPanelShadeFromEnvironment() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return trayPanelShade(desktop ? desktop : "");
}

}  // namespace qm::platform_desktop_settings
