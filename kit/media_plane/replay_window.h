// The 64-packet sliding window that refuses replayed SRTP and SRTCP packets: bit k of the bitmap
// stands for the index k below the window's reference. Plain value; its owner locks.
#pragma once

#include <cstdint>
#include <optional>

namespace qm::mediaplane {

struct ReplayWindow {
    std::uint64_t bitmap = 0;
    std::optional<std::uint64_t> highest;  // absent until the first packet is accepted

    static constexpr std::uint64_t size = 64;

    // True for an index above the reference, false for one more than 63 below it, otherwise true
    // when its bit is clear. Without a reference every index is accepted.
    bool accepts(std::uint64_t index, std::uint64_t reference) const {
        if (!highest) return true;
        if (index > reference) return true;
        const std::uint64_t d = reference - index;
        return d < size && ((bitmap >> d) & 1) == 0;
    }
    bool accepts(std::uint64_t index) const { return accepts(index, highest.value_or(0)); }

    // Records an index that `accepts` allowed: a newer one moves the window, an older one sets
    // its bit.
    void advance(std::uint64_t index) {
        if (!highest) {
            bitmap = 1;
            highest = index;
        } else if (index > *highest) {
            const std::uint64_t d = index - *highest;
            bitmap = d < size ? (bitmap << d) | 1 : 1;
            highest = index;
        } else {
            const std::uint64_t d = *highest - index;
            if (d < size) bitmap |= std::uint64_t{1} << d;
        }
    }
};

}  // namespace qm::mediaplane
