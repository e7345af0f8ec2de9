/*
 * Checks number formatting under two ICU default locales, with the previous locale put back after
 * the test.
 */
#include "kit/text/numbers.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace qm::text {
namespace {

class LocalizedNumber : public ::testing::Test {
protected:
    // ICU's default locale belongs to the whole process, so without this step later tests would
    // inherit German formatting.
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    static void use(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
    // Initialised with the fixture, before the test body changes the default.
    icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(LocalizedNumber, AtMostTheAskedFractionDigitsInTheLocalesForm) {
    use("en_US");
    EXPECT_EQ(localizedNumber(2, 1), "2");
    EXPECT_EQ(localizedNumber(1.25, 1), "1.2");  // half-even
    EXPECT_EQ(localizedNumber(1.26, 1), "1.3");
    EXPECT_EQ(localizedNumber(0.04, 1), "0");
    // Half-even again: -2.5 goes to the even neighbour -2.
    EXPECT_EQ(localizedNumber(-2.5, 0), "-2");
    EXPECT_EQ(localizedNumber(30000, 1), "30,000");
    use("de_DE");
    EXPECT_EQ(localizedNumber(1.26, 1), "1,3");
    EXPECT_EQ(localizedNumber(2, 1), "2");
}

}  // namespace
}  // namespace qm::text
