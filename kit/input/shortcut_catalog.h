// The buttons of a remote-control deck: two sides of four slots, each button a ShortcutCommand
// with an id, a title and a symbol name. The catalog holds the built-in Mac and PC sets, the
// default ids of each side, and the rules that turn stored ids into buttons (`resolve`) and
// re-target a side to the platform being controlled (`adapted`). The sets are built once on
// first use and shared read-only; every function is pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/input/shortcut_command.h"

namespace qm::input {

struct ShortcutButton {
    std::string id;      // stable; built-in ids are lower-case words joined by hyphens
    std::string title;
    std::string symbol;  // a symbol image name; may be empty
    ShortcutCommand command;

    static ShortcutButton keys(std::string id, std::string title, std::string symbol, std::uint16_t keyCode,
                               std::uint8_t modifiers = 0) {
        return {std::move(id), std::move(title), std::move(symbol), ShortcutCommand::keys(keyCode, modifiers)};
    }
    static ShortcutButton action(std::string id, std::string title, std::string symbol, wire::MacAction action) {
        return {std::move(id), std::move(title), std::move(symbol), ShortcutCommand::action(action)};
    }
    static ShortcutButton mouse(std::string id, std::string title, std::string symbol, wire::MouseButton button) {
        return {std::move(id), std::move(title), std::move(symbol), ShortcutCommand::mouse(button)};
    }

    static constexpr std::string_view codingName = "ShortcutButton";
    static constexpr auto codingFields() {
        using Self = ShortcutButton;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("title", title), QM_FIELD("symbol", symbol),
                                 QM_FIELD("command", command));
    }
    friend bool operator==(const ShortcutButton&, const ShortcutButton&) = default;
};

namespace ShortcutCatalog {

inline constexpr std::size_t slotsPerSide = 4;

const std::array<std::string_view, 4>& defaultLeft();    // mission-control, app-switcher, spotlight, screenshot
const std::array<std::string_view, 4>& defaultRight();   // right-click, copy, paste, undo
const std::array<std::string_view, 4>& pcDefaultLeft();  // mission-control, app-switcher, start, screenshot

// The Mac set (28 buttons) and the PC set (32 buttons).
const std::vector<ShortcutButton>& all();
const std::vector<ShortcutButton>& pc();
const std::vector<ShortcutButton>& all(HostPlatform platform);

// The first button with the id in the Mac set, or in the platform's set.
std::optional<ShortcutButton> button(std::string_view id);
std::optional<ShortcutButton> button(std::string_view id, HostPlatform platform);

// Four buttons for the stored ids of one side (the fallback's id where fewer are stored): a Mac
// button, else the first custom button, else a PC button with that id, else the Mac button of
// the slot's fallback id. `fallback` holds at least four ids of the Mac set.
std::vector<ShortcutButton> resolve(const std::vector<std::string>& ids, const std::vector<std::string>& fallback,
                                    const std::vector<ShortcutButton>& custom);

// One side re-targeted to the platform: built-in buttons follow the platform's set, buttons of
// the other platform's set (and, on a PC, custom buttons that need the host application) give
// way to the side's defaults not yet shown. As many buttons as given, position by position.
std::vector<ShortcutButton> adapted(const std::vector<ShortcutButton>& buttons, bool left, HostPlatform platform);

}  // namespace ShortcutCatalog

}  // namespace qm::input
