/*
 * Splits icons into size-bounded batches, cuts output down to its tail and derives a menu item's
 * display strings from its paths.
 */
#include "kit/wire/launcher_records.h"

#include <algorithm>


namespace qm::files {

std::vector<std::vector<AppIcon>> LauncherLimits::batches(const std::vector<AppIcon>& icons, std::size_t limit) {
    std::vector<std::vector<AppIcon>> out;
    std::size_t current = 0;
    for (const auto& icon : icons) {
        // The out.empty() test must come first, since back() needs an element. With limit 100,
        // PNGs of 60, 50 and 200 bytes give three batches: 60 + 50 and 50 + 200 both exceed it.
        // Hash bytes are not counted.
        if (out.empty() || (!out.back().empty() && current + icon.png.size() > limit)) {
            out.emplace_back();
            current = 0;
        }
        out.back().push_back(icon);
        current += icon.png.size();
    }
    return out;
}

std::pair<std::vector<std::uint8_t>, bool> LauncherLimits::truncateOutput(std::span<const std::uint8_t> data, std::size_t limit) {
    if (data.size() <= limit) return {std::vector<std::uint8_t>(data.begin(), data.end()), false};
    return {std::vector<std::uint8_t>(data.end() - static_cast<std::ptrdiff_t>(limit), data.end()), true};
}

std::string MenuEntry::id() const {
    std::string out;
    for (std::size_t i = 0; i < indexPath.size(); ++i) {
        if (i > 0) out.push_back('.');
        out += std::to_string(indexPath[i]);
    }
    return out;
}

std::string MenuEntry::title() const { return path.empty() ? std::string() : path.back(); }

std::string MenuEntry::parents() const {
    std::string out;
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty path.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (i > 0) out += " \u203A ";
        out += path[i];
    }
    return out;
}

}  // namespace qm::files
