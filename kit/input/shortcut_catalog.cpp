#include "kit/input/shortcut_catalog.h"

#include <set>

namespace qm::input {

namespace {

using wire::KeyModifiers;
using wire::MacAction;
using wire::MouseButton;

constexpr std::uint8_t shift = KeyModifiers::shift, control = KeyModifiers::control,
                       command = KeyModifiers::command, windows = KeyModifiers::windows;

constexpr auto action = ShortcutButton::action;
constexpr auto keys = ShortcutButton::keys;
constexpr auto mouse = ShortcutButton::mouse;

std::vector<ShortcutButton> buildMacSet() {
    return {
        action("mission-control", "Overview", "rectangle.3.group", MacAction::missionControl),
        action("app-switcher", "Switch App", "square.on.square", MacAction::appSwitcher),
        action("app-windows", "App Windows", "rectangle.stack", MacAction::appExpose),
        action("spotlight", "Search", "magnifyingglass", MacAction::spotlight),
        action("show-desktop", "Desktop", "menubar.dock.rectangle", MacAction::showDesktop),
        action("prev-space", "Workspace Left", "arrow.left.square", MacAction::previousSpace),
        action("next-space", "Workspace Right", "arrow.right.square", MacAction::nextSpace),
        mouse("left-click", "Click", "cursorarrow.click", MouseButton::left),
        mouse("right-click", "Right Click", "cursorarrow.click.2", MouseButton::right),
        keys("copy", "Copy", "doc.on.doc", 8, command),
        keys("paste", "Paste", "doc.on.clipboard", 9, command),
        keys("cut", "Cut", "scissors", 7, command),
        keys("undo", "Undo", "arrow.uturn.backward", 6, command),
        keys("redo", "Redo", "arrow.uturn.forward", 6, shift | command),
        keys("select-all", "Select All", "selection.pin.in.out", 0, command),
        keys("find", "Find", "text.magnifyingglass", 3, command),
        keys("save", "Save", "square.and.arrow.down", 1, command),
        keys("new-tab", "New Tab", "plus.square.on.square", 17, command),
        keys("close-window", "Close", "xmark.square", 13, command),
        action("minimize", "Minimize", "minus.square", MacAction::minimizeWindow),
        action("quit-app", "Quit App", "xmark.app", MacAction::quitApp),
        keys("screenshot", "Screenshot", "camera.viewfinder", 21, shift | command),
        keys("capture", "Capture", "record.circle", 23, shift | command),
        keys("emoji", "Emoji", "face.smiling", 49, control | command),
        action("dictation", "Dictation", "mic", MacAction::dictation),
        action("lock", "Lock Screen", "lock", MacAction::lockScreen),
        action("play-pause", "Play/Pause", "playpause", MacAction::playPause),
        action("mute", "Mute", "speaker.slash", MacAction::mute),
    };
}

std::vector<ShortcutButton> buildPcSet() {
    return {
        action("mission-control", "Task View", "rectangle.3.group", MacAction::missionControl),
        action("app-switcher", "Switch App", "square.on.square", MacAction::appSwitcher),
        action("start", "Start", "square.grid.2x2", MacAction::spotlight),
        keys("spotlight", "Search", "magnifyingglass", 1, windows),
        action("show-desktop", "Desktop", "menubar.dock.rectangle", MacAction::showDesktop),
        action("prev-space", "Desktop Left", "arrow.left.square", MacAction::previousSpace),
        action("next-space", "Desktop Right", "arrow.right.square", MacAction::nextSpace),
        keys("file-explorer", "File Explorer", "folder", 14, windows),
        keys("run", "Run", "chevron.right.square", 15, windows),
        keys("pc-settings", "Settings", "gearshape", 34, windows),
        mouse("left-click", "Click", "cursorarrow.click", MouseButton::left),
        mouse("right-click", "Right Click", "cursorarrow.click.2", MouseButton::right),
        keys("copy", "Copy", "doc.on.doc", 8, control),
        keys("paste", "Paste", "doc.on.clipboard", 9, control),
        keys("cut", "Cut", "scissors", 7, control),
        keys("undo", "Undo", "arrow.uturn.backward", 6, control),
        keys("redo", "Redo", "arrow.uturn.forward", 16, control),
        keys("select-all", "Select All", "selection.pin.in.out", 0, control),
        keys("find", "Find", "text.magnifyingglass", 3, control),
        keys("save", "Save", "square.and.arrow.down", 1, control),
        keys("clipboard-history", "Clipboard History", "list.clipboard", 9, windows),
        keys("new-tab", "New Tab", "plus.square.on.square", 17, control),
        keys("close-window", "Close", "xmark.square", 13, control),
        action("minimize", "Minimize", "minus.square", MacAction::minimizeWindow),
        action("quit-app", "Close App", "xmark.app", MacAction::quitApp),
        action("task-manager", "Task Manager", "list.bullet.rectangle", MacAction::forceQuit),
        keys("screenshot", "Snip", "camera.viewfinder", 1, shift | windows),
        keys("emoji", "Emoji", "face.smiling", 47, windows),
        action("dictation", "Voice Typing", "mic", MacAction::dictation),
        action("lock", "Lock PC", "lock", MacAction::lockScreen),
        action("play-pause", "Play/Pause", "playpause", MacAction::playPause),
        action("mute", "Mute", "speaker.slash", MacAction::mute),
    };
}

const ShortcutButton* find(const std::vector<ShortcutButton>& set, std::string_view id) {
    for (const auto& b : set)
        if (b.id == id) return &b;
    return nullptr;
}

}  // namespace

namespace ShortcutCatalog {

const std::array<std::string_view, 4>& defaultLeft() {
    static constexpr std::array<std::string_view, 4> ids{"mission-control", "app-switcher", "spotlight", "screenshot"};
    return ids;
}
const std::array<std::string_view, 4>& defaultRight() {
    static constexpr std::array<std::string_view, 4> ids{"right-click", "copy", "paste", "undo"};
    return ids;
}
const std::array<std::string_view, 4>& pcDefaultLeft() {
    static constexpr std::array<std::string_view, 4> ids{"mission-control", "app-switcher", "start", "screenshot"};
    return ids;
}

const std::vector<ShortcutButton>& all() {
    static const auto set = buildMacSet();
    return set;
}
const std::vector<ShortcutButton>& pc() {
    static const auto set = buildPcSet();
    return set;
}
const std::vector<ShortcutButton>& all(HostPlatform platform) { return platform == HostPlatform::windows ? pc() : all(); }

std::optional<ShortcutButton> button(std::string_view id) { return button(id, HostPlatform::mac); }

std::optional<ShortcutButton> button(std::string_view id, HostPlatform platform) {
    if (const auto* b = find(all(platform), id)) return *b;
    return std::nullopt;
}

std::vector<ShortcutButton> resolve(const std::vector<std::string>& ids, const std::vector<std::string>& fallback,
                                    const std::vector<ShortcutButton>& custom) {
    std::vector<ShortcutButton> out;
    for (std::size_t i = 0; i < slotsPerSide; ++i) {
        const std::string& id = i < ids.size() ? ids[i] : fallback.at(i);
        if (const auto* b = find(all(), id)) out.push_back(*b);
        else if (const auto* b = find(custom, id)) out.push_back(*b);
        else if (const auto* b = find(pc(), id)) out.push_back(*b);
        else if (const auto* b = find(all(), fallback.at(i))) out.push_back(*b);
        else out.push_back(all().front());  // callers pass Mac ids as fallbacks; never reached then
    }
    return out;
}

std::vector<ShortcutButton> adapted(const std::vector<ShortcutButton>& buttons, bool left, HostPlatform platform) {
    const auto& set = all(platform);
    const auto& sideDefaults = left && platform == HostPlatform::windows ? pcDefaultLeft()
                               : left                                    ? defaultLeft()
                                                                         : defaultRight();
    const auto inBuiltInSet = [](const std::string& id) { return find(all(), id) || find(pc(), id); };

    std::set<std::string> kept;
    for (const auto& b : buttons) {
        const bool keep = find(set, b.id) ||
                          (!inBuiltInSet(b.id) && !(platform == HostPlatform::windows && b.command.needsHost()));
        if (keep) kept.insert(b.id);
    }
    std::set<std::string> used = kept;

    std::vector<std::string_view> candidates;
    std::vector<ShortcutButton> out;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const ShortcutButton& input = buttons[i];
        if (kept.contains(input.id)) {
            const auto* own = find(set, input.id);
            out.push_back(own ? *own : input);
            continue;
        }
        candidates.clear();
        candidates.push_back(sideDefaults[i % sideDefaults.size()]);
        for (const auto* list : {&sideDefaults, &defaultLeft(), &pcDefaultLeft(), &defaultRight()})
            candidates.insert(candidates.end(), list->begin(), list->end());
        const ShortcutButton* chosen = nullptr;
        for (const auto id : candidates) {
            if (used.contains(std::string(id))) continue;
            if (const auto* b = find(set, id)) {
                chosen = b;
                used.insert(std::string(id));
                break;
            }
        }
        out.push_back(chosen ? *chosen : *find(set, sideDefaults[i % sideDefaults.size()]));
    }
    return out;
}

}  // namespace ShortcutCatalog

}  // namespace qm::input
