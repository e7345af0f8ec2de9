// The keys of the on-screen keyboard and the built-in US (ANSI) layout, from which the tables that
// turn characters into keys (and keys into characters) are derived. The tables are built once on
// first use and shared read-only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/input/host_platform.h"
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

using KeyRows = std::vector<std::vector<KeyDefinition>>;

// A keyboard drawn in two halves: the left and the right part of every row, in row order.
struct SplitRows {
    KeyRows left;
    KeyRows right;
    friend bool operator==(const SplitRows&, const SplitRows&) = default;
};

namespace KeyboardLayout {
// The five ANSI rows, top to bottom.
const KeyRows& ansiRows();
// The bottom row of a PC keyboard: fn, ctrl, the Windows key, alt, space, alt, ctrl, arrows.
const std::vector<KeyDefinition>& pcBottomRow();
// The ANSI rows; for a PC the last one is the PC bottom row.
KeyRows rows(HostPlatform platform);
// Every key once: the ANSI rows, then the PC bottom row's keys whose ids are new (69 keys).
const std::vector<KeyDefinition>& allKeys();
// The ANSI rows cut into halves (rows 1-4 after 7, 6, 6 and 6 keys, row 5 through the middle of
// the space bar).
const SplitRows& splitRows();
SplitRows splitRows(HostPlatform platform);
}  // namespace KeyboardLayout

// The character keys of the ANSI rows by key code; a later key with the same code replaces an
// earlier one.
const std::unordered_map<std::uint16_t, KeyDefinition>& ansiKeysByCharacter();

}  // namespace qm::input
