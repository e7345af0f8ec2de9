#include "platform/desktop_settings/panel_shade.h"

#include "platform/sway_ipc/sway_ipc.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm::platform_desktop_settings {

namespace {

int luma(Rgb c) { return (299 * c.r + 587 * c.g + 114 * c.b) / 1000; }

bool listsDesktop(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto end = list.find(':');
        if (list.substr(0, end) == name) return true;
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return false;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PanelShade shadeOf(Rgb colour) { return luma(colour) < 128 ? PanelShade::dark : PanelShade::light; }

std::optional<Rgb> panelColourFrom(std::vector<Rgb> samples) {
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end(), [](Rgb a, Rgb b) { return luma(a) < luma(b); });
    return samples[samples.size() / 2];
}

std::optional<Rgb> colourFromText(std::string_view text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
    std::array<int, 4> parts{};
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        parts[i / 2] = high * 16 + low;
    }
    return Rgb{static_cast<unsigned char>(parts[0]), static_cast<unsigned char>(parts[1]),
               static_cast<unsigned char>(parts[2])};
}

std::optional<Rgb> swayBarBackground(std::string_view barConfig) {
    const auto json = nlohmann::json::parse(barConfig, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto colours = json.find("colors");
    if (colours == json.end() || !colours->is_object()) return std::nullopt;
    const auto background = colours->find("background");
    if (background == colours->end() || !background->is_string()) return std::nullopt;
    return colourFromText(background->get_ref<const std::string&>());
}

std::optional<Rgb> runningSwayBarBackground() {
    const char* socket = std::getenv("SWAYSOCK");
    if (!socket || !*socket) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto bars = platform_sway::ask(socket, platform_sway::getBarConfig, {}, deadline);
    if (!bars) return std::nullopt;
    const auto ids = nlohmann::json::parse(*bars, nullptr, false);
    if (!ids.is_array() || ids.empty() || !ids.front().is_string()) return std::nullopt;
    const auto config = platform_sway::ask(socket, platform_sway::getBarConfig, ids.front().get<std::string>(), deadline);
    return config ? swayBarBackground(*config) : std::nullopt;
}

PanelShade trayPanelShade(const PanelFacts& facts) {
    if (facts.besideIcon) return shadeOf(*facts.besideIcon);
    if (facts.swayBar) return shadeOf(*facts.swayBar);
    if (listsDesktop(facts.currentDesktop, "sway")) return PanelShade::dark;
    if (listsDesktop(facts.currentDesktop, "GNOME") && !listsDesktop(facts.currentDesktop, "GNOME-Classic"))
        return PanelShade::dark;
    return PanelShade::unknown;
}

}  // namespace qm::platform_desktop_settings
