// The keys of the on-screen keyboard and the built-in US (ANSI) layout, from which the tables that
// turn characters into keys (and keys into characters) are derived. The tables are built once on
// first use and shared read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/wire/input_types.h"

namespace qm::input {

struct KeyDefinition {
    enum class KindTag { character, modifier, special };
    struct Kind {
        KindTag tag = KindTag::character;
        wire::KeyModifiers modifiers;  // the bits a modifier key stands for
        static Kind character() { return {KindTag::character, {}}; }
        static Kind modifier(std::uint8_t bits) { return {KindTag::modifier, wire::KeyModifiers(bits)}; }
        static Kind special() { return {KindTag::special, {}}; }
        friend bool operator==(const Kind&, const Kind&) = default;
    };

    std::string label;
    std::optional<std::string> shiftedLabel;
    std::uint16_t keyCode = 0;  // the Mac virtual key code
    Kind kind;
    double width = 1.0;  // in key units, a letter key being 1.0

    // The label followed by the key code in decimal, e.g. "q12".
    std::string id() const { return label + std::to_string(keyCode); }

    friend bool operator==(const KeyDefinition&, const KeyDefinition&) = default;
};

namespace KeyboardLayout {
// The five ANSI rows, top to bottom.
const std::vector<std::vector<KeyDefinition>>& ansiRows();
}  // namespace KeyboardLayout

// The character keys of the ANSI rows by key code; a later key with the same code replaces an
// earlier one.
const std::unordered_map<std::uint16_t, KeyDefinition>& ansiKeysByCharacter();

}  // namespace qm::input
