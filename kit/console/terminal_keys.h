// What a terminal sends to its shell for a key press: the special keys with their escape
// sequences, control bytes of control-key combinations, option as a meta key, and the translator
// that turns the key and text messages of a console client into bytes for the shell. Pure
// functions and constant tables built once; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/wire/input_types.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::console {

using Bytes = std::vector<std::uint8_t>;

enum class TerminalKey {
    escape, tab, backTab, enter, backspace, deleteForward,
    up, down, left, right, home, end, pageUp, pageDown, insert,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};

inline constexpr std::size_t terminalKeyCount = 27;

// Every key in declaration order.
const std::array<TerminalKey, terminalKeyCount>& allTerminalKeys();
// The key whose case name is exactly `rawValue`, or nothing.
std::optional<TerminalKey> terminalKeyNamed(std::string_view rawValue);
std::string_view rawValue(TerminalKey key);

// The key's sequence; only the six cursor keys (up, down, left, right, home, end) change in
// application-cursor mode, from CSI to SS3.
Bytes bytes(TerminalKey key, bool applicationCursor);

// The control byte of a character made of exactly one code point (a-z give 1-26; space, 2 and @
// give 0; 3 [, 4 \, 5 ], 6 ^ give 1B-1E; -, 7 and _ give 1F; 8 and ? give 7F), or nothing.
std::optional<std::uint8_t> controlByte(std::string_view character);

struct TerminalKeyTranslator {
    // The bytes of a keyDown or a non-empty typeText for the shell; nothing for any other message
    // (keyUp included) and for keys without a meaning in a terminal.
    static std::optional<Bytes> bytes(const wire::WireMessage& message, bool applicationCursor);
    // The special key of a Mac key code; function turns Delete and the arrows into their
    // extended-keyboard twins, shift turns Tab into back-tab.
    static std::optional<TerminalKey> terminalKey(std::uint16_t keyCode, wire::KeyModifiers modifiers);
    // One key press: command gives nothing; cursor keys with shift, option or control carry the
    // xterm modifier parameter (CSI 1 ; m X); otherwise option is a meta key (ESC in front).
    static std::optional<Bytes> keyBytes(std::uint16_t keyCode, wire::KeyModifiers modifiers, bool applicationCursor);
};

}  // namespace qm::console

namespace qm::coding {
template <>
struct EnumNames<console::TerminalKey> {
    static constexpr std::array<std::string_view, console::terminalKeyCount> names{
        "escape", "tab",   "backTab", "enter",  "backspace", "deleteForward", "up",
        "down",   "left",  "right",   "home",   "end",       "pageUp",        "pageDown",
        "insert", "f1",    "f2",      "f3",     "f4",        "f5",            "f6",
        "f7",     "f8",    "f9",      "f10",    "f11",       "f12",
    };
};
}  // namespace qm::coding

template <>
struct std::hash<qm::console::TerminalKey> {
    std::size_t operator()(qm::console::TerminalKey key) const {
        return std::hash<std::string_view>{}(qm::console::rawValue(key));
    }
};
