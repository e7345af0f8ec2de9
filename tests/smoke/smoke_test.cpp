#include <gtest/gtest.h>

// Proves the test harness itself runs: a build with no suites would otherwise look green.
TEST(Harness, Runs) { EXPECT_EQ(2 + 2, 4); }
