#include <gtest/gtest.h>
TEST(WgInterop, Placeholder) { GTEST_SKIP() << "not yet"; }
