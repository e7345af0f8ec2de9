// A picture in shared memory that the compositor writes into: a sealed memfd of stride x height
// bytes, mapped here, and its wl_buffer. Made and destroyed on the connection's thread; the
// memory may be read from any thread while the compositor is not writing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct wl_buffer;
struct wl_shm;

namespace qm::platform_wayland {

class ShmBuffer {
public:
    // `format` is a wl_shm format; nothing when the memory cannot be had.
    static std::unique_ptr<ShmBuffer> make(wl_shm* shm, int width, int height, int stride, std::uint32_t format);
    ~ShmBuffer();
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;

    wl_buffer* buffer() const { return buffer_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    const int width;
    const int height;
    const int stride;
    const std::uint32_t format;

private:
    ShmBuffer(int width, int height, int stride, std::uint32_t format)
        : width(width), height(height), stride(stride), format(format) {}
    wl_buffer* buffer_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A sealed memfd holding `bytes` (a keymap, a clipboard text); -1 when none can be made.
int sealedMemory(const void* bytes, std::size_t size, const char* name);

}  // namespace qm::platform_wayland
