// An application's menu bar read from the accessibility tree into one entry per command (the
// titles that lead to it, their positions, its shortcut, whether it is enabled), and a command
// pressed by those titles. A read is kept for 10 s per application; a press forgets it. Blocking:
// used on the accessibility thread only, like the tree. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/wire/launcher_records.h"
#include "kit/runtime/clocks.h"
#include "platform/accessibility/accessibility_tree.h"

namespace qm::host {

// Why a read or press failed; the texts are what devices are told.
enum class MenuFailure { accessibility, noApp, notFound, disabled };
std::string_view menuFailureText(MenuFailure failure);

class MenuReader {
public:
    static constexpr std::chrono::seconds cacheLifetime{10};
    static constexpr int maxDepth = 3;

    // `tree` nothing: every call fails with accessibility.
    MenuReader(platform_accessibility::Tree* tree, std::function<runtime::ContinuousTime()> now);

    std::variant<std::vector<files::MenuEntry>, MenuFailure> menu(std::int64_t pid);
    std::optional<MenuFailure> perform(std::int64_t pid, const std::vector<std::string>& path,
                                       const std::vector<std::int64_t>& indexPath);

    // "<Control><Shift>s", "Ctrl+Shift+S" or GTK's "s;<Alt>f:s;<Control>s" as the symbols the
    // devices show: ⌃ ⌥ ⇧ ⌘ in that order (Super as ⌘), then the key; nothing without a key.
    static std::optional<std::string> shortcutText(std::string_view binding);

private:
    std::shared_ptr<platform_accessibility::Element> menuBar(std::int64_t pid);
    void walk(platform_accessibility::Element& menu, std::vector<std::string>& path, std::vector<std::int64_t>& indexPath,
              int depth, std::vector<files::MenuEntry>& out);

    platform_accessibility::Tree* tree_;
    std::function<runtime::ContinuousTime()> now_;
    struct Cache {
        std::int64_t pid = 0;
        runtime::ContinuousTime readAt{};
        std::vector<files::MenuEntry> entries;
    };
    std::optional<Cache> cache_;
};

}  // namespace qm::host
