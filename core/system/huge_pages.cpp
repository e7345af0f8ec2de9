#include "core/system/huge_pages.h"

#include <sys/mman.h>

#include <new>

namespace quillmere_net::sys {

std::unique_ptr<HugeBlock> HugeBlock::map(std::size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const std::size_t length = (bytes + huge_page_size - 1) & ~(huge_page_size - 1);
    // One huge page more than asked for, so that an aligned stretch lies inside.
    void* raw = ::mmap(nullptr, length + huge_page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + huge_page_size - 1) & ~std::uintptr_t(huge_page_size - 1);
    // The slack before and after the aligned block goes back at once.
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::size_t after = start + length + huge_page_size - (aligned + length);
    if (after > 0) ::munmap(reinterpret_cast<void*>(aligned + length), after);
    auto* base = reinterpret_cast<std::uint8_t*>(aligned);
    (void)::madvise(base, length, MADV_HUGEPAGE);
    auto* block = new (std::nothrow) HugeBlock(base, length);
    if (block == nullptr) ::munmap(base, length);
    return std::unique_ptr<HugeBlock>(block);
}

HugeBlock::~HugeBlock() { ::munmap(base_, length_); }

}  // namespace quillmere_net::sys
