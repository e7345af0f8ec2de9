// Unicode rules for text that people type or that other devices send: user-perceived characters
// (grapheme clusters), numeric characters, lower-casing in the root locale, and the character
// classes names are checked against. Backed by ICU; pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// The code points of UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u32string> codePoints(std::string_view utf8);

// The text cut into user-perceived characters (extended grapheme clusters), each as its UTF-8
// bytes; nothing when the text is not valid UTF-8. A letter with combining marks is one element.
std::optional<std::vector<std::string>> characters(std::string_view utf8);

// The first `count` user-perceived characters of valid UTF-8 text (all of it when shorter);
// text that is not valid UTF-8 is first made valid, each bad sequence becoming U+FFFD.
std::string prefixCharacters(std::string_view utf8, std::size_t count);

// The character has a numeric type (decimal digits of any script, other numerals, fractions,
// superscripts and the like).
bool isNumeric(char32_t c);

// Lower case by the root locale's full mapping (no language-specific rules); text that is not
// valid UTF-8 is first made valid.
std::string lowercased(std::string_view utf8);
// Upper case likewise.
std::string uppercased(std::string_view utf8);

// General category Cc or Cf.
bool isControlOrFormat(char32_t c);
// General category Cf: bidi controls and isolates, zero-width joiners, soft hyphens and the like.
bool isFormat(char32_t c);
// The text with every code point `drop` picks removed; text that is not valid UTF-8 is first
// made valid, each bad sequence becoming U+FFFD.
std::string withoutCharacters(std::string_view utf8, bool (*drop)(char32_t));
// `utf8` set apart to stand in a sentence: between FIRST STRONG ISOLATE and POP DIRECTIONAL
// ISOLATE, without isolates of its own (U+2066-U+2069), so it cannot end the span early. An
// empty text stays empty.
std::string isolated(std::string_view utf8);
// One of the 66 noncharacters: U+FDD0-U+FDEF and the last two code points of every plane.
bool isNoncharacter(char32_t c);
// Not assigned in Unicode 3.2: unassigned today, or assigned only in a later version.
bool isUnassignedInUnicode32(char32_t c);
// General category Z (space, line and paragraph separators), U+000A-U+000D or U+0085.
bool isWhitespaceOrNewline(char32_t c);

// The bytes as text: valid UTF-8 unchanged, otherwise each maximal invalid subsequence replaced
// by one U+FFFD (the Unicode recommendation, which the other platforms' decoders follow too).
std::string repairedUtf8(std::string_view bytes);

// Character classes of one code point, as the rules that judge user-perceived characters read
// them from a character's first code point.
bool isLetter(char32_t c);           // Alphabetic
bool isUppercase(char32_t c);        // Uppercase
bool isLowercase(char32_t c);        // Lowercase
bool isWhitespace(char32_t c);       // White_Space
bool isSpaceSeparator(char32_t c);   // general category Zs
bool isBlank(char32_t c);            // a tab or a space separator

// Valid UTF-8 without Cc/Cf characters, noncharacters or characters unassigned in Unicode 3.2.
bool hasOnlyLegalCharacters(std::string_view utf8);
// The text equals itself with whitespace and line breaks trimmed from both ends (an empty text
// counts as trimmed); text that is not valid UTF-8 is not.
bool isTrimmed(std::string_view utf8);

}  // namespace qm::text
