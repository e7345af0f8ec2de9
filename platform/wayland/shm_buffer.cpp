#include "platform/wayland/shm_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

namespace qm::platform_wayland {

std::unique_ptr<ShmBuffer> ShmBuffer::make(wl_shm* shm, int width, int height, int stride, std::uint32_t format) {
    if (!shm || width <= 0 || height <= 0 || stride < width) return nullptr;
    const std::size_t size = std::size_t(stride) * std::size_t(height);
    const int fd = memfd_create("quillmere-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, off_t(size)) < 0) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::unique_ptr<ShmBuffer> out(new ShmBuffer(width, height, stride, format));
    out->data_ = static_cast<std::uint8_t*>(mapped);
    out->size_ = size;
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(size));
    out->buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, stride, format);
    wl_shm_pool_destroy(pool);
    close(fd);
    return out;
}

ShmBuffer::~ShmBuffer() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (data_) munmap(data_, size_);
}

int sealedMemory(const void* bytes, std::size_t size, const char* name) {
    const int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const auto* at = static_cast<const char*>(bytes);
    std::size_t left = size;
    while (left > 0) {
        const auto written = write(fd, at, left);
        if (written <= 0) {
            close(fd);
            return -1;
        }
        at += written;
        left -= std::size_t(written);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace qm::platform_wayland
