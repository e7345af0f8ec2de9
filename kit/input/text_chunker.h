// Cuts a text into pieces of at most a given number of UTF-16 units without splitting a
// character (grapheme cluster); a character longer than the limit is a piece of its own. The event
// poster types text in pieces of 20. Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::input {

struct TextChunker {
    static constexpr std::size_t posterLimit = 20;

    // A limit below 1 counts as 1; text that is not UTF-8 gives no pieces.
    static std::vector<std::string> chunks(std::string_view text, std::size_t maxUTF16);
    // UTF-16 units of valid UTF-8 text.
    static std::size_t utf16Length(std::string_view utf8);
};

}  // namespace qm::input
