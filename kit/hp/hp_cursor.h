// Pointer shapes of a high-performance session: each arrives once as a compressed pseudo-
// rectangle under a cache id (colour plane B, G, R, X then an alpha plane, in one zlib stream that
// runs on from shape to shape) and is later recalled by its id alone. The cache keeps up to 16
// shapes, already premultiplied BGRA, and the one in use.
//
// The cache has no lock: only the session's reading side changes it, one rectangle at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kit/media/pixel_buffer.h"
#include "kit/rfb/inflater.h"

namespace qm::hp {

struct HPCursorImage {
    std::uint32_t cacheID = 0;
    int width = 0;
    int height = 0;
    int hotspotX = 0;
    int hotspotY = 0;
    std::vector<std::uint8_t> bgra;  // premultiplied, rows top first, width * 4 bytes each

    // The picture as a premultiplied BGRA buffer (a viewer wraps it as ARGB32 premultiplied);
    // nothing for a size that is not positive or pixels too few for it.
    std::optional<media::PixelBuffer> makeImage() const;

    friend bool operator==(const HPCursorImage&, const HPCursorImage&) = default;
};

class HPCursorCache {
public:
    static constexpr int maxSide = 512;
    static constexpr std::size_t capacity = 16;

    const std::optional<HPCursorImage>& current() const { return current_; }

    // A shape from its rectangle: an empty payload recalls the id (nothing when it is not cached);
    // otherwise the next piece of the zlib stream, restarted when the payload begins with a zlib
    // header. Throws RFBError::protocolError: "Cursor size", "zlib init failed" and the
    // inflater's texts; a failure leaves the shapes and the current one unchanged.
    std::optional<HPCursorImage> decode(std::uint32_t cacheID, const std::vector<std::uint8_t>& payload, int x, int y,
                                        int width, int height);

    std::size_t size() const { return shapes_.size(); }

private:
    std::map<std::uint32_t, HPCursorImage> shapes_;
    std::unique_ptr<rfb::Inflater> inflater_;
    std::optional<HPCursorImage> current_;
};

}  // namespace qm::hp
