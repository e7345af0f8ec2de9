// Launcher, menu, script and file-transfer values that travel in session messages, with the
// limits that size them. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::files {

struct MacApp {
    std::string bundleID;
    std::string name;
    std::optional<std::string> iconHash;  // names an AppIcon.hash; absent without an icon
    bool running = false;

    static constexpr std::string_view codingName = "MacApp";
    static constexpr auto codingFields() {
        using Self = MacApp;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("name", name), QM_FIELD("iconHash", iconHash),
                                 QM_FIELD("running", running));
    }
    QM_RECORD_EQUALITY(MacApp)
};

struct AppIcon {
    std::string hash;
    std::vector<std::uint8_t> png;

    static constexpr std::string_view codingName = "AppIcon";
    static constexpr auto codingFields() {
        using Self = AppIcon;
        return coding::fieldList(QM_FIELD("hash", hash), QM_FIELD("png", png));
    }
    QM_RECORD_EQUALITY(AppIcon)
};

struct MenuEntry {
    std::vector<std::string> path;       // titles from the menu-bar title down to the item
    std::vector<std::int64_t> indexPath;  // zero-based position at each level
    std::optional<std::string> shortcut;
    bool enabled = false;

    static constexpr std::string_view codingName = "MenuEntry";
    static constexpr auto codingFields() {
        using Self = MenuEntry;
        return coding::fieldList(QM_FIELD("path", path), QM_FIELD("indexPath", indexPath),
                                 QM_FIELD("shortcut", shortcut), QM_FIELD("enabled", enabled));
    }
    QM_RECORD_EQUALITY(MenuEntry)

    // indexPath's numbers joined with "." ("2.0.13"); empty for an empty indexPath.
    std::string id() const;
    // The item's own title: the last element of path, or empty.
    std::string title() const;
    // The titles above the item joined with " \u203A " ("File › Export"); empty below two levels.
    std::string parents() const;
};

enum class ScriptKind { shell, appleScript };

struct LauncherLimits {
    static constexpr std::size_t iconBatchBytes = 65536;
    static constexpr std::size_t scriptOutputBytes = 65536;
    static constexpr std::size_t maxMenuItems = 2000;

    // Consecutive batches in list order, each within `limit` PNG bytes; a larger icon travels
    // alone. No icons, no batch.
    static std::vector<std::vector<AppIcon>> batches(const std::vector<AppIcon>& icons, std::size_t limit);
    // The data unchanged and false when it fits, else its last `limit` bytes and true.
    static std::pair<std::vector<std::uint8_t>, bool> truncateOutput(std::span<const std::uint8_t> data, std::size_t limit);
};

}  // namespace qm::files

namespace qm::coding {
template <>
struct EnumNames<files::ScriptKind> {
    static constexpr std::array<std::string_view, 2> names{"shell", "appleScript"};
};
}  // namespace qm::coding
