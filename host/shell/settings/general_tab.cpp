/*
 * Turns settings tabs into their stored text and titles and back, and holds three small rules for
 * the settings window. Both text tables are indexed by the numeric value of `SettingsTab`, so they
 * share its order.
 */
#include "host/shell/settings/general_tab.h"

#include "constants/settings_names.h"
#include "kit/text/text_rules.h"

#include <array>

namespace qm::host::views {

namespace {

// The position is the enum value in both directions: "remote" sits at index 2 and reads back as
// `SettingsTab(2)`. Reordering it alone would make stored choices open another tab.
constexpr std::array<std::string_view, 4> raws{"general", "devices", "remote", "advanced"};
namespace names = qm::constants::settings;
constexpr std::array<std::string_view, 4> titles{names::general_tab, names::devices_tab, names::remote_access_tab,
                                                  names::advanced_tab};

}  // namespace

SettingsTab settingsTabFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < raws.size(); ++i)
        if (raws[i] == raw) return SettingsTab(i);
    return SettingsTab::general;
}

std::string_view rawValue(SettingsTab tab) { return raws[std::size_t(tab)]; }

std::string_view tabTitle(SettingsTab tab) { return titles[std::size_t(tab)]; }

std::optional<SettingsTab> PendingFollower::observe(std::size_t pendingCount) {
    const auto before = last_;
    // Stored before the test so that every observation counts: 0, 2, 3 asks for Devices only at
    // the 2, and a first observation of 2 asks for nothing.
    last_ = pendingCount;
    if (before && *before == 0 && pendingCount > 0) return SettingsTab::devices;
    return std::nullopt;
}

std::string generalStatusLine(bool sharingPaused, std::string_view status, std::string_view awayTitle) {
    if (sharingPaused) return "Sharing paused";
    if (status.starts_with("Ready")) return "Ready \u00B7 " + text::lowercased(awayTitle);
    return std::string(status);
}

bool nicknameSaveEnabled(std::string_view edited, std::string_view stored) {
    if (edited == stored || edited.size() >= 64) return false;
    const auto points = text::codePoints(edited);
    // Text that does not decode to code points can't be saved.
    if (!points) return false;
    for (const char32_t c : *points)
        if (text::isControlOrFormat(c)) return false;
    return true;
}

}  // namespace qm::host::views
