#include "platform/desktop_session/window_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qm::platform_desktop_session {

namespace {

// zwlr_foreign_toplevel_handle_v1's state values.
constexpr std::uint32_t toplevelMinimized = 1;
constexpr std::uint32_t toplevelActivated = 2;
// org_kde_plasma_window_management's state flags.
constexpr std::uint32_t plasmaActive = 1u << 0;
constexpr std::uint32_t plasmaMinimized = 1u << 1;
// No window's side is longer: a frame told past it is told at it.
constexpr std::uint32_t longestSide = 1u << 20;

}  // namespace

std::uint32_t WindowList::add(std::string uuid) {
    Told told;
    told.window.number = nextNumber_++;
    told.window.uuid = std::move(uuid);
    windows_.push_back(std::move(told));
    return windows_.back().window.number;
}

bool WindowList::remove(std::uint32_t number) {
    return std::erase_if(windows_, [number](const Told& t) { return t.window.number == number; }) > 0;
}

WindowList::Told* WindowList::find(std::uint32_t number) {
    const auto it = std::find_if(windows_.begin(), windows_.end(), [number](const Told& t) { return t.window.number == number; });
    return it == windows_.end() ? nullptr : &*it;
}

const WindowList::Told* WindowList::find(std::uint32_t number) const {
    return const_cast<WindowList*>(this)->find(number);
}

void WindowList::focus(Told& told, bool active) {
    if (active && !told.window.active) told.focused = ++focusCount_;
    told.window.active = active;
}

void WindowList::title(std::uint32_t number, const char* text) {
    if (auto* t = find(number)) t->window.title = text ? text : "";
}

void WindowList::appId(std::uint32_t number, const char* text) {
    if (auto* t = find(number)) t->window.appId = text ? text : "";
}

void WindowList::toplevelState(std::uint32_t number, const void* states, std::size_t bytes) {
    auto* t = find(number);
    if (!t) return;
    bool active = false, minimized = false;
    const auto* at = static_cast<const unsigned char*>(states);
    for (std::size_t i = 0; at && i + sizeof(std::uint32_t) <= bytes; i += sizeof(std::uint32_t)) {
        std::uint32_t value;
        std::memcpy(&value, at + i, sizeof value);
        if (value == toplevelActivated) active = true;
        if (value == toplevelMinimized) minimized = true;
    }
    focus(*t, active);
    t->window.minimized = minimized;
}

void WindowList::plasmaState(std::uint32_t number, std::uint32_t flags) {
    auto* t = find(number);
    if (!t) return;
    focus(*t, flags & plasmaActive);
    t->window.minimized = flags & plasmaMinimized;
}

void WindowList::frame(std::uint32_t number, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    if (auto* t = find(number))
        t->window.frame = platform_display::Rect{x, y, int(std::min(width, longestSide)), int(std::min(height, longestSide))};
}

void WindowList::pid(std::uint32_t number, std::uint32_t pid) {
    if (auto* t = find(number)) t->window.pid = pid;
}

void WindowList::shown(std::uint32_t number) {
    if (auto* t = find(number)) t->listed = true;
}

bool WindowList::listed(std::uint32_t number) const {
    const auto* t = find(number);
    return t && t->listed;
}

void WindowList::stacking(const char* uuids) {
    stacking_.clear();
    const std::string_view all = uuids ? uuids : "";
    for (std::size_t at = 0; at <= all.size() && stacking_.size() < stackingLimit;) {
        const auto end = std::min(all.find(';', at), all.size());
        if (end > at) stacking_.emplace_back(all.substr(at, end - at));
        at = end + 1;
    }
}

std::vector<WaylandWindow> WindowList::frontToBack(bool byStacking) const {
    std::vector<const Told*> order;
    for (const auto& t : windows_)
        if (t.listed) order.push_back(&t);
    if (byStacking && !stacking_.empty()) {
        // Each window's place in the stacking order, found once (-1: not in it, so at the back).
        std::vector<std::pair<int, const Told*>> placed;
        placed.reserve(order.size());
        for (const auto* t : order) {
            const auto it = std::find(stacking_.begin(), stacking_.end(), t->window.uuid);
            placed.emplace_back(it == stacking_.end() ? -1 : int(it - stacking_.begin()), t);
        }
        std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < placed.size(); ++i) order[i] = placed[i].second;
    } else {
        std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->focused > b->focused; });
    }
    std::vector<WaylandWindow> list;
    list.reserve(order.size());
    for (const auto* t : order) list.push_back(t->window);
    return list;
}

}  // namespace qm::platform_desktop_session
