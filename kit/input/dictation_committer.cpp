/*
 * Commits final dictation results piece by piece and remembers the latest piece so that it can be
 * undone. A final result is trimmed, given a leading space if the join needs one, then both
 * appended to the committed text and returned for typing. The remembered piece is therefore the
 * tail of the committed text, which undo relies on.
 */
#include "kit/input/dictation_committer.h"

#include <string_view>

#include "kit/text/text_rules.h"

namespace qm::input {

namespace {

// The code point that starts at `i` and its length in bytes (valid UTF-8).
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and each further byte adds six bits: E2 80 99 gives 2, then
    // 0x80, then 0x2019. The string must not be empty at `i`.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, n};
}

std::size_t lastCodePointStart(std::string_view s) {
    std::size_t i = s.size();
    while (i > 0) {
        --i;
        // Bytes of the form 10xxxxxx continue a code point, so step back past them.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
    }
    return i;
}

// White space and line breaks, the tab included.
bool isBlank(char32_t c) { return c == U'\t' || text::isWhitespaceOrNewline(c); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty()) {
        auto [cp, n] = decodeAt(s, 0);
        if (!isBlank(cp)) break;
        s.remove_prefix(std::min(n, s.size()));
    }
    while (!s.empty()) {
        auto start = lastCodePointStart(s);
        if (!isBlank(decodeAt(s, start).first)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

// Closing punctuation and apostrophes attach to the word before them.
bool joinsWithoutSpace(char32_t first) {
    switch (first) {
        case U',': case U'.': case U';': case U':': case U'!': case U'?': case U')': case U']': case U'}':
        case U'%': case U'\u2019': case U'\'':
            return true;
        default: return false;
    }
}

}  // namespace

std::string DictationCommitter::receive(std::string_view text, bool isFinal) {
    if (!isFinal) {
        volatile_ = std::string(text);
        return {};
    }
    // A final result replaces the pending partial one, even when nothing gets committed.
    volatile_.clear();
    if (!text::codePoints(text)) return {};  // not UTF-8: nothing to type
    auto body = trimmed(text);
    if (body.empty()) return {};
    // "Hello", then " world ", then "." yield "Hello", " world" and ".". The very first piece gets
    // no space.
    bool spaced = !committed_.empty() &&
                  !isBlank(decodeAt(committed_, lastCodePointStart(committed_)).first) &&
                  !joinsWithoutSpace(decodeAt(body, 0).first);
    std::string piece(spaced ? 1 : 0, ' ');
    piece.append(body.data(), body.size());
    committed_ += piece;
    lastSegment_ = piece;
    return piece;
}

std::int64_t DictationCommitter::undoLast() {
    if (lastSegment_.empty()) return 0;
    auto chars = text::characters(lastSegment_);
    // The count includes the leading space, so " world" gives 6.
    std::int64_t n = chars ? static_cast<std::int64_t>(chars->size()) : 0;
    // The segment is the tail of the committed text, byte for byte.
    committed_.resize(committed_.size() - lastSegment_.size());
    // Only one step can be undone: a second call returns 0 until another piece is committed.
    lastSegment_.clear();
    return n;
}

}  // namespace qm::input
