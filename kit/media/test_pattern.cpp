/*
 * Draws a test picture whose square moves eight pixels right per index and wraps around before it
 * would leave the picture. A frame depends only on its size and index, so frames can be made in
 * any order.
 */
#include "kit/media/test_pattern.h"

#include <algorithm>

namespace qm::media::TestPattern {

SquareOrigin squareOrigin(int width, int height, long long index) {
    const int size = height < 40 ? 8 : height / 5;
    long long range = static_cast<long long>(width) - size;
    // A picture barely wider than the square, or narrower, leaves no room to move; a range of 1
    // holds x at 0.
    if (range < 2) range = 1;
    // A negative frame index still lands inside the picture.
    long long x = (index % range) * 8 % range;
    if (x < 0) x += range;
    return SquareOrigin{static_cast<int>(x), height / 2 - size / 2, size};
}

std::optional<PixelBuffer> frame(int width, int height, long long index) {
    auto buffer = PixelBuffer::make(width, height);
    if (!buffer) return std::nullopt;
    const SquareOrigin sq = squareOrigin(width, height, index);
    const int bandRows = height / 8;
    for (int i = 0; i < height; ++i) {
        for (int j = 0; j < width; ++j) {
            Bgra colour = background;
            if (i < bandRows) {
                const long long quarter = std::min<long long>(4LL * j / width, 3);
                colour = topBand[quarter];
            }
            if (j >= sq.x && j < sq.x + sq.size && i >= sq.y && i < sq.y + sq.size) colour = square;
            buffer->setPixel(j, i, colour);
        }
    }
    return buffer;
}

}  // namespace qm::media::TestPattern
