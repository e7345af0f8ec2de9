#include "kit/input/host_platform.h"
#include "kit/input/keyboard_layout.h"
#include "kit/input/local_chord.h"
#include "kit/input/macro_step.h"
#include "kit/input/shortcut_catalog.h"
#include "kit/text/numbers.h"
#include "kit/text/text_rules.h"

#include <cctype>

namespace qm::input {

namespace {

constexpr std::size_t summaryTextCharacters = 24;

std::string keysSummary(const KeysCase& keys) {
    for (const auto& key : KeyboardLayout::allKeys())
        if (key.keyCode == keys.keyCode) return localChordLabel(keys.keyCode, keys.modifiers, text::uppercased(key.label));
    const auto chord = localChordLabel(keys.keyCode, keys.modifiers, {});
    return chord.empty() ? "key " + std::to_string(keys.keyCode) : chord + "+key " + std::to_string(keys.keyCode);
}

// "sleepDisplay" → "Sleep Display": a blank before each hump, every word capitalised.
std::string spacedTitle(std::string_view raw) {
    std::string out;
    bool wordStart = true;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (i > 0 && std::islower(static_cast<unsigned char>(raw[i - 1])) && std::isupper(static_cast<unsigned char>(c))) {
            out += ' ';
            wordStart = true;
        }
        out += static_cast<char>(wordStart ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c)));
        wordStart = false;
    }
    return out;
}

std::string actionSummary(wire::MacAction action) {
    const auto command = ShortcutCommand::action(action);
    for (const auto& button : ShortcutCatalog::all())
        if (button.command == command) return button.title;
    if (const auto title = actionTitle(action, HostPlatform::mac)) return std::string(*title);
    return spacedTitle(coding::enumName(action));
}

std::string textSummary(const std::string& typed) {
    const std::string shown = text::prefixCharacters(typed, summaryTextCharacters);
    const auto all = text::characters(text::repairedUtf8(typed));
    const bool longer = all && all->size() > summaryTextCharacters;
    return "Type \u201C" + shown + (longer ? "\u2026" : "") + "\u201D";
}

}  // namespace

std::string MacroStep::summary() const {
    if (const auto* keys = std::get_if<KeysCase>(&value)) return keysSummary(*keys);
    if (const auto* action = std::get_if<ActionCase>(&value)) return actionSummary(action->action);
    if (const auto* typed = std::get_if<TextCase>(&value)) return textSummary(typed->text);
    if (std::holds_alternative<SnippetCase>(value)) return "Type a snippet";
    if (const auto* launch = std::get_if<LaunchAppCase>(&value)) return "Open " + launch->name;
    const auto& wait = std::get<WaitCase>(value);
    return "Wait " + text::localizedNumber(wait.seconds, 1) + " s";
}

}  // namespace qm::input
