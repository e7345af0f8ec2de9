/*
 * Carries UTF-8 into ICU's UTF-16 strings or into single code points, applies ICU's rules and
 * carries the result back. Malformed input takes one of two paths: whatever goes through
 * `codePoints` refuses it with nothing or false, while the functions that start with `fromUtf8`
 * repair it and go on. Case mapping and character breaks use the root locale, so the user's
 * language does not change them. The one-code-point tests read ICU's property tables and are the
 * parts the whole-text checks are built from.
 */
#include "kit/text/text_rules.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace qm::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool validUtf8(std::string_view utf8) { return codePoints(utf8).has_value(); }

}  // namespace

std::optional<std::u32string> codePoints(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    // ICU's offsets are signed 32-bit. A text of 2^31 bytes would get a negative length, skip the
    // loop and pass as valid empty text; the comparison refuses it.
    if (static_cast<std::size_t>(length) != utf8.size()) return std::nullopt;
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        // Moves `offset` past the sequence it read and makes `c` negative for an ill-formed one, a
        // sequence cut off at the end included.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return std::nullopt;
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::optional<std::vector<std::string>> characters(std::string_view utf8) {
    if (!validUtf8(utf8)) return std::nullopt;
    std::vector<std::string> out;
    if (utf8.empty()) return out;
    const icu::UnicodeString text = fromUtf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return std::nullopt;
    it->setText(text);
    std::int32_t start = it->first();
    // Boundaries are UTF-16 offsets, and each piece runs from one to the next. The letter e,
    // U+0301 and x have boundaries 0, 2 and 3, which gives two elements.
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.push_back(toUtf8(icu::UnicodeString(text, start, end - start)));
    return out;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    // fromUtf8 turns every bad sequence into U+FFFD, so the text is valid from here on.
    const icu::UnicodeString text = fromUtf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return toUtf8(text);
    it->setText(text);
    // `end` starts at 0, so a count of 0 gives an empty text. With "abc" and 2 it moves to 1, then
    // 2, and "ab" is returned; with 4 the iterator runs out and the whole text is.
    std::int32_t end = it->first();
    for (std::size_t n = 0; n < count; ++n) {
        const std::int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return toUtf8(text);
        end = next;
    }
    return toUtf8(icu::UnicodeString(text, 0, end));
}

bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = fromUtf8(utf8);
    text.toLower(icu::Locale::getRoot());
    return toUtf8(text);
}

std::string uppercased(std::string_view utf8) {
    icu::UnicodeString text = fromUtf8(utf8);
    // The full mapping can lengthen the text: "ß" becomes "SS".
    text.toUpper(icu::Locale::getRoot());
    return toUtf8(text);
}

bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isFormat(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

std::string withoutCharacters(std::string_view utf8, bool (*drop)(char32_t)) {
    const icu::UnicodeString text = fromUtf8(utf8);
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        if (!drop(static_cast<char32_t>(c))) kept.append(c);
        // A code point above U+FFFF fills two UTF-16 units, so the index moves by 1 or 2 and never
        // lands inside a pair.
        i += U16_LENGTH(c);
    }
    return toUtf8(kept);
}

std::string isolated(std::string_view utf8) {
    if (utf8.empty()) return {};
    return "\u2068" + withoutCharacters(utf8, [](char32_t c) { return c >= 0x2066 && c <= 0x2069; }) + "\u2069";
}

bool isNoncharacter(char32_t c) {
    // The mask drops the plane and the lowest bit, so one comparison finds both code points of a
    // pair: 0x1FFFE and 0x1FFFF both give 0xFFFE, while 0x1FFFD gives 0xFFFC.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c <= 0x10FFFF && (c & 0xFFFE) == 0xFFFE);
}

bool isUnassignedInUnicode32(char32_t c) {
    if (c > 0x10FFFF) return true;
    // Unassigned code points have the age 0.0; anything newer than 3.2 counts as unassigned then.
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (age[0] == 0 && age[1] == 0) return true;
    // The minor version matters for major version 3 alone: 2.1 and 3.2 give false, 4.0 gives true.
    if (age[0] != 3) return age[0] > 3;
    return age[1] > 2;
}

bool isWhitespaceOrNewline(char32_t c) {
    // These are control characters by category, so the separator test below would miss them. A tab
    // matches neither test: it gives false here but true in `isWhitespace` and `isBlank`.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool hasOnlyLegalCharacters(std::string_view utf8) {
    const auto points = codePoints(utf8);
    if (!points) return false;
    for (char32_t c : *points)
        if (isControlOrFormat(c) || isNoncharacter(c) || isUnassignedInUnicode32(c)) return false;
    return true;
}

std::string repairedUtf8(std::string_view bytes) { return toUtf8(fromUtf8(bytes)); }

// Binary properties reach wider than the letter categories: the Roman numeral U+2167 counts as
// alphabetic and uppercase although its category is a number.
bool isLetter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool isSpaceSeparator(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
bool isBlank(char32_t c) { return c == U'\t' || isSpaceSeparator(c); }

bool isTrimmed(std::string_view utf8) {
    const auto points = codePoints(utf8);
    if (!points) return false;
    // Has to come before `front()` and `back()`, which need at least one element.
    if (points->empty()) return true;
    return !isWhitespaceOrNewline(points->front()) && !isWhitespaceOrNewline(points->back());
}

}  // namespace qm::text
