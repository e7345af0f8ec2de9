// A display's picture made small: its thumbnail size, an area-averaged downscale of a BGRA frame,
// and JPEG encoding (libturbojpeg). Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qm::host::video {

struct PictureSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// `width` wide and the display's height in proportion, the fraction dropped, at least 1 high; a
// display narrower than 2 counts as 1 wide.
PictureSize thumbnailSize(int displayWidth, int displayHeight, int width = 320);

// A BGRA picture (rows `bytesPerRow` apart) scaled to `to` by averaging the pixels each target
// pixel covers; rows of the result are to.width * 4 bytes. Empty when a side is not positive.
std::vector<std::uint8_t> downscale(const std::uint8_t* bgra, std::size_t bytesPerRow, PictureSize from, PictureSize to);

// The picture (BGRA, tightly packed) as a JPEG of that quality (1-100); nothing on failure.
std::optional<std::vector<std::uint8_t>> encodeJpeg(const std::vector<std::uint8_t>& bgra, PictureSize size, int quality);

}  // namespace qm::host::video
