#include "kit/input/shortcut_command.h"

#include "kit/input/keyboard_layout.h"
#include "kit/input/local_chord.h"
#include "kit/text/text_rules.h"
#include "kit/wire/wire_message.h"

#include <algorithm>

namespace qm::input {

namespace {

using wire::KeyModifiers;

// The label of the first on-screen key with this code; empty when no key has it.
std::string keyLabel(std::uint16_t keyCode) {
    for (const auto& key : KeyboardLayout::allKeys())
        if (key.keyCode == keyCode) return key.label;
    return {};
}

std::string pcChord(std::uint16_t keyCode, KeyModifiers modifiers) {
    std::vector<std::string> names;
    if (modifiers.rawValue & (KeyModifiers::control | KeyModifiers::command)) names.emplace_back("Ctrl");
    if (modifiers.contains(KeyModifiers::windows)) names.emplace_back("Win");
    if (modifiers.contains(KeyModifiers::option)) names.emplace_back("Alt");
    if (modifiers.contains(KeyModifiers::shift)) names.emplace_back("Shift");
    if (keyCode == PCKey::windows) {
        if (names.empty()) names.emplace_back("Win");
    } else if (auto name = pcKeyName(keyCode); !name.empty()) {
        names.push_back(std::move(name));
    } else {
        names.push_back(text::uppercased(keyLabel(keyCode)));
    }
    return chordText(names);
}

}  // namespace

bool ShortcutCommand::needsHost() const {
    if (const auto* macro = std::get_if<MacroCase>(&value))
        return std::any_of(macro->steps.begin(), macro->steps.end(), [](const MacroStep& s) { return s.needsHost(); });
    return std::holds_alternative<LaunchAppCase>(value) || std::holds_alternative<MenuCase>(value) ||
           std::holds_alternative<ScriptCase>(value);
}

std::vector<wire::WireMessage> ShortcutCommand::tapMessages() const {
    std::vector<wire::WireMessage> out;
    if (const auto* keys = std::get_if<KeysCase>(&value)) {
        out.emplace_back(wire::msg::KeyDown{keys->keyCode, keys->modifiers});
        out.emplace_back(wire::msg::KeyUp{keys->keyCode, keys->modifiers});
    } else if (const auto* action = std::get_if<ActionCase>(&value)) {
        out.emplace_back(wire::msg::Action{action->action});
    } else if (const auto* mouse = std::get_if<MouseCase>(&value)) {
        out.emplace_back(wire::msg::MouseDown{mouse->button});
        out.emplace_back(wire::msg::MouseUp{mouse->button});
    } else if (const auto* typed = std::get_if<TextCase>(&value)) {
        out.emplace_back(wire::msg::TypeText{typed->text});
    } else if (const auto* launch = std::get_if<LaunchAppCase>(&value)) {
        out.emplace_back(wire::msg::LaunchApp{launch->bundleID});
    } else if (const auto* menu = std::get_if<MenuCase>(&value)) {
        out.emplace_back(wire::msg::PerformMenu{menu->bundleID, menu->path, menu->indexPath});
    } else if (const auto* script = std::get_if<ScriptCase>(&value)) {
        out.emplace_back(wire::msg::RunScript{coding::Uuid::random(), script->kind, script->source,
                                              shortcutScriptTimeoutSeconds});
    }
    return out;
}

std::optional<std::string> ShortcutCommand::chord(HostPlatform platform) const {
    const auto* keys = std::get_if<KeysCase>(&value);
    if (!keys) return std::nullopt;
    if (platform == HostPlatform::windows) return pcChord(keys->keyCode, keys->modifiers);
    return localChordLabel(keys->keyCode, keys->modifiers, text::uppercased(keyLabel(keys->keyCode)));
}

}  // namespace qm::input
