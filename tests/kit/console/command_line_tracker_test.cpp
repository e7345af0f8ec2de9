#include "kit/console/command_line_tracker.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::console {
namespace {

std::optional<std::string> feed(CommandLineTracker& t, std::string_view bytes) {
    return t.typed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(CommandLineTracker, ReportsTheLineAtEnter) {
    struct Case {
        std::vector<std::string> calls;  // one call each; the answer of the last is checked
        std::optional<std::string> command;
        std::string lineAfter;
        bool reliableAfter;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {{"ls\r"}, "ls", "", true},
        {{"ls", "\r"}, "ls", "", true},
        {{"ls\n"}, "ls", "", true},
        {{"  ls -l  \r"}, "ls -l", "", true},
        {{"\xC2\xA0ls\xE3\x80\x80\r"}, "ls", "", true},  // every space separator is trimmed
        {{"   \r"}, none, "", true},
        {{"\r"}, none, "", true},
        {{"a\rb\r"}, "b", "", true},
        {{"a\rb"}, "a", "b", true},
        {{"lx\x7fs\r"}, "ls", "", true},
        {{"\x7f\x08ls\r"}, "ls", "", true},
        {{"l\ts\r"}, none, "", true},                    // Tab: could not follow
        {{"ab\x1b[Dc\r"}, none, "ab", false},           // nothing after ESC is looked at
        {{"ab\x1b[Dc\r", "\r"}, none, "", true},
        {{"abc\x03ls\r"}, "ls", "", true},
        {{"l\tx\x15ls\r"}, "ls", "", true},              // Control-U recovers
        {{"ab\x03"}, none, "", true},
        {{"a\x01" "b"}, none, "ab", false},
        {{"\xC3\xA9"}, none, "\xC3\xA9", true},
        {{"\xC3", "\xA9"}, none, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
        {{"e\xCC\x81\x7f"}, none, "", true},             // Backspace removes the whole cluster
        {{"x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\x7f"}, none, "x", true},
    };
    for (const auto& c : cases) {
        CommandLineTracker t;
        std::optional<std::string> last;
        for (const auto& call : c.calls) last = feed(t, call);
        std::string label;
        for (const auto& call : c.calls) label += "[" + call + "]";
        EXPECT_EQ(last, c.command) << label;
        EXPECT_EQ(t.line, c.lineAfter) << label;
        EXPECT_EQ(t.reliable, c.reliableAfter) << label;
    }
}

TEST(CommandLineTracker, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"\xC3", fffd},                       // truncated two-byte sequence
        {"\xE2\x82", fffd},                   // truncated three-byte sequence: one maximal subpart
        {"\xF0\x9F\x98", fffd},               // truncated four-byte sequence
        {"\xC0\xAF", fffd + fffd},            // overlong slash
        {"\xE0\x80\xAF", fffd + fffd + fffd}, // overlong, three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd}, // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xFF" "a", fffd + "a"},
        {"\x80\x80", fffd + fffd},
    };
    for (const auto& [bytes, text] : cases) {
        CommandLineTracker t;
        feed(t, bytes);
        EXPECT_EQ(t.line, text);
        EXPECT_EQ(feed(t, "\r"), text);
    }
}

TEST(CommandLineTracker, SuggestsFromHistory) {
    CommandLineTracker t;
    feed(t, "gi");
    const std::vector<std::string> history{"git status", "git status", "gi", "git push", "go"};
    EXPECT_EQ(t.suggestions(history, 5), (std::vector<std::string>{"git status", "git push"}));
    EXPECT_EQ(t.suggestions(history, 1), (std::vector<std::string>{"git status"}));
    EXPECT_TRUE(t.suggestions(history, 0).empty());

    CommandLineTracker empty;
    EXPECT_TRUE(empty.suggestions(history, 5).empty());
    CommandLineTracker lost;
    feed(lost, "g\t");
    EXPECT_EQ(lost.line, "g");
    EXPECT_TRUE(lost.suggestions(history, 5).empty());
    lost.reset();
    EXPECT_EQ(lost, CommandLineTracker{});
}

}  // namespace
}  // namespace qm::console
