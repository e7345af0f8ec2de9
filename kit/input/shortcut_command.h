// What one button of a remote-control deck does when tapped: press a key chord, perform a named
// action, click a mouse button, type text, open an application, choose a menu item, run a script,
// type a stored snippet or run a macro. Stored as JSON {"<case>": {<fields>}}; gives the messages
// of one tap and the chord label of a key command for a Linux desktop or a PC. Plain value; any thread.
//
// A custom `script` command runs a shell command on the host with one tap. Decks are only made on
// the device itself today; a way to import decks would have to show a script before its first run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/wire/launcher_records.h"
#include "kit/input/host_platform.h"
#include "kit/input/macro_step.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::input {

struct MouseCase {
    wire::MouseButton button = wire::MouseButton::left;
    static constexpr std::string_view codingName = "mouse";
    static constexpr auto codingFields() {
        using Self = MouseCase;
        return coding::fieldList(QM_FIELD("_0", button));
    }
    QM_RECORD_EQUALITY(MouseCase)
};
struct MenuCase {
    std::string bundleID;
    std::vector<std::string> path;        // item titles from the menu bar down
    std::vector<std::int64_t> indexPath;  // item positions at each level
    static constexpr std::string_view codingName = "menu";
    static constexpr auto codingFields() {
        using Self = MenuCase;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("path", path),
                                 QM_FIELD("indexPath", indexPath));
    }
    QM_RECORD_EQUALITY(MenuCase)
};
struct ScriptCase {
    files::ScriptKind kind = files::ScriptKind::shell;
    std::string source;
    static constexpr std::string_view codingName = "script";
    static constexpr auto codingFields() {
        using Self = ScriptCase;
        return coding::fieldList(QM_FIELD("kind", kind), QM_FIELD("source", source));
    }
    QM_RECORD_EQUALITY(ScriptCase)
};
struct MacroCase {
    std::vector<MacroStep> steps;
    static constexpr std::string_view codingName = "macro";
    static constexpr auto codingFields() {
        using Self = MacroCase;
        return coding::fieldList(QM_FIELD("steps", steps));
    }
    friend bool operator==(const MacroCase&, const MacroCase&) = default;
};

struct ShortcutCommand {
    using Value = std::variant<KeysCase, ActionCase, MouseCase, TextCase, LaunchAppCase, MenuCase, ScriptCase,
                               SnippetCase, MacroCase>;
    Value value;

    static ShortcutCommand keys(std::uint16_t keyCode, wire::KeyModifiers modifiers) { return {KeysCase{keyCode, modifiers}}; }
    static ShortcutCommand keys(std::uint16_t keyCode, std::uint8_t modifiers) {
        return keys(keyCode, wire::KeyModifiers(modifiers));
    }
    static ShortcutCommand action(wire::MacAction action) { return {ActionCase{action}}; }
    static ShortcutCommand mouse(wire::MouseButton button) { return {MouseCase{button}}; }
    static ShortcutCommand text(std::string text) { return {TextCase{std::move(text)}}; }
    static ShortcutCommand launchApp(std::string bundleID, std::string name) {
        return {LaunchAppCase{std::move(bundleID), std::move(name)}};
    }
    static ShortcutCommand menu(std::string bundleID, std::vector<std::string> path, std::vector<std::int64_t> indexPath) {
        return {MenuCase{std::move(bundleID), std::move(path), std::move(indexPath)}};
    }
    static ShortcutCommand script(files::ScriptKind kind, std::string source) {
        return {ScriptCase{kind, std::move(source)}};
    }
    static ShortcutCommand snippet(const coding::Uuid& id) { return {SnippetCase{id}}; }
    static ShortcutCommand macro(std::vector<MacroStep> steps) { return {MacroCase{std::move(steps)}}; }

    // Carried out by the host application itself: launching, menus, scripts, and macros with a
    // launch step.
    bool needsHost() const;
    // The messages of one tap, in sending order; none for snippets and macros, which the caller
    // types and plays itself. Each call gives a script a new run id.
    std::vector<wire::WireMessage> tapMessages() const;
    // The label of a key command as the computer takes it: Ctrl+C for Command+C on a Linux desktop
    // (localChordLabel) and on a PC; nothing for other commands.
    std::optional<std::string> chord(HostPlatform platform) const;

    friend bool operator==(const ShortcutCommand&, const ShortcutCommand&) = default;
};

// How long the host lets a script from a deck button run.
inline constexpr double shortcutScriptTimeoutSeconds = 60.0;

}  // namespace qm::input

namespace qm::coding {
template <>
struct Coding<input::ShortcutCommand> {
    static void write(Writer& w, const input::ShortcutCommand& v) { input::writePayloadCase(w, v.value); }
    static input::ShortcutCommand read(Reader& r) { return {input::readPayloadCase<input::ShortcutCommand::Value>(r)}; }
};
}  // namespace qm::coding

template <>
struct std::hash<qm::input::ShortcutCommand> {
    std::size_t operator()(const qm::input::ShortcutCommand& c) const { return qm::input::payloadCaseHash(c.value); }
};
