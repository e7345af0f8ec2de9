// The remote screen's pixels: one block of 32-bit BGRA pixels (blue, green, red, alpha) that the
// client's message loop writes while any other thread reads a pixel or takes a snapshot.
//
// Threads: every member takes the framebuffer's own lock for the duration of the call, so readers
// see whole rectangles and never a torn size; the lock is never held while calling out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kit/media/pixel_buffer.h"

namespace qm::rfb {

class Framebuffer {
public:
    enum class Readiness { empty, decoding, available };
    struct Pixel {
        std::uint8_t b = 0, g = 0, r = 0;
        friend bool operator==(const Pixel&, const Pixel&) = default;
    };

    // Zeroed pixels (black, alpha 0), readiness empty. Sizes below 0 count as 0.
    Framebuffer(int width, int height);

    int width() const;
    int height() const;
    Readiness readiness() const;
    // A copy of the pixel bytes, row after row from the top.
    std::vector<std::uint8_t> pixels() const;
    // The colour of one pixel; (0, 0, 0) outside the framebuffer.
    Pixel pixel(int x, int y) const;
    // A snapshot of the picture; nothing when it is empty, or when `requiringFrame` and no
    // complete update has been decoded since creation or the last resize.
    std::optional<media::PixelBuffer> makeImage(bool requiringFrame) const;

    // New zeroed pixels at the new size; readiness empty. The caller has checked the size.
    void resize(int width, int height);
    // Copies `rows` rows of `width` tightly packed BGRA pixels to (x, y), setting alpha to 255,
    // when the rectangle lies inside the current size; readiness empty becomes decoding. Returns
    // whether it was written.
    bool writeRows(std::span<const std::uint8_t> source, int x, int y, int width, int rows);
    // The same for pixels whose alpha bytes are already 255.
    bool writeOpaqueRows(std::span<const std::uint8_t> source, int x, int y, int width, int rows);
    // Fills a rectangle with one BGRA colour (alpha included), under the same rules as writeRows.
    bool fillRect(int x, int y, int width, int height, std::uint32_t bgra);
    // Copies a rectangle within the picture (overlap allowed) when source and destination both lie
    // inside; returns whether it did.
    bool copyRect(int sourceX, int sourceY, int x, int y, int width, int height);
    // Ends a framebuffer update: readiness decoding becomes available.
    void finishUpdate();

    // Holds the framebuffer's lock for a batch of writes (one rectangle's tiles), so readers see
    // the batch whole and the writer pays for the lock once. Its members follow the rules of the
    // framebuffer's own; nothing else may be called on the framebuffer while it lives.
    class Writer {
    public:
        explicit Writer(Framebuffer& framebuffer) : framebuffer_(framebuffer), guard_(framebuffer.lock_) {}
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        bool writeOpaqueRows(std::span<const std::uint8_t> source, int x, int y, int width, int rows) {
            return framebuffer_.writeLocked(source, x, y, width, rows, false);
        }
        bool fillRect(int x, int y, int width, int height, std::uint32_t bgra) {
            return framebuffer_.fillLocked(x, y, width, height, bgra);
        }

    private:
        Framebuffer& framebuffer_;
        std::lock_guard<std::mutex> guard_;
    };

private:
    bool inside(int x, int y, int width, int height) const;
    bool writeLocked(std::span<const std::uint8_t> source, int x, int y, int width, int rows, bool setAlpha);
    bool fillLocked(int x, int y, int width, int height, std::uint32_t bgra);
    void markDecoding(int width, int rows);

    mutable std::mutex lock_;
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
    Readiness readiness_ = Readiness::empty;
};

}  // namespace qm::rfb
