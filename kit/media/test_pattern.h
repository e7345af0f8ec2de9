// A synthetic moving picture (coloured top band, background, a square sliding right) that lets
// the video path run without a screen capture. Stateless; callable from any thread.
#pragma once

#include <optional>

#include "kit/media/pixel_buffer.h"

namespace qm::media {

struct SquareOrigin {
    int x = 0;
    int y = 0;
    int size = 0;
    friend constexpr bool operator==(const SquareOrigin&, const SquareOrigin&) = default;
};

namespace TestPattern {

inline constexpr Bgra background{26, 20, 18, 255};
inline constexpr Bgra topBand[4] = {
    {255, 140, 91, 255},
    {197, 230, 46, 255},
    {255, 123, 157, 255},
    {59, 176, 255, 255},
};
inline constexpr Bgra square{48, 48, 255, 255};

// Where the moving square of frame `index` sits, and its size.
SquareOrigin squareOrigin(int width, int height, long long index);

// Frame `index` of the pattern, or nothing when no picture of that size can be made.
std::optional<PixelBuffer> frame(int width, int height, long long index);

}  // namespace TestPattern
}  // namespace qm::media
