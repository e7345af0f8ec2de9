#include "kit/input/local_chord.h"

#include "kit/input/host_platform.h"

namespace qm::input {

namespace {
constexpr std::uint16_t tab = 48, space = 49, backspace = 51, home = 115, end = 119;
constexpr std::uint16_t left = 123, right = 124, down = 125, up = 126;
}  // namespace

LocalChord localChord(std::uint16_t code, wire::KeyModifiers modifiers, bool terminalFocused) {
    using M = wire::KeyModifiers;
    const std::uint8_t kept = modifiers.rawValue & (M::shift | M::control);
    const bool command = modifiers.contains(M::command), option = modifiers.contains(M::option);
    if (command) {
        // With Control too the chord is the desktop's own (Control+Super), left as it is.
        if (modifiers.contains(M::control)) return {code, M(modifiers.rawValue & (M::shift | M::control | M::option | M::command))};
        const std::uint8_t alt = option ? M::option : 0;
        switch (code) {
            case tab: return {tab, M(kept | M::option)};
            case space: return {PCKey::windows, M()};
            case left: return {home, M(kept | alt)};
            case right: return {end, M(kept | alt)};
            case up: return {home, M(kept | alt | M::control)};
            case down: return {end, M(kept | alt | M::control)};
            default: break;
        }
        const std::uint8_t terminal = terminalFocused ? M::shift : 0;
        return {code, M(kept | alt | terminal | M::control)};
    }
    if (option && (code == left || code == right || (code == backspace && !terminalFocused)))
        return {code, M(kept | M::control)};
    return {code, M(modifiers.rawValue & (M::shift | M::control | M::option))};
}

std::string pcKeyName(std::uint16_t keyCode) {
    switch (keyCode) {
    case space: return "Space";
    case backspace: return "Backspace";
    case 36: return "Enter";
    case tab: return "Tab";
    case 53: return "Esc";
    case 117: return "Delete";
    case home: return "Home";
    case end: return "End";
    case 116: return "Page Up";
    case 121: return "Page Down";
    default: return {};
    }
}

std::string localChordLabel(std::uint16_t code, wire::KeyModifiers modifiers, const std::string& keyName) {
    using M = wire::KeyModifiers;
    const auto chord = localChord(code, modifiers, false);
    std::vector<std::string> names;
    if (chord.modifiers.contains(M::control)) names.emplace_back("Ctrl");
    if (chord.modifiers.contains(M::option)) names.emplace_back("Alt");
    if (chord.modifiers.contains(M::shift)) names.emplace_back("Shift");
    if (chord.modifiers.contains(M::command) || modifiers.contains(M::windows) || chord.code == PCKey::windows) names.emplace_back("Super");
    if (chord.code != PCKey::windows) {
        // The key as the chord posts it (Command+Left is Home): named where a shortcut list names
        // it, else by the caller's label when the key is the one asked for.
        std::string name = pcKeyName(chord.code);
        if (name.empty() && chord.code == code) name = keyName;
        if (!name.empty()) names.push_back(std::move(name));
    }
    return chordText(names);
}

std::string chordText(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += "+";
        out += name;
    }
    return out;
}

}  // namespace qm::input
