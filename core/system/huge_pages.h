// Memory in whole huge pages for large buffers on the data path. Touching fresh memory costs a
// page fault per 4 KiB page, several microseconds each (more inside a virtual machine); a block
// backed by huge pages takes one per 2 MiB. Where the kernel has no huge page to give, the
// block is ordinary memory, still zero-filled on first touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmere_net::sys {

inline constexpr std::size_t huge_page_size = std::size_t(2) << 20;

class HugeBlock {
public:
    // At least `bytes` (rounded up to whole huge pages) of fresh zeroed memory aligned to a huge
    // page and advised to be backed by huge pages; null when it cannot be mapped.
    static std::unique_ptr<HugeBlock> map(std::size_t bytes);
    ~HugeBlock();
    HugeBlock(const HugeBlock&) = delete;
    HugeBlock& operator=(const HugeBlock&) = delete;

    std::uint8_t* data() const { return base_; }
    std::size_t size() const { return length_; }

private:
    HugeBlock(std::uint8_t* base, std::size_t length) : base_(base), length_(length) {}
    std::uint8_t* base_;
    std::size_t length_;
};

}  // namespace quillmere_net::sys
