#include "platform/json_string/json_string.h"

#include <gtest/gtest.h>

namespace qm::json_string {
namespace {

TEST(JsonString, EscapesWhatJsonNeedsAndTheSlashOnlyWhenAsked) {
    struct Case {
        std::string_view text;
        Slash slash;
        std::string_view written;
    };
    const Case cases[] = {
        {"", Slash::asIs, R"("")"},
        {"plain \u00e9\u2713", Slash::asIs, "\"plain \u00e9\u2713\""},
        {R"(say "hi" \ bye)", Slash::asIs, R"("say \"hi\" \\ bye")"},
        {"\b\f\n\r\t", Slash::asIs, R"("\b\f\n\r\t")"},
        {std::string_view("\x00\x01\x1f\x7f", 4), Slash::asIs, "\"\\u0000\\u0001\\u001f\x7f\""},
        {"a/b", Slash::asIs, R"("a/b")"},
        {"a/b", Slash::escaped, R"("a\/b")"},
    };
    for (const auto& c : cases) {
        // Starting from a bracket shows that append adds to the string and leaves what is there.
        std::string out = "[";
        append(out, c.text, c.slash);
        EXPECT_EQ(out, "[" + std::string(c.written)) << c.written;
    }
}

}  // namespace
}  // namespace qm::json_string
