/*
 * Checks the text side of typing: a US key lookup and the mixed plan of key presses and text built
 * from it, a splitter that cuts text by UTF-16 length, and a committer that joins dictated
 * phrases. The plan and the splitter are static calls, and both answer malformed UTF-8 with an
 * empty list. The committer keeps state between calls, so in its tests the order of receive and
 * undoLast matters.
 */
#include "kit/input/dictation_committer.h"
#include "kit/input/keystroke_plan.h"
#include "kit/input/text_chunker.h"

#include <gtest/gtest.h>

namespace qm::input {
namespace {

using Key = KeystrokePlan::Key;

TEST(KeystrokePlan, UsLookupHoldsThePrintableAsciiOnTheirKeys) {
    const auto& lookup = KeystrokePlan::usLookup();
    // 0x20 to 0x7E makes 95 characters, so the size and the loop together show the lookup holds
    // those and nothing more.
    EXPECT_EQ(lookup.size(), 95u);
    for (char c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(lookup.contains(std::string(1, c))) << c;

    // The number picks the key and the flag adds shift: 1 and ! share 18. Numbers do not follow
    // the keyboard's order (5 is 23, 6 is 22).
    struct Case {
        const char* ch;
        Key want;
    } cases[] = {
        {"`", {50, false}}, {"~", {50, true}},  {"1", {18, false}},  {"!", {18, true}},   {"5", {23, false}},
        {"6", {22, false}}, {"^", {22, true}},  {"0", {29, false}},  {")", {29, true}},   {"-", {27, false}},
        {"_", {27, true}},  {"=", {24, false}}, {"+", {24, true}},   {"q", {12, false}},  {"Q", {12, true}},
        {"y", {16, false}}, {"t", {17, false}}, {"[", {33, false}},  {"{", {33, true}},   {"]", {30, false}},
        {"}", {30, true}},  {"\\", {42, false}}, {"|", {42, true}},  {"a", {0, false}},   {"h", {4, false}},
        {"g", {5, false}},  {";", {41, false}}, {":", {41, true}},   {"'", {39, false}},  {"\"", {39, true}},
        {"z", {6, false}},  {"b", {11, false}}, {"B", {11, true}},   {"n", {45, false}},  {"m", {46, false}},
        {",", {43, false}}, {"<", {43, true}},  {".", {47, false}},  {">", {47, true}},   {"/", {44, false}},
        {"?", {44, true}},  {" ", {49, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(lookup.at(c.ch), c.want) << c.ch;
}

TEST(KeystrokePlan, KeysWhereTheLookupHasThemTextElsewhere) {
    // An e followed by U+0301 is one character to the reader, so it goes out whole as text
    // although a bare e has a key.
    auto steps = KeystrokePlan::steps("Ab e\u0301\u00E9", KeystrokePlan::usLookup());
    std::vector<KeystrokePlan::Step> want{Key{0, true}, Key{11, false}, Key{49, false},
                                          KeystrokePlan::Text{"e\u0301"}, KeystrokePlan::Text{"\u00E9"}};
    EXPECT_EQ(steps, want);
    EXPECT_TRUE(KeystrokePlan::steps("", KeystrokePlan::usLookup()).empty());
    // One bad byte voids the whole plan, the valid a before it included.
    EXPECT_TRUE(KeystrokePlan::steps("a\xFF", KeystrokePlan::usLookup()).empty());
}

TEST(TextChunker, CutsByUtf16UnitsWithoutSplittingCharacters) {
    using V = std::vector<std::string>;
    // The limit gives way to whole characters: a four-unit flag passes a limit of 2, and 0 still
    // yields one character a chunk. In the last row three one-unit characters plus a two-unit
    // emoji make 5, over 4, so the cut falls before the emoji.
    struct Case {
        std::string text;
        std::size_t limit;
        V want;
    } cases[] = {
        {"abc", 2, {"ab", "c"}},
        {"", 5, {}},
        {"\U0001F1EB\U0001F1F7", 2, {"\U0001F1EB\U0001F1F7"}},  // a flag: four units, one character
        {"a\U0001F1EB\U0001F1F7b", 3, {"a", "\U0001F1EB\U0001F1F7", "b"}},
        {"e\u0301e\u0301", 3, {"e\u0301", "e\u0301"}},
        {"abc", 0, {"a", "b", "c"}},
        {std::string(45, 'x'), 20, {std::string(20, 'x'), std::string(20, 'x'), std::string(5, 'x')}},
        {"\u00E9\u2713\u6F22\U0001F600", 4, {"\u00E9\u2713\u6F22", "\U0001F600"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TextChunker::chunks(c.text, c.limit), c.want) << c.text;
    EXPECT_TRUE(TextChunker::chunks("ab\xC0", 4).empty());
}

TEST(DictationCommitter, CommitsFinalResultsWithSpacesWhereNeeded) {
    DictationCommitter d;
    EXPECT_EQ(d.receive("hel", false), "");
    EXPECT_EQ(d.volatileText(), "hel");
    EXPECT_EQ(d.committed(), "");
    EXPECT_EQ(d.receive("  hello\n", true), "hello");
    EXPECT_EQ(d.volatileText(), "");
    // The return value is just the piece to append, with its joining space when one is needed.
    EXPECT_EQ(d.receive("world", true), " world");
    EXPECT_EQ(d.receive(", then", true), ", then");
    EXPECT_EQ(d.receive(" \t\n", true), "");
    EXPECT_EQ(d.committed(), "hello world, then");
    for (const char* joined : {".", ";", ":", "!", "?", ")", "]", "}", "%", "\u2019s", "'s"}) {
        DictationCommitter e;
        e.receive("a", true);
        EXPECT_EQ(e.receive(joined, true), joined);
    }
    DictationCommitter f;
    // Interim text never reaches the committed text, so x starts it without a space.
    f.receive("ends with space ", false);
    f.receive("x", true);
    f.receive("\u3000y", true);  // ideographic space is trimmed too
    EXPECT_EQ(f.committed(), "x y");
}

TEST(DictationCommitter, UndoTakesBackTheLastPieceOnce) {
    DictationCommitter d;
    EXPECT_EQ(d.undoLast(), 0);
    d.receive("hello", true);
    d.receive("w\u00F6rld", true);
    // The count covers the joining space and takes ö as one: 1 + 5 = 6.
    EXPECT_EQ(d.undoLast(), 6);
    EXPECT_EQ(d.committed(), "hello");
    EXPECT_EQ(d.undoLast(), 0);
    EXPECT_EQ(d.committed(), "hello");
}

}  // namespace
}  // namespace qm::input
