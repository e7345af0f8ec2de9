// A picture in memory: 32-bit BGRA (bytes blue, green, red, alpha), rows bytesPerRow apart.
// Stands where the platform's pixel buffers stood. Plain value; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::media {

struct Bgra {
    std::uint8_t blue = 0;
    std::uint8_t green = 0;
    std::uint8_t red = 0;
    std::uint8_t alpha = 255;
    friend constexpr bool operator==(const Bgra&, const Bgra&) = default;
};

class PixelBuffer {
public:
    // A zeroed picture of the given size; nothing for sizes that are not positive or too large.
    static std::optional<PixelBuffer> make(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }

    std::span<std::uint8_t> row(int y) { return {bytes_.data() + std::size_t(y) * bytesPerRow_, bytesPerRow_}; }
    std::span<const std::uint8_t> row(int y) const {
        return {bytes_.data() + std::size_t(y) * bytesPerRow_, bytesPerRow_};
    }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

    Bgra pixel(int x, int y) const {
        const std::uint8_t* p = bytes_.data() + std::size_t(y) * bytesPerRow_ + std::size_t(x) * 4;
        return Bgra{p[0], p[1], p[2], p[3]};
    }
    void setPixel(int x, int y, Bgra c) {
        std::uint8_t* p = bytes_.data() + std::size_t(y) * bytesPerRow_ + std::size_t(x) * 4;
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        p[3] = c.alpha;
    }

private:
    PixelBuffer(int width, int height)
        : width_(width), height_(height), bytesPerRow_(std::size_t(width) * 4),
          bytes_(bytesPerRow_ * std::size_t(height), 0) {}

    int width_ = 0;
    int height_ = 0;
    std::size_t bytesPerRow_ = 0;
    std::vector<std::uint8_t> bytes_;
};

inline std::optional<PixelBuffer> PixelBuffer::make(int width, int height) {
    // 16384 on a side is far beyond any display we capture and keeps sizes well inside memory.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
    return PixelBuffer(width, height);
}

}  // namespace qm::media
