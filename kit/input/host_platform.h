// The kind of computer a remote control drives (a desktop running the host, or a PC), the
// Windows key, the symbols of a modifier set, each named action's title per platform, and the
// command line that pairs a PC. Pure data and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/input_types.h"

namespace qm::pairing {
class PairingCode;
}

namespace qm::input {

enum class HostPlatform { mac, windows };

namespace host_platform {
// The feature a PC announces.
inline constexpr std::string_view windowsFeature = "platform.windows";
inline constexpr std::array<HostPlatform, 2> allCases{HostPlatform::mac, HostPlatform::windows};

std::string_view rawValue(HostPlatform p);
// Exactly "mac" or "windows".
std::optional<HostPlatform> fromRawValue(std::string_view raw);
// "Computer" (a desktop running the host) or "PC".
std::string_view noun(HostPlatform p);
// `windows` when a feature equals "platform.windows" exactly, else `mac`.
HostPlatform fromAnnounced(const std::vector<std::string>& features);
}  // namespace host_platform

// Key codes of keys a Mac keyboard lacks, outside the Mac's 0-127.
namespace PCKey {
inline constexpr std::uint16_t windows = 256;
}

// ⌃ ⌥ ⇧ ⌘ ⊞ for the members present, always in that order.
std::string modifierSymbols(wire::KeyModifiers modifiers);

// The action's title on the platform, or nothing where the platform has no such action.
std::optional<std::string_view> actionTitle(wire::MacAction action, HostPlatform platform);
inline bool isActionAvailable(wire::MacAction action, HostPlatform platform) {
    return actionTitle(action, platform).has_value();
}

namespace PairingCommand {
// "quillmere-host pair " and the code's digits.
std::string forPC(const pairing::PairingCode& code);
}

}  // namespace qm::input

namespace qm::coding {
template <>
struct EnumNames<input::HostPlatform> {
    static constexpr std::array<std::string_view, 2> names{"mac", "windows"};
};
}  // namespace qm::coding
