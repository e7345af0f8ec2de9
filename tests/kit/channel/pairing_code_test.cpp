#include "kit/pairing/pairing_code.h"

#include <gtest/gtest.h>

namespace qm::pairing {
namespace {

TEST(PairingCode, KeepsNumbersAndNeedsExactlySixAsciiDigits) {
    struct Case {
        const char* text;
        const char* digits;  // nullptr: no code
    };
    const Case cases[] = {
        {"123456", "123456"},
        {"000042", "000042"},
        {"12 34-56", "123456"},
        {"code: 9a8b7c6d5e4f", "987654"},
        {"12345", nullptr},
        {"1234567", nullptr},
        {"", nullptr},
        // Arabic-Indic digits are numbers but not ASCII digits.
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", nullptr},
        {"12345\xD9\xA6", nullptr},
        // A superscript two is a number too, so it spoils an otherwise valid code.
        {"123456\xC2\xB2", nullptr},
        {"123\xFF" "456", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto code = PairingCode::make(c.text);
        if (c.digits == nullptr) {
            EXPECT_FALSE(code.has_value());
        } else {
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(code->digits(), c.digits);
        }
    }
    EXPECT_EQ(PairingCode::make("12-34-56"), PairingCode::make("123456"));
    EXPECT_NE(PairingCode::make("123456"), PairingCode::make("123457"));
}

}  // namespace
}  // namespace qm::pairing
