// What a compositor says of a picture it filled in a shared buffer, read without trusting it:
// where the rows lie (the chunk's offset, size and stride against the buffer's own size), and
// whether its damage list names anything. Values only; the PipeWire grabber reads through these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::platform_capture {

// The picture's first row and the rows' spacing in the buffer.
struct PictureRows {
    std::size_t offset = 0;
    std::size_t stride = 0;
};

// Where `height` rows of `width` 32-bit pixels lie, when every one of them lies whole inside
// what the chunk says holds the picture and inside the buffer; nothing otherwise. A stride of 0
// or less means rows of `formatWidth` pixels, tightly packed.
inline std::optional<PictureRows> wholePicture(std::uint32_t chunkOffset, std::uint32_t chunkSize,
                                               std::int32_t chunkStride, std::uint32_t maxSize, int width,
                                               int height, int formatWidth) {
    if (width <= 0 || height <= 0 || formatWidth < width) return std::nullopt;
    const std::size_t offset = std::min(chunkOffset, maxSize);
    const std::size_t available = std::min<std::size_t>(chunkSize, std::size_t(maxSize) - offset);
    const std::size_t row = std::size_t(width) * 4;
    const std::size_t stride = chunkStride > 0 ? std::size_t(chunkStride) : std::size_t(formatWidth) * 4;
    // Sizes are 32-bit and heights small: the product cannot overflow. The last row need only
    // hold the picture's own pixels.
    if (stride < row || std::size_t(height - 1) * stride + row > available) return std::nullopt;
    return PictureRows{offset, stride};
}

// One region of a damage list as PipeWire lays it out (x, y, width, height); the list ends at
// the first region with no size.
struct DamageRegion {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Whether a damage list of `bytes` bytes says that nothing changed: it holds a region, and the
// first one has no size. A list too short for one region says nothing either way.
inline bool namesNoDamage(const DamageRegion* regions, std::size_t bytes) {
    if (!regions || bytes < sizeof(DamageRegion)) return false;
    return regions[0].width == 0 || regions[0].height == 0;
}

}  // namespace qm::platform_capture
