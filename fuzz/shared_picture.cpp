// What a compositor says of a picture in a shared buffer (the chunk's offset, size and stride,
// the buffer's size, and a damage list), as the PipeWire grabber reads it before it lends the
// buffer's memory or skips a picture: any values. A picture found whole lies inside both what
// the chunk says and the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/capture/shared_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    struct Said {
        std::uint32_t offset, chunkSize;
        std::int32_t stride;
        std::uint32_t maxSize;
        std::uint16_t width, height, formatWidth;
    } said{};
    if (size < sizeof said) return 0;
    std::memcpy(&said, data, sizeof said);
    const int width = said.width % 8193, height = said.height % 8193;
    const auto rows = qm::platform_capture::wholePicture(said.offset, said.chunkSize, said.stride, said.maxSize, width,
                                                         height, said.formatWidth);
    if (rows) {
        const std::size_t end = rows->offset + std::size_t(height - 1) * rows->stride + std::size_t(width) * 4;
        if (end > said.maxSize || end - rows->offset > said.chunkSize || rows->stride < std::size_t(width) * 4)
            std::abort();
    }
    // The rest as a damage list, copied so that it is aligned.
    std::vector<qm::platform_capture::DamageRegion> regions((size - sizeof said) / sizeof(qm::platform_capture::DamageRegion));
    if (!regions.empty()) std::memcpy(regions.data(), data + sizeof said, regions.size() * sizeof regions[0]);
    (void)qm::platform_capture::namesNoDamage(regions.data(), regions.size() * sizeof(qm::platform_capture::DamageRegion));
    return 0;
}
