// How a text is typed on a keyboard: a key press (with Shift when needed) for each character the
// lookup has a key for, a text insertion of that one character otherwise. The lock screen's
// password typing uses it. Pure functions and a table built once; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qm::input {

struct KeystrokePlan {
    struct Key {
        std::uint16_t code = 0;
        bool shift = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text;  // one character
        friend bool operator==(const Text&, const Text&) = default;
    };
    using Step = std::variant<Key, Text>;
    // Character (its UTF-8 text) to key.
    using Lookup = std::unordered_map<std::string, Key>;

    // The 95 printable ASCII characters on the US keys of the ANSI rows.
    static const Lookup& usLookup();
    // One step per character (grapheme cluster); text that is not UTF-8 gives no steps.
    static std::vector<Step> steps(std::string_view text, const Lookup& lookup);
};

}  // namespace qm::input
