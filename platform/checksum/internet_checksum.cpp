#include "platform/checksum/internet_checksum.h"

#include <bit>
#include <cstring>

namespace qm::checksum {

std::uint32_t add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    // The ones' complement sum does not depend on byte order: add native 32-bit words, fold to
    // 16 bits, and swap once at the end if this machine is little-endian.
    std::uint64_t acc = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n >= 32) {
        std::uint32_t w[8];
        std::memcpy(w, p, 32);
        acc += std::uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        acc += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const std::uint8_t last[2] = {p[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    auto folded = static_cast<std::uint32_t>(acc);
    if constexpr (std::endian::native == std::endian::little) folded = ((folded & 0xff) << 8) | (folded >> 8);
    std::uint64_t total = std::uint64_t(sum) + folded;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint32_t add16(std::uint32_t sum, std::uint16_t value) {
    std::uint64_t total = std::uint64_t(sum) + value;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t pseudo_header(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                            std::uint8_t protocol, std::uint32_t length) {
    std::uint32_t sum = add(add(0, source), destination);
    sum = add16(sum, protocol);
    sum = add16(sum, static_cast<std::uint16_t>(length >> 16));
    return add16(sum, static_cast<std::uint16_t>(length));
}

}  // namespace qm::checksum
