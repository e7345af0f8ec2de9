#include "kit/rfb/framebuffer.h"

#include <algorithm>
#include <cstring>

namespace qm::rfb {

Framebuffer::Framebuffer(int width, int height) { resize(width, height); }

int Framebuffer::width() const {
    std::lock_guard guard(lock_);
    return width_;
}

int Framebuffer::height() const {
    std::lock_guard guard(lock_);
    return height_;
}

Framebuffer::Readiness Framebuffer::readiness() const {
    std::lock_guard guard(lock_);
    return readiness_;
}

std::vector<std::uint8_t> Framebuffer::pixels() const {
    std::lock_guard guard(lock_);
    return pixels_;
}

Framebuffer::Pixel Framebuffer::pixel(int x, int y) const {
    std::lock_guard guard(lock_);
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
    const std::uint8_t* p = pixels_.data() + (std::size_t(y) * std::size_t(width_) + std::size_t(x)) * 4;
    return {p[0], p[1], p[2]};
}

std::optional<media::PixelBuffer> Framebuffer::makeImage(bool requiringFrame) const {
    std::unique_lock guard(lock_);
    if (requiringFrame && readiness_ != Readiness::available) return std::nullopt;
    auto image = media::PixelBuffer::make(width_, height_);
    if (!image) return std::nullopt;
    std::memcpy(image->data(), pixels_.data(), pixels_.size());
    return image;
}

void Framebuffer::resize(int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    std::vector<std::uint8_t> fresh(std::size_t(width) * std::size_t(height) * 4, 0);
    std::lock_guard guard(lock_);
    width_ = width;
    height_ = height;
    pixels_ = std::move(fresh);
    readiness_ = Readiness::empty;
}

bool Framebuffer::inside(int x, int y, int width, int height) const {
    return x >= 0 && y >= 0 && width >= 0 && height >= 0 && std::int64_t(x) + width <= width_ &&
           std::int64_t(y) + height <= height_;
}

bool Framebuffer::writeRows(std::span<const std::uint8_t> source, int x, int y, int width, int rows) {
    std::lock_guard guard(lock_);
    return writeLocked(source, x, y, width, rows, true);
}

bool Framebuffer::writeOpaqueRows(std::span<const std::uint8_t> source, int x, int y, int width, int rows) {
    std::lock_guard guard(lock_);
    return writeLocked(source, x, y, width, rows, false);
}

void Framebuffer::markDecoding(int width, int rows) {
    if (rows > 0 && width > 0 && readiness_ == Readiness::empty) readiness_ = Readiness::decoding;
}

bool Framebuffer::writeLocked(std::span<const std::uint8_t> source, int x, int y, int width, int rows,
                              bool setAlpha) {
    if (source.size() < std::size_t(std::max(width, 0)) * std::size_t(std::max(rows, 0)) * 4) return false;
    if (!inside(x, y, width, rows)) return false;
    const std::size_t rowBytes = std::size_t(width) * 4;
    for (int r = 0; r < rows; ++r) {
        std::uint8_t* dst = pixels_.data() + (std::size_t(y + r) * std::size_t(width_) + std::size_t(x)) * 4;
        std::memcpy(dst, source.data() + std::size_t(r) * rowBytes, rowBytes);
        if (setAlpha)
            for (int i = 0; i < width; ++i) dst[std::size_t(i) * 4 + 3] = 255;
    }
    markDecoding(width, rows);
    return true;
}

bool Framebuffer::fillRect(int x, int y, int width, int height, std::uint32_t bgra) {
    std::lock_guard guard(lock_);
    return fillLocked(x, y, width, height, bgra);
}

bool Framebuffer::fillLocked(int x, int y, int width, int height, std::uint32_t bgra) {
    if (!inside(x, y, width, height)) return false;
    // Four pixels per 16-byte store, then the rest one by one.
    const std::uint32_t four[4] = {bgra, bgra, bgra, bgra};
    const std::size_t count = std::size_t(width);
    for (int r = 0; r < height; ++r) {
        std::uint8_t* row = pixels_.data() + (std::size_t(y + r) * std::size_t(width_) + std::size_t(x)) * 4;
        std::size_t i = 0;
        for (; i + 4 <= count; i += 4) std::memcpy(row + i * 4, four, 16);
        for (; i < count; ++i) std::memcpy(row + i * 4, &bgra, 4);
    }
    markDecoding(width, height);
    return true;
}

bool Framebuffer::copyRect(int sourceX, int sourceY, int x, int y, int width, int height) {
    std::lock_guard guard(lock_);
    if (!inside(sourceX, sourceY, width, height) || !inside(x, y, width, height)) return false;
    const std::size_t rowBytes = std::size_t(width) * 4;
    std::vector<std::uint8_t> copy(rowBytes * std::size_t(height));
    for (int r = 0; r < height; ++r)
        std::memcpy(copy.data() + std::size_t(r) * rowBytes,
                    pixels_.data() + (std::size_t(sourceY + r) * std::size_t(width_) + std::size_t(sourceX)) * 4,
                    rowBytes);
    for (int r = 0; r < height; ++r)
        std::memcpy(pixels_.data() + (std::size_t(y + r) * std::size_t(width_) + std::size_t(x)) * 4,
                    copy.data() + std::size_t(r) * rowBytes, rowBytes);
    return true;
}

void Framebuffer::finishUpdate() {
    std::lock_guard guard(lock_);
    if (readiness_ == Readiness::decoding) readiness_ = Readiness::available;
}

}  // namespace qm::rfb
