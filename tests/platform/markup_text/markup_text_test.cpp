#include "platform/markup_text/markup_text.h"

#include <gtest/gtest.h>

namespace qm::markup_text {
namespace {

TEST(MarkupText, EscapesTheFiveMarkupCharactersAndNothingElse) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text 42", "plain text 42"},
        {"a<b&c>\"d'", "a&lt;b&amp;c&gt;&quot;d&apos;"},
        // An entity already written is escaped again: the text is taken as it is, never as markup.
        {"&amp;>", "&amp;amp;&gt;"},
        {"Anna's <b>Phone</b> & co", "Anna&apos;s &lt;b&gt;Phone&lt;/b&gt; &amp; co"},
        // Other bytes pass untouched: multi-byte UTF-8, control characters, a NUL.
        {"caf\u00e9 \u201cx\u201d", "caf\u00e9 \u201cx\u201d"},
        {std::string_view("\t\n\x00\x7f", 4), std::string_view("\t\n\x00\x7f", 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.written) << c.text;
}

}  // namespace
}  // namespace qm::markup_text
