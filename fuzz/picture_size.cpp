// A sequence parameter set as a peer sends it in a video packet's parameter sets or inside a
// sample, read for its picture size before any decoder sees it. The first byte picks the codec
// (even: H.264, odd: HEVC); the rest is the unit, header included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kit/media/picture_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    using Codec = qm::media::VideoPacket::Codec;
    const Codec codec = data[0] % 2 == 0 ? Codec::h264 : Codec::hevc;
    const auto picture = qm::media::sequencePictureSize(codec, std::span(data + 1, size - 1));
    // A size read is never negative: the caller compares it with its limits.
    if (picture && (picture->width < 0 || picture->height < 0)) std::abort();
    return 0;
}
