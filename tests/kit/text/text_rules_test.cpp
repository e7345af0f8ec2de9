/*
 * Checks the text rules on raw UTF-8 strings and single code points: splitting into user-visible
 * characters, numeric and whitespace classes, lower-casing, and the tests for legal and trimmed
 * text. Bad UTF-8 gets a different outcome by function: splitting and decoding give an empty
 * result, the legality check says false, and taking a prefix puts in a replacement character.
 */
#include "kit/text/text_rules.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(TextRules, CharactersAreGraphemeClusters) {
    // "e" + combining acute, a flag of two regional indicators, a family joined by ZWJ, CR LF.
    const std::string text = "e\xCC\x81" "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" "a"
                             "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9" "\r\n";
    const auto chars = characters(text);
    ASSERT_TRUE(chars);
    // The five are the accented e, the flag, the plain a, the joined family and the CR LF pair.
    ASSERT_EQ(chars->size(), 5u);
    EXPECT_EQ((*chars)[0], "e\xCC\x81");
    EXPECT_EQ((*chars)[2], "a");
    EXPECT_EQ((*chars)[4], "\r\n");
    // The last byte starts a sequence that does not continue, so there is no list at all. An empty
    // string is valid and gives a list of length 0.
    EXPECT_FALSE(characters("ab\xC3"));
    EXPECT_EQ(characters("")->size(), 0u);

    // Two characters cover 11 bytes here: 3 for the accented e and 8 for the flag.
    EXPECT_EQ(prefixCharacters(text, 2), "e\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");
    EXPECT_EQ(prefixCharacters("abc", 80), "abc");
    // The stray byte becomes U+FFFD and counts as the third character. The literal is split so
    // that "cd" is not read as part of the hexadecimal escape.
    EXPECT_EQ(prefixCharacters("ab\xFF" "cd", 3), "ab\xEF\xBF\xBD");
}

TEST(TextRules, NumericTypeCoversEveryScriptAndForm) {
    // Beyond decimal digits this includes a superscript two, the fraction one half, a Roman
    // numeral and a Chinese numeral.
    for (char32_t c : {U'0', U'9', U'\u0661', U'\uFF11', U'\u00B2', U'\u00BD', U'\u2167', U'\u4E09'})
        EXPECT_TRUE(isNumeric(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : {U'a', U' ', U'-', U'\u0301', U'\u00AA'})
        EXPECT_FALSE(isNumeric(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(TextRules, LowerCasingIgnoresLanguageRules) {
    EXPECT_EQ(lowercased("ABC \xC3\x84"), "abc \xC3\xA4");
    // Root locale: dotless I stays a Turkish-only rule, so "I" becomes "i".
    EXPECT_EQ(lowercased("I"), "i");
    // Full mapping: capital I with dot above becomes i followed by a combining dot.
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");
}

TEST(TextRules, CharacterClasses) {
    // The flags are independent: a newline is both control and whitespace, while a tab counts as
    // control but not as whitespace.
    struct Case {
        char32_t c;
        bool controlOrFormat, noncharacter, unassigned32, space;
    };
    const Case cases[] = {
        {U'a', false, false, false, false},
        {U'\t', true, false, false, false},
        {U'\n', true, false, false, true},
        {U'\u0085', true, false, false, true},
        {U'\u00A0', false, false, false, true},
        {U'\u2028', false, false, false, true},
        {U'\u200B', true, false, false, false},     // zero width space: Cf
        {U'\uFEFF', true, false, false, false},
        {U'\uFDD0', false, true, false, false},
        {U'\uFFFE', false, true, false, false},
        {U'\U0010FFFF', false, true, false, false},  // a noncharacter since 2.0
        {U'\u0378', false, false, true, false},     // unassigned
        {U'\u20B9', false, false, true, false},     // rupee sign: Unicode 6.0
        {U'\U0001F600', false, false, true, false}, // emoji: Unicode 6.1
        {U'\u20AF', false, false, false, false},    // drachma sign: Unicode 3.0
        {U'\u0220', false, false, false, false},    // Unicode 3.2
        {U'\u0221', false, false, true, false},     // Unicode 4.0
    };
    for (const auto& c : cases) {
        // Adds the code point to failure messages, which would otherwise not tell the table rows
        // apart.
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
        EXPECT_EQ(isControlOrFormat(c.c), c.controlOrFormat);
        EXPECT_EQ(isNoncharacter(c.c), c.noncharacter);
        EXPECT_EQ(isUnassignedInUnicode32(c.c), c.unassigned32);
        EXPECT_EQ(isWhitespaceOrNewline(c.c), c.space);
    }
    EXPECT_TRUE(hasOnlyLegalCharacters("Anna's phone \xC3\xA9"));
    // The three texts fail for different reasons: a zero width space, an emoji that Unicode 3.2
    // does not assign, and invalid UTF-8.
    EXPECT_FALSE(hasOnlyLegalCharacters("a\xE2\x80\x8B" "b"));
    EXPECT_FALSE(hasOnlyLegalCharacters("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(hasOnlyLegalCharacters("a\xFF"));
    EXPECT_TRUE(isTrimmed("a b"));
    EXPECT_TRUE(isTrimmed(""));
    // The last two use the no-break space U+00A0 and the ideographic space U+3000, so trimming is
    // not limited to ASCII.
    for (const char* untrimmed : {" a", "a ", "a\n", "\xC2\xA0" "a", "a\xE3\x80\x80"}) EXPECT_FALSE(isTrimmed(untrimmed)) << untrimmed;
}

TEST(TextRules, CodePointsRefuseBadUtf8) {
    EXPECT_EQ(*codePoints("a\xC3\xA9"), std::u32string(U"a\u00E9"));
    // In order: a cut-off sequence, an overlong slash, the surrogate U+D800, and U+110000, which
    // is just above the highest code point.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) EXPECT_FALSE(codePoints(bad)) << bad;
}

}  // namespace
}  // namespace qm::text
