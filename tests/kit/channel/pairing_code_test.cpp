#include "kit/channel/pairing_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>
#include <vector>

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
        {" 123 456\n", "123456"},
        {"123-456", "123456"},
        // Full-width digit one.
        {"12345\xEF\xBC\x91", nullptr},
        // A digit with a combining acute accent is one character that is not ASCII.
        {"123456\xCC\x81", nullptr},
        {"12345" "6\xCC\x81", nullptr},
        // A vulgar fraction one half among six digits makes seven numbers.
        {"123456\xC2\xBD", nullptr},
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

// Hands out fixed 32-bit values, so the sampler's edges can be driven exactly.
struct ScriptedGenerator {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }
    std::vector<std::uint32_t> values;
    std::size_t next = 0;
    std::uint32_t operator()() { return values.at(next++); }
};

TEST(PairingCode, RandomCodesAreUnbiasedAtTheSamplersEdges) {
    struct Case {
        std::vector<std::uint32_t> draws;
        const char* description;
        std::size_t used;
    };
    const Case cases[] = {
        {{42}, "000 042", 1},
        {{0}, "000 000", 1},
        // The last accepted value maps to 999999; the first rejected ones are drawn again.
        {{PairingCode::rejectionLimit - 1}, "999 999", 1},
        {{PairingCode::rejectionLimit, 7}, "000 007", 2},
        {{0xFFFFFFFFu, PairingCode::rejectionLimit + 5, 123456}, "123 456", 3},
    };
    for (const auto& c : cases) {
        ScriptedGenerator generator{c.draws};
        const PairingCode code = PairingCode::random(generator);
        EXPECT_EQ(code.description(), c.description);
        EXPECT_EQ(generator.next, c.used);
    }
    // Every accepted 32-bit value hits each code equally often: the limit is a whole multiple.
    EXPECT_EQ(PairingCode::rejectionLimit % 1000000u, 0u);
    EXPECT_GT(0x100000000ull - PairingCode::rejectionLimit, 0ull);
    EXPECT_LT(0x100000000ull - PairingCode::rejectionLimit, 1000000ull);
}

TEST(PairingCode, SystemRandomCodesAreValidAndVary) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const PairingCode code = PairingCode::random();
        EXPECT_EQ(PairingCode::make(code.digits()), code);
        EXPECT_EQ(code.digits().size(), static_cast<std::size_t>(PairingCode::length));
        seen.insert(code.digits());
    }
    EXPECT_GT(seen.size(), 60u);
    EXPECT_EQ(std::hash<PairingCode>{}(*PairingCode::make("12 34 56")), std::hash<PairingCode>{}(*PairingCode::make("123456")));
}

}  // namespace
}  // namespace qm::pairing
