// A picture in memory: 32-bit BGRA (bytes blue, green, red, alpha), rows bytesPerRow apart.
// Stands where the platform's pixel buffers stood. Plain value; one thread at a time. A picture
// may also be memory lent by its maker (a compositor's shared buffer), read-only and held for as
// long as the picture lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // `data` as a picture, rows `bytesPerRow` apart (at least width * 4), kept readable by
    // holding `owner`; nothing for sizes make() refuses. Only ever read: it is given out const.
    static std::shared_ptr<const PixelBuffer> lend(int width, int height, std::size_t bytesPerRow,
                                                   const std::uint8_t* data, std::shared_ptr<const void> owner);

    // A copy of a lent picture holds its own bytes: a value, as any other.
    PixelBuffer(const PixelBuffer& other)
        : width_(other.width_), height_(other.height_), bytesPerRow_(other.bytesPerRow_), bytes_(other.bytes_) {
        if (other.lent_) {
            const std::size_t used = bytesPerRow_ * std::size_t(height_ - 1) + std::size_t(width_) * 4;
            bytes_.assign(other.lent_, other.lent_ + used);
            bytes_.resize(bytesPerRow_ * std::size_t(height_), 0);
        }
    }
    PixelBuffer& operator=(const PixelBuffer& other) {
        if (this != &other) *this = PixelBuffer(other);
        return *this;
    }
    PixelBuffer(PixelBuffer&&) noexcept = default;
    PixelBuffer& operator=(PixelBuffer&&) noexcept = default;

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }

    std::span<std::uint8_t> row(int y) { return {bytes_.data() + std::size_t(y) * bytesPerRow_, bytesPerRow_}; }
    std::span<const std::uint8_t> row(int y) const { return {data() + std::size_t(y) * bytesPerRow_, bytesPerRow_}; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return lent_ ? lent_ : bytes_.data(); }

    Bgra pixel(int x, int y) const {
        const std::uint8_t* p = data() + std::size_t(y) * bytesPerRow_ + std::size_t(x) * 4;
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

    PixelBuffer(int width, int height, std::size_t bytesPerRow, const std::uint8_t* data, std::shared_ptr<const void> owner)
        : width_(width), height_(height), bytesPerRow_(bytesPerRow), lent_(data), owner_(std::move(owner)) {}

    int width_ = 0;
    int height_ = 0;
    std::size_t bytesPerRow_ = 0;
    std::vector<std::uint8_t> bytes_;
    const std::uint8_t* lent_ = nullptr;
    std::shared_ptr<const void> owner_;
};

inline std::optional<PixelBuffer> PixelBuffer::make(int width, int height) {
    // 16384 on a side is far beyond any display we capture and keeps sizes well inside memory.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return std::nullopt;
    return PixelBuffer(width, height);
}

inline std::shared_ptr<const PixelBuffer> PixelBuffer::lend(int width, int height, std::size_t bytesPerRow,
                                                            const std::uint8_t* data, std::shared_ptr<const void> owner) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || !data || bytesPerRow < std::size_t(width) * 4)
        return nullptr;
    return std::shared_ptr<const PixelBuffer>(new PixelBuffer(width, height, bytesPerRow, data, std::move(owner)));
}

}  // namespace qm::media
