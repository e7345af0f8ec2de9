/*
 * Makes a small JPEG from a raw BGRA frame in three separate steps: choose the size, average the
 * pixels down, compress. The functions share no state, and unusable input gives an empty result,
 * so a failed downscale passed on to encodeJpeg yields no picture.
 */
#include "host/sharing/video/thumbnail_picture.h"

#include <turbojpeg.h>

#include <algorithm>

namespace qm::host::video {

PictureSize thumbnailSize(int displayWidth, int displayHeight, int width) {
    // For a 1366 x 768 display at width 320 the height is 179.9, cut to 179. A negative height
    // counts as 0 and ends as 1.
    const double across = displayWidth < 2 ? 1.0 : double(displayWidth);
    const double high = double(width) / across * double(std::max(0, displayHeight));
    return {width, std::max(1, int(high))};
}

std::vector<std::uint8_t> downscale(const std::uint8_t* bgra, std::size_t bytesPerRow, PictureSize from, PictureSize to) {
    if (!bgra || from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) return {};
    std::vector<std::uint8_t> out(std::size_t(to.width) * std::size_t(to.height) * 4);
    // Source columns covered by each target column, computed once.
    std::vector<int> columnStart(std::size_t(to.width) + 1);
    // The extra last entry closes the final column: 5 source columns onto 2 give 0, 2, 5, so the
    // targets cover 2 and 3 columns. The product is 64-bit to avoid overflow.
    for (int x = 0; x <= to.width; ++x) columnStart[std::size_t(x)] = int(std::int64_t(x) * from.width / to.width);
    for (int y = 0; y < to.height; ++y) {
        const int top = int(std::int64_t(y) * from.height / to.height);
        // At least one row is covered even when enlarging: 2 rows onto 4 read rows 0, 0, 1, 1.
        // Without this the count below could be zero.
        const int bottom = std::max(top + 1, int(std::int64_t(y + 1) * from.height / to.height));
        for (int x = 0; x < to.width; ++x) {
            const int left = columnStart[std::size_t(x)];
            const int right = std::max(left + 1, columnStart[std::size_t(x) + 1]);
            std::uint64_t sum[3] = {0, 0, 0};
            for (int sy = top; sy < bottom; ++sy) {
                const std::uint8_t* row = bgra + std::size_t(sy) * bytesPerRow;
                for (int sx = left; sx < right; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += row[std::size_t(sx) * 4 + std::size_t(c)];
            }
            const std::uint64_t count = std::uint64_t(bottom - top) * std::uint64_t(right - left);
            std::uint8_t* pixel = out.data() + (std::size_t(y) * std::size_t(to.width) + std::size_t(x)) * 4;
            // Adding half the count rounds to nearest: a sum of 7 over 2 pixels gives 4, not 3.
            for (int c = 0; c < 3; ++c) pixel[c] = std::uint8_t((sum[c] + count / 2) / count);
            pixel[3] = 255;
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encodeJpeg(const std::vector<std::uint8_t>& bgra, PictureSize size, int quality) {
    if (size.width <= 0 || size.height <= 0 || bgra.size() < std::size_t(size.width) * std::size_t(size.height) * 4)
        return std::nullopt;
    tjhandle handle = tjInitCompress();
    if (!handle) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long length = 0;
    // BGRX makes the encoder ignore the fourth byte. The null jpeg pointer lets the library
    // allocate the output, which is why tjFree has to release it.
    const int failed = tjCompress2(handle, bgra.data(), size.width, size.width * 4, size.height, TJPF_BGRX, &jpeg,
                                   &length, TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
    std::optional<std::vector<std::uint8_t>> result;
    // The bytes are copied out before the library's buffer is freed below.
    if (!failed && jpeg && length > 0) result.emplace(jpeg, jpeg + length);
    tjFree(jpeg);
    tjDestroy(handle);
    return result;
}

}  // namespace qm::host::video
