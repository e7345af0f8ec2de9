/*
 * Translates USB HID usages into Mac virtual key codes and tracks one keyboard's held keys. A
 * press looks up the code, applies the remap and stores the code actually sent under its usage; a
 * release sends that stored code back. Modifier flags are not stored but worked out from the held
 * keys for each message, so the map must be updated before the flags are read.
 */
#include "kit/input/hid_key_map.h"

#include "kit/input/host_platform.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qm::input {

namespace {

using Pair = std::pair<std::int64_t, std::uint16_t>;

// Consecutive usages are filled from arrays by offset, scattered ones from pairs. Several usages
// may share one key code (49 and 50 both give 42), so the table cannot be inverted without loss.
const std::map<std::int64_t, std::uint16_t>& table() {
    static const std::map<std::int64_t, std::uint16_t> map = [] {
        std::map<std::int64_t, std::uint16_t> m;
        // a-z
        constexpr std::array<std::uint16_t, 26> letters{0,  11, 8,  2,  14, 3,  5, 4,  34, 38, 40, 37, 46,
                                                        45, 31, 35, 12, 15, 1,  17, 32, 9, 13, 7,  16, 6};
        // Usages 4 to 29 are a to z, so c is usage 6 and takes letters[2], which is 8.
        for (std::size_t i = 0; i < letters.size(); ++i) m[4 + std::int64_t(i)] = letters[i];
        // 1-9, 0
        constexpr std::array<std::uint16_t, 10> digits{18, 19, 20, 21, 23, 22, 26, 28, 25, 29};
        // The digit row starts at 1 and ends with 0: usage 30 gives 18, usage 39 gives 29.
        for (std::size_t i = 0; i < digits.size(); ++i) m[30 + std::int64_t(i)] = digits[i];
        constexpr std::array<Pair, 18> punctuation{{{40, 36}, {41, 53}, {42, 51}, {43, 48}, {44, 49}, {45, 27},
                                                    {46, 24}, {47, 33}, {48, 30}, {49, 42}, {50, 42}, {51, 41},
                                                    {52, 39}, {53, 50}, {54, 43}, {55, 47}, {56, 44}, {57, 57}}};
        for (auto [u, k] : punctuation) m[u] = k;
        constexpr std::array<std::uint16_t, 12> functionKeys{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (std::size_t i = 0; i < functionKeys.size(); ++i) m[58 + std::int64_t(i)] = functionKeys[i];
        constexpr std::array<Pair, 13> navigation{{{70, 105}, {71, 107}, {72, 113}, {73, 114}, {74, 115}, {75, 116},
                                                   {76, 117}, {77, 119}, {78, 121}, {79, 124}, {80, 123}, {81, 125},
                                                   {82, 126}}};
        for (auto [u, k] : navigation) m[u] = k;
        constexpr std::array<Pair, 9> keypad{{{83, 71}, {84, 75}, {85, 67}, {86, 78}, {87, 69}, {88, 76}, {98, 82},
                                              {99, 65}, {103, 81}}};
        for (auto [u, k] : keypad) m[u] = k;
        // Keypad 1 to 9 are usages 89 to 97. The codes jump from 89 to 91, so they cannot be
        // computed from the usage; keypad 0 is usage 98 above.
        constexpr std::array<std::uint16_t, 9> keypadDigits{83, 84, 85, 86, 87, 88, 89, 91, 92};
        for (std::size_t i = 0; i < keypadDigits.size(); ++i) m[89 + std::int64_t(i)] = keypadDigits[i];
        m[133] = 95;
        m[100] = 10;
        // F13 to F15 get the same codes as usages 70 to 72 above: 105, 107 and 113.
        constexpr std::array<std::uint16_t, 8> upperFunctionKeys{105, 107, 113, 106, 64, 79, 80, 90};
        for (std::size_t i = 0; i < upperFunctionKeys.size(); ++i) m[104 + std::int64_t(i)] = upperFunctionKeys[i];
        constexpr std::array<Pair, 7> media{{{127, 74}, {128, 72}, {129, 73}, {135, 94}, {137, 93}, {144, 104}, {145, 102}}};
        for (auto [u, k] : media) m[u] = k;
        constexpr std::array<Pair, 8> modifierKeys{{{224, 59}, {225, 56}, {226, 58}, {227, 55}, {228, 62}, {229, 60},
                                                    {230, 61}, {231, 54}}};
        for (auto [u, k] : modifierKeys) m[u] = k;
        return m;
    }();
    return map;
}

bool isModifierUsage(std::int64_t usage) { return usage >= 224 && usage <= 231; }

}  // namespace

namespace HIDKeyMap {

std::optional<std::uint16_t> keyCode(std::int64_t usage) {
    const auto& t = table();
    const auto found = t.find(usage);
    // Absence needs its own value because 0 is a real key code, that of the letter a.
    if (found == t.end()) return std::nullopt;
    return found->second;
}

// Left and right keys give the same flag. The keyboard's remap is not applied here;
// HardwareKeyboardState::modifiers() does that.
std::optional<wire::KeyModifiers> modifier(std::int64_t usage) {
    switch (usage) {
    case 224:
    case 228: return wire::KeyModifiers(wire::KeyModifiers::control);
    case 225:
    case 229: return wire::KeyModifiers(wire::KeyModifiers::shift);
    case 226:
    case 230: return wire::KeyModifiers(wire::KeyModifiers::option);
    case 227:
    case 231: return wire::KeyModifiers(wire::KeyModifiers::command);
    default: return std::nullopt;
    }
}

const std::vector<std::int64_t>& usages() {
    static const std::vector<std::int64_t> all = [] {
        std::vector<std::int64_t> v;
        // The map iterates in key order, which makes the list ascending.
        for (const auto& [u, k] : table()) v.push_back(u);
        return v;
    }();
    return all;
}

}  // namespace HIDKeyMap

// Reads the remap at the time of the call, while held codes keep the remap in force when they were
// pressed. With both options on, Control reports command and Command reports windows.
wire::KeyModifiers HardwareKeyboardState::modifiers() const {
    std::uint8_t raw = capsLock ? wire::KeyModifiers::capsLock : 0;
    for (const auto& [usage, code] : held) {
        switch (usage) {
        case 225:
        case 229: raw |= wire::KeyModifiers::shift; break;
        case 226:
        case 230: raw |= wire::KeyModifiers::option; break;
        case 227:
        case 231: raw |= remap.commandAsWindows ? wire::KeyModifiers::windows : wire::KeyModifiers::command; break;
        case 224:
        case 228: raw |= remap.controlAsCommand ? wire::KeyModifiers::command : wire::KeyModifiers::control; break;
        default: break;
        }
    }
    return wire::KeyModifiers(raw);
}

std::vector<wire::WireMessage> HardwareKeyboardState::press(std::int64_t usage) {
    // A repeated press of a held key sends nothing, so it neither toggles Caps Lock again nor
    // overwrites the stored code.
    if (held.contains(usage)) return {};
    const auto code = HIDKeyMap::keyCode(usage);
    if (!code) return {};
    std::uint16_t send = *code;
    // Both Command keys send the one Windows code. Control instead takes the Command code of its
    // own side, 55 left and 54 right, as the table gives for usages 227 and 231.
    if (remap.commandAsWindows && (usage == 227 || usage == 231)) send = PCKey::windows;
    else if (remap.controlAsCommand && usage == 224) send = 55;
    else if (remap.controlAsCommand && usage == 228) send = 54;
    // Caps Lock is a toggle: it flips on press, and release leaves it alone.
    if (usage == 57) capsLock = !capsLock;
    // Recorded before modifiers() runs, so pressing Shift already reports shift in its own
    // key-down.
    held[usage] = send;
    return {wire::msg::KeyDown{send, modifiers()}};
}

std::vector<wire::WireMessage> HardwareKeyboardState::release(std::int64_t usage) {
    const auto found = held.find(usage);
    if (found == held.end()) return {};
    const std::uint16_t code = found->second;
    // Erased first, so a modifier's key-up no longer carries its own flag unless its twin on the
    // other side is still held.
    held.erase(found);
    return {wire::msg::KeyUp{code, modifiers()}};
}

std::vector<wire::WireMessage> HardwareKeyboardState::releaseAll() {
    // Usages are collected first because release() erases from the map, which must not happen
    // while iterating over it.
    std::vector<std::int64_t> order;
    for (const auto& [usage, code] : held)
        if (!isModifierUsage(usage)) order.push_back(usage);
    for (const auto& [usage, code] : held)
        if (isModifierUsage(usage)) order.push_back(usage);
    std::vector<wire::WireMessage> out;
    // With A and left Shift held, this sends key-up 0 with shift, then key-up 56 without it. The
    // letter is released under the modifiers it was held with, and capsLock stays as it was.
    for (auto usage : order) {
        auto messages = release(usage);
        for (auto& m : messages) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace qm::input
