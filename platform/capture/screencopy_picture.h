// What a wlroots compositor says of its screen copies, read without trusting it: the buffers it
// offers to fill (a shared-memory format, a size and a stride), when a copy was presented, and
// the copy's rows as they are read out of the buffer. Values only; the screen copy grabber reads
// through these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace qm::platform_capture {

// wl_shm's formats that we read: 32-bit pixels, blue first or red first.
namespace shm_format {
constexpr std::uint32_t argb8888 = 0;
constexpr std::uint32_t xrgb8888 = 1;
constexpr std::uint32_t abgr8888 = 0x34324241;  // 'AB24'
constexpr std::uint32_t xbgr8888 = 0x34324258;  // 'XB24'
}  // namespace shm_format

inline bool readsScreencopyFormat(std::uint32_t format) {
    return format == shm_format::xrgb8888 || format == shm_format::argb8888 || format == shm_format::xbgr8888 ||
           format == shm_format::abgr8888;
}

inline bool screencopySwapsRedBlue(std::uint32_t format) {
    return format == shm_format::xbgr8888 || format == shm_format::abgr8888;
}

// One buffer the compositor would fill: its format, size in pixels and bytes from row to row.
struct ScreencopyBuffer {
    std::uint32_t format = 0, width = 0, height = 0, stride = 0;
};

// No screen is wider or taller than this.
constexpr std::uint32_t largestScreenSide = 16384;

// Whether a buffer of that shape holds a whole picture of its size: both sides from 1 to the
// largest, each row of 32-bit pixels within the stride, and all of it within what one shared
// memory pool holds (a 32-bit size).
inline bool holdsPicture(const ScreencopyBuffer& buffer) {
    if (buffer.width == 0 || buffer.height == 0 || buffer.width > largestScreenSide ||
        buffer.height > largestScreenSide)
        return false;
    if (buffer.stride < buffer.width * 4) return false;
    return std::uint64_t(buffer.stride) * buffer.height <= 0x7fffffffu;
}

// The compositor lists the buffers it could fill, the one it prefers first: the first one we
// read, whole, is chosen.
inline void considerBuffer(std::optional<ScreencopyBuffer>& chosen, const ScreencopyBuffer& offered) {
    if (!chosen && readsScreencopyFormat(offered.format) && holdsPicture(offered)) chosen = offered;
}

// When a copy was presented, on the monotonic clock, as the compositor tells it (seconds in two
// halves, then nanoseconds); nothing when it tells none (zero seconds) or a time no clock shows.
inline std::optional<std::chrono::steady_clock::time_point> presentedAt(std::uint32_t secondsHigh,
                                                                         std::uint32_t secondsLow,
                                                                         std::uint32_t nanoseconds) {
    const std::uint64_t seconds = (std::uint64_t(secondsHigh) << 32) | secondsLow;
    // A steady clock of nanoseconds in 64 bits counts some 292 years.
    if (seconds == 0 || seconds >= (std::uint64_t(1) << 33) || nanoseconds >= 1'000'000'000u) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

// Copies `width` x `height` pixels (at most the buffer's) of a picture in a buffer of `shape`,
// its bottom row first when `inverted`, into 32-bit BGRA rows `bytesPerRow` apart.
inline void copyScreencopyRows(const std::uint8_t* from, const ScreencopyBuffer& shape, bool inverted, int width,
                               int height, std::uint8_t* bgra, std::size_t bytesPerRow) {
    if (width <= 0 || height <= 0) return;
    if (std::uint32_t(width) > shape.width) width = int(shape.width);
    if (std::uint32_t(height) > shape.height) height = int(shape.height);
    const std::size_t rowBytes = std::size_t(width) * 4;
    const bool swap = screencopySwapsRedBlue(shape.format);
    for (int y = 0; y < height; ++y) {
        const std::size_t row = inverted ? shape.height - 1 - std::size_t(y) : std::size_t(y);
        const std::uint8_t* in = from + row * shape.stride;
        std::uint8_t* out = bgra + std::size_t(y) * bytesPerRow;
        if (!swap) {
            std::memcpy(out, in, rowBytes);
            continue;
        }
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    }
}

}  // namespace qm::platform_capture
