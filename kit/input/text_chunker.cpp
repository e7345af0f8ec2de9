/*
 * Counts UTF-16 units from the lead bytes of UTF-8 and fills pieces greedily, closing one just
 * before the character that would overflow it.
 */
#include "kit/input/text_chunker.h"

#include <algorithm>

#include "kit/text/text_rules.h"

namespace qm::input {

std::size_t TextChunker::utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs
    }
    return units;
}

std::vector<std::string> TextChunker::chunks(std::string_view text, std::size_t maxUTF16) {
    maxUTF16 = std::max<std::size_t>(maxUTF16, 1);
    std::vector<std::string> out;
    auto chars = text::characters(text);
    if (!chars) return out;
    std::string piece;
    std::size_t length = 0;
    for (const auto& c : *chars) {
        auto n = utf16Length(c);
        // The empty test stops an oversized first character from emitting an empty piece: with
        // limit 2, a 4-unit emoji and then "a" give two pieces.
        if (length + n > maxUTF16 && !piece.empty()) {
            out.push_back(std::move(piece));
            piece.clear();
            length = 0;
        }
        piece += c;
        length += n;
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

}  // namespace qm::input
