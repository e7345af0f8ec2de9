/*
 * Checks the generated test picture: where its moving square stands for a frame index, which
 * colours lie on either side of its edges, and which sizes give no picture.
 */
#include "kit/media/test_pattern.h"

#include <gtest/gtest.h>

namespace qm::media {
namespace {

TEST(MediaTestPattern, SquareOrigin) {
    struct Case { int w, h; long long index; SquareOrigin want; };
    // The square is a fifth of the height, centred vertically, and moves 8 pixels an index: at 480
    // rows its size is 96, y is (480 - 96) / 2 = 192, and index 10 puts x at 80.
    const Case cases[] = {
        {640, 480, 10, {80, 192, 96}},
        {640, 480, 68, {0, 192, 96}},    // 544 wraps back to the left edge (range 544)
        {640, 30, 0, {0, 11, 8}},        // short pictures get an 8-pixel square
        {100, 500, 7, {0, 200, 100}},    // no room to move: x stays 0
        {100, 500, 123, {0, 200, 100}},
    };
    for (const Case& c : cases) EXPECT_EQ(TestPattern::squareOrigin(c.w, c.h, c.index), c.want) << c.index;
}

TEST(MediaTestPattern, SquareStaysInsideThePicture) {
    // 200 steps of 8 pixels over a range of 544 pass the wrap twice, at 68 and 136.
    for (long long index = 0; index < 200; ++index) {
        auto o = TestPattern::squareOrigin(640, 480, index);
        EXPECT_GE(o.x, 0);
        EXPECT_LE(o.x + o.size, 640);
    }
}

TEST(MediaTestPattern, Colours) {
    auto f = TestPattern::frame(640, 480, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->width(), 640);
    EXPECT_EQ(f->pixel(0, 0), (Bgra{255, 140, 91, 255}));
    EXPECT_EQ(f->pixel(0, 100), TestPattern::background);
    EXPECT_EQ(f->pixel(10, 200), TestPattern::square);
    EXPECT_EQ(f->pixel(639, 59), TestPattern::topBand[3]);
    EXPECT_EQ(f->pixel(639, 60), TestPattern::background);
    EXPECT_EQ(f->pixel(96, 200), TestPattern::background);  // just right of the square
    EXPECT_EQ(f->pixel(320, 10), TestPattern::topBand[2]);
}

TEST(MediaTestPattern, ImpossibleSizesGiveNothing) {
    EXPECT_FALSE(TestPattern::frame(0, 10, 0));
    EXPECT_FALSE(TestPattern::frame(10, -1, 0));
}

}  // namespace
}  // namespace qm::media
