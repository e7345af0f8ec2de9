/*
 * Turns platform, modifier and action values into fixed words and symbols, and reads a platform
 * back from its raw name or from announced features. The functions share no state. The title
 * lookup also settles whether an action is available, because the header's availability test only
 * asks whether a title came back.
 */
#include "kit/input/host_platform.h"

#include <algorithm>

#include "kit/channel/pairing_code.h"

namespace qm::input {

using wire::KeyModifiers;
using wire::MacAction;

std::string_view host_platform::rawValue(HostPlatform p) { return p == HostPlatform::mac ? "mac" : "windows"; }

std::optional<HostPlatform> host_platform::fromRawValue(std::string_view raw) {
    if (raw == "mac") return HostPlatform::mac;
    if (raw == "windows") return HostPlatform::windows;
    return std::nullopt;
}

std::string_view host_platform::noun(HostPlatform p) { return p == HostPlatform::mac ? "Computer" : "PC"; }

HostPlatform host_platform::fromAnnounced(const std::vector<std::string>& features) {
    // One exact match anywhere in the list is enough; an empty list, or one with only other
    // features, gives mac.
    bool pc = std::any_of(features.begin(), features.end(), [](const std::string& f) { return f == windowsFeature; });
    return pc ? HostPlatform::windows : HostPlatform::mac;
}

std::string modifierSymbols(KeyModifiers modifiers) {
    // The order of the symbols comes from this table and not from the bit values, so a set of
    // command and shift gives ⇧⌘.
    static constexpr std::pair<std::uint8_t, std::string_view> order[] = {
        {KeyModifiers::control, "\u2303"}, {KeyModifiers::option, "\u2325"}, {KeyModifiers::shift, "\u21E7"},
        {KeyModifiers::command, "\u2318"}, {KeyModifiers::windows, "\u229E"},
    };
    std::string out;
    for (auto [bit, symbol] : order)
        if (modifiers.contains(bit)) out += symbol;
    return out;
}

std::optional<std::string_view> actionTitle(MacAction action, HostPlatform platform) {
    struct Titles {
        std::string_view mac;
        std::string_view windows;  // empty: not on a PC
    };
    // Indexed by the numeric value of MacAction, so the rows must stay in the enum's order. The
    // assertion below catches a missing or extra row, but not two rows swapped.
    static constexpr Titles titles[] = {
        {"Overview", "Task View"},
        {"App Windows", ""},
        {"Search", "Start"},
        {"Show Desktop", "Show Desktop"},
        {"Next Workspace", "Next Desktop"},
        {"Previous Workspace", "Previous Desktop"},
        {"Lock Screen", "Lock PC"},
        {"Sleep Display", ""},
        {"Close Window", "Close Window"},
        {"Minimize", "Minimize"},
        {"Hide App", ""},
        {"Quit App", "Close App"},
        {"Force Quit", "Task Manager"},
        {"Volume Up", "Volume Up"},
        {"Volume Down", "Volume Down"},
        {"Mute", "Mute"},
        {"Play/Pause", "Play/Pause"},
        {"Next Track", "Next Track"},
        {"Previous Track", "Previous Track"},
        {"Brightness Up", ""},
        {"Brightness Down", ""},
        {"Switch App", "Switch App"},
        {"Dictation", "Voice Typing"},
        {"Do Not Disturb", ""},
        {"Applications", "Start"},
        {"Back", "Back"},
        {"Forward", "Forward"},
        {"Notifications", "Notifications"},
    };
    static_assert(std::size(titles) == static_cast<std::size_t>(MacAction::notificationCenter) + 1);
    auto index = static_cast<std::size_t>(action);
    // A value past the last row yields nothing instead of reading beyond the table.
    if (index >= std::size(titles)) return std::nullopt;
    auto title = platform == HostPlatform::mac ? titles[index].mac : titles[index].windows;
    // Row 1 has an empty Windows title, so that action gives "App Windows" on a Mac and nothing on
    // a PC.
    if (title.empty()) return std::nullopt;
    return title;
}

std::string PairingCommand::forPC(const pairing::PairingCode& code) { return "quillmere-host pair " + code.digits(); }

}  // namespace qm::input
