// How dark the panel is where the desktop shows tray icons, from what tells it, best first: the
// panel's own pixels beside the icon (on X11, where the host may read the screen: what the panel
// really is, whatever theme drew it), the background of sway's bar as sway's configuration has
// it (swaybar's default is black), and the desktop's name (GNOME Shell's top bar is dark, but not
// GNOME Classic's). Elsewhere nothing tells, and the caller's last guess is the application's
// palette. Plain values; any thread (the sway question blocks for a moment).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qm::platform_desktop_settings {

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class PanelShade { unknown, light, dark };

// Dark where its luma (Rec. 601) is below the middle grey.
PanelShade shadeOf(Rgb colour);

// The panel's colour from pixels read beside and at the corners of the icon: the median by luma,
// so that a neighbouring icon or the icon's own edge among them does not decide; none for none.
std::optional<Rgb> panelColourFrom(std::vector<Rgb> samples);

// "#rrggbb" or "#rrggbbaa", as sway writes colours; none otherwise.
std::optional<Rgb> colourFromText(std::string_view text);
// The bar's background in sway's answer to get_bar_config for one bar (JSON: "colors":
// {"background": "#rrggbbaa", …}); none when the answer is not that.
std::optional<Rgb> swayBarBackground(std::string_view barConfig);
// Asks the sway at $SWAYSOCK for its bars and the first one's background; none without sway, a
// bar or an answer within half a second.
std::optional<Rgb> runningSwayBarBackground();

struct PanelFacts {
    std::string_view currentDesktop;  // XDG_CURRENT_DESKTOP ("ubuntu:GNOME")
    std::optional<Rgb> besideIcon;     // the panel's pixels
    std::optional<Rgb> swayBar;        // sway's bar background
};
PanelShade trayPanelShade(const PanelFacts& facts);

}  // namespace qm::platform_desktop_settings
