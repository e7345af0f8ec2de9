// Drawing the pointer into a captured picture: a picture of premultiplied ARGB pixels blended over
// a frame of BGRA pixels, its top left corner at (left, top); what falls outside the frame is
// left out. Shared by the grabbers that carry the pointer beside the picture (XFixes, PipeWire's
// cursor metadata).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qm::platform_capture {

// `argbAt(x, y)` gives the pointer picture's pixel.
template <class ArgbAt>
void blendCursor(std::uint8_t* bgra, std::size_t bytesPerRow, int frameWidth, int frameHeight, int left, int top,
                 int width, int height, ArgbAt&& argbAt) {
    for (int cy = 0; cy < height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= frameHeight) continue;
        for (int cx = 0; cx < width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= frameWidth) continue;
            const std::uint32_t argb = argbAt(cx, cy);
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* p = bgra + std::size_t(y) * bytesPerRow + std::size_t(x) * 4;
            const std::uint32_t inverse = 255 - alpha;
            for (int k = 0; k < 3; ++k)
                p[k] = std::uint8_t(std::min<std::uint32_t>(255, ((argb >> (8 * k)) & 0xff) + p[k] * inverse / 255));
        }
    }
}

}  // namespace qm::platform_capture
