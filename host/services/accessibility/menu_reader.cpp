#include "host/services/accessibility/menu_reader.h"

#include <algorithm>
#include <deque>

namespace qm::host {
namespace {

using platform_accessibility::Element;

// Where a window's menu bar may sit below the application: frame, filler or box, bar.
constexpr int menuBarSearchDepth = 6;
constexpr std::size_t menuBarSearchLimit = 300;

bool skippedTitle(const std::string& title) { return title == "Services" || title == "Open Recent"; }

// A menu's commands: its children, or those of the one popup it holds (title, popup, commands).
std::vector<std::shared_ptr<Element>> menuItems(Element& menu) {
    auto children = menu.children();
    if (children.size() == 1 && children.front()->role() == "popup menu") return children.front()->children();
    return children;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string_view menuFailureText(MenuFailure failure) {
    switch (failure) {
        case MenuFailure::accessibility: return "accessibility";
        case MenuFailure::noApp: return "no app";
        case MenuFailure::notFound: return "not found";
        case MenuFailure::disabled: return "disabled";
    }
    return "not found";
}

MenuReader::MenuReader(platform_accessibility::Tree* tree, std::function<runtime::ContinuousTime()> now)
    : tree_(tree), now_(std::move(now)) {}

std::optional<std::string> MenuReader::shortcutText(std::string_view binding) {
    // GTK lists mnemonic, mnemonic path and accelerator separated by ';': the accelerator counts.
    if (const auto semicolon = binding.rfind(';'); semicolon != std::string_view::npos) binding = binding.substr(semicolon + 1);
    bool control = false, alt = false, shift = false, super = false;
    const auto modifier = [&](std::string_view name) {
        const auto n = lower(name);
        if (n == "control" || n == "ctrl" || n == "primary") control = true;
        else if (n == "alt" || n == "mod1" || n == "option") alt = true;
        else if (n == "shift") shift = true;
        else if (n == "super" || n == "meta" || n == "mod4" || n == "cmd") super = true;
        else return false;
        return true;
    };
    std::string_view key;
    if (binding.find('<') != std::string_view::npos) {
        while (!binding.empty() && binding.front() == '<') {
            const auto close = binding.find('>');
            if (close == std::string_view::npos) return std::nullopt;
            if (!modifier(binding.substr(1, close - 1))) return std::nullopt;
            binding.remove_prefix(close + 1);
        }
        key = binding;
    } else {
        // "Ctrl+Shift+S"; a lone "+" key is written "Ctrl++".
        while (true) {
            const auto plus = binding.find('+', 1);
            if (plus == std::string_view::npos || !modifier(binding.substr(0, plus))) break;
            binding.remove_prefix(plus + 1);
        }
        key = binding;
    }
    if (key.empty() || key.find(':') != std::string_view::npos) return std::nullopt;
    std::string out;
    if (control) out += "\u2303";
    if (alt) out += "\u2325";
    if (shift) out += "\u21e7";
    if (super) out += "\u2318";
    // Single letters are shown as the menus show them.
    if (key.size() == 1) out += char(std::toupper(static_cast<unsigned char>(key[0])));
    else out += key;
    return out;
}

std::shared_ptr<Element> MenuReader::menuBar(std::int64_t pid) {
    for (auto& app : tree_->applications()) {
        if (app.pid != pid || !app.root) continue;
        std::deque<std::pair<std::shared_ptr<Element>, int>> queue{{app.root, 0}};
        std::size_t seen = 0;
        while (!queue.empty() && seen < menuBarSearchLimit) {
            auto [element, depth] = queue.front();
            queue.pop_front();
            ++seen;
            if (depth > 0 && element->role() == "menu bar") return element;
            if (depth >= menuBarSearchDepth) continue;
            for (auto& child : element->children()) queue.emplace_back(std::move(child), depth + 1);
        }
    }
    return nullptr;
}

void MenuReader::walk(Element& menu, std::vector<std::string>& path, std::vector<std::int64_t>& indexPath, int depth,
                      std::vector<files::MenuEntry>& out) {
    if (depth > maxDepth || out.size() >= files::LauncherLimits::maxMenuItems) return;
    const auto items = menuItems(menu);
    for (std::size_t j = 0; j < items.size(); ++j) {
        auto& item = *items[j];
        const auto title = item.name();
        if (title.empty() || skippedTitle(title)) continue;
        path.push_back(title);
        indexPath.push_back(std::int64_t(j));
        if (!menuItems(item).empty()) {
            walk(item, path, indexPath, depth + 1, out);
        } else {
            files::MenuEntry entry;
            entry.path = path;
            entry.indexPath = indexPath;
            entry.shortcut = shortcutText(item.keyBinding());
            entry.enabled = item.states().enabled;
            out.push_back(std::move(entry));
        }
        path.pop_back();
        indexPath.pop_back();
    }
}

std::variant<std::vector<files::MenuEntry>, MenuFailure> MenuReader::menu(std::int64_t pid) {
    if (!tree_) return MenuFailure::accessibility;
    if (cache_ && cache_->pid == pid && now_() - cache_->readAt < cacheLifetime) return cache_->entries;
    tree_->settle();
    const auto bar = menuBar(pid);
    if (!bar) return MenuFailure::noApp;
    std::vector<files::MenuEntry> entries;
    const auto titles = bar->children();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const auto title = titles[i]->name();
        if (title.empty() || skippedTitle(title)) continue;
        std::vector<std::string> path{title};
        std::vector<std::int64_t> indexPath{std::int64_t(i)};
        walk(*titles[i], path, indexPath, 0, entries);
        if (entries.size() >= files::LauncherLimits::maxMenuItems) break;
    }
    cache_ = Cache{pid, now_(), entries};
    return entries;
}

std::optional<MenuFailure> MenuReader::perform(std::int64_t pid, const std::vector<std::string>& path,
                                               const std::vector<std::int64_t>& indexPath) {
    if (!tree_) return MenuFailure::accessibility;
    tree_->settle();
    auto current = menuBar(pid);
    if (!current) return MenuFailure::noApp;
    for (std::size_t k = 0; k < path.size(); ++k) {
        const auto children = menuItems(*current);
        std::vector<std::size_t> matches;
        for (std::size_t i = 0; i < children.size(); ++i)
            if (children[i]->name() == path[k]) matches.push_back(i);
        if (matches.empty()) return MenuFailure::notFound;
        std::size_t chosen = matches.front();
        if (k < indexPath.size() && std::find(matches.begin(), matches.end(), std::size_t(indexPath[k])) != matches.end())
            chosen = std::size_t(indexPath[k]);
        current = children[chosen];
    }
    if (!current->states().enabled) return MenuFailure::disabled;
    if (!current->press()) return MenuFailure::notFound;
    cache_.reset();
    return std::nullopt;
}

}  // namespace qm::host
