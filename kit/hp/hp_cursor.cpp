#include "kit/hp/hp_cursor.h"

#include <cstring>

#include "kit/coding/rfb_error.h"

namespace qm::hp {

std::optional<media::PixelBuffer> HPCursorImage::makeImage() const {
    if (width <= 0 || height <= 0) return std::nullopt;
    const std::size_t rowBytes = std::size_t(width) * 4;
    if (bgra.size() < rowBytes * std::size_t(height)) return std::nullopt;
    auto image = media::PixelBuffer::make(width, height);
    if (!image) return std::nullopt;
    for (int y = 0; y < height; ++y) std::memcpy(image->row(y).data(), bgra.data() + rowBytes * std::size_t(y), rowBytes);
    return image;
}

std::optional<HPCursorImage> HPCursorCache::decode(std::uint32_t cacheID, const std::vector<std::uint8_t>& payload,
                                                   int x, int y, int width, int height) {
    if (payload.empty()) {
        auto it = shapes_.find(cacheID);
        if (it == shapes_.end()) return std::nullopt;
        current_ = it->second;
        return current_;
    }
    const bool zlibHeader = payload.size() >= 2 && (payload[0] & 0x0F) == 8 &&
                            (unsigned(payload[0]) * 256 + payload[1]) % 31 == 0;
    if (!inflater_ || zlibHeader) inflater_ = std::make_unique<rfb::Inflater>();
    if (width < 1 || height < 1 || width > maxSide || height > maxSide) {
        throw rfb::RFBError::protocolError("Cursor size");
    }
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    const auto planes = inflater_->inflate(payload, pixels * 5);
    if (planes.size() != pixels * 5) throw rfb::RFBError::protocolError("Cursor size");

    HPCursorImage shape{cacheID, width, height, x, y, std::vector<std::uint8_t>(planes.begin(), planes.begin() + pixels * 4)};
    const std::uint8_t* alpha = planes.data() + pixels * 4;
    std::uint8_t* p = shape.bgra.data();
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        const unsigned a = alpha[i];
        p[0] = static_cast<std::uint8_t>((p[0] * a + 127) / 255);
        p[1] = static_cast<std::uint8_t>((p[1] * a + 127) / 255);
        p[2] = static_cast<std::uint8_t>((p[2] * a + 127) / 255);
        p[3] = static_cast<std::uint8_t>(a);
    }
    if (shapes_.size() >= capacity && !shapes_.contains(cacheID)) shapes_.erase(shapes_.begin());
    shapes_[cacheID] = shape;
    current_ = shape;
    return shape;
}

}  // namespace qm::hp
