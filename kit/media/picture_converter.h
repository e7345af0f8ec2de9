// Converts pictures between pixel formats and sizes (the encoder's BGRA to YUV 4:2:0, the
// decoder's output to BGRA). A large BGRA picture is converted in bands on several threads at
// once: a 1920x1080 one takes about 4 ms on one thread, and it lies on every frame's way from the
// screen to the codec; the output is the same as one thread's. The other way stays on one
// thread: the library's bands then take the colour of some rows at a band's edge from the wrong
// row. Internal to kit/media's sources; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct SwsContext;

namespace qm::media {

struct PictureLayout {
    int width = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    // Planes and their row lengths in bytes (only the format's planes are read).
    const std::uint8_t* planes[4] = {};
    int strides[4] = {};
};

class PictureConverter {
public:
    PictureConverter();
    ~PictureConverter();
    PictureConverter(const PictureConverter&) = delete;
    PictureConverter& operator=(const PictureConverter&) = delete;

    // Writes `from` into `to`'s planes, scaled to its size (bilinear). False when the formats or
    // sizes cannot be converted.
    bool convert(const PictureLayout& from, const PictureLayout& to);

    // Threads a conversion from `format` of a picture this large is shared among.
    static int threadsFor(AVPixelFormat format, int width, int height);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace qm::media
