/*
 * Checks which clipboard texts may cross between this side and a device: localChanged and
 * remoteChanged return the text to pass on, or nothing. Both compare with and update one last-seen
 * text, which stops echoes, so the order of calls in a test matters.
 */
#include <gtest/gtest.h>

#include "kit/clipboard/clipboard_sync.h"

namespace qm::clipboard {
namespace {

using Text = std::optional<std::string>;

TEST(ClipboardSync, EmptyMissingAndOversizedTextsAreNeverShared) {
    const std::string limit(ClipboardSync::maxLength, 'a');
    const std::string over(ClipboardSync::maxLength + 1, 'a');
    std::string accents;  // é is two UTF-8 bytes: the limit counts bytes, not characters
    // 1,000,000 bytes in 500,000 characters still pass; one more é makes 1,000,002 and is refused.
    for (int i = 0; i < 500'000; ++i) accents += "\xC3\xA9";
    struct Case {
        Text text;
        bool passes;
    } cases[] = {
        {std::nullopt, false}, {std::string(), false}, {limit, true}, {over, false}, {accents, true}, {accents + "\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        // A fresh object per case, since a text seen earlier could cause a refusal that has
        // nothing to do with length.
        ClipboardSync sync;
        EXPECT_EQ(sync.localChanged(c.text).has_value(), c.passes) << (c.text ? c.text->size() : 0);
        if (c.text && !c.text->empty()) {
            ClipboardSync other;
            EXPECT_EQ(other.remoteChanged(*c.text).has_value(), c.passes) << c.text->size();
        }
    }
}

TEST(ClipboardSync, ATextThatCrossedOnceDoesNotComeBack) {
    ClipboardSync sync;
    EXPECT_EQ(sync.remoteChanged("x"), Text("x"));
    EXPECT_EQ(sync.localChanged(Text("x")), std::nullopt);  // the device's text seen on the clipboard
    EXPECT_EQ(sync.localChanged(Text("y")), Text("y"));
    EXPECT_EQ(sync.remoteChanged("y"), std::nullopt);  // the device echoing what it got
    EXPECT_EQ(sync.localChanged(Text("y")), std::nullopt);  // copied twice in a row: sent once
}

TEST(ClipboardSync, ARejectedTextKeepsTheLastSeen) {
    ClipboardSync sync;
    ASSERT_TRUE(sync.remoteChanged("x"));
    EXPECT_FALSE(sync.localChanged(std::string(ClipboardSync::maxLength + 1, 'b')));
    EXPECT_FALSE(sync.localChanged(std::string()));
    // Had a refused text replaced "x" as last seen, this call would send "x" back to the device it
    // came from.
    EXPECT_EQ(sync.localChanged(Text("x")), std::nullopt);
    EXPECT_EQ(sync.lastSeen(), Text("x"));
}

}  // namespace
}  // namespace qm::clipboard
