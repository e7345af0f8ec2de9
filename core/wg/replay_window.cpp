/*
 * Keeps one bit per counter in a ring of 32 words of 64 bits; check() only reads it, while
 * accept() slides it forward and sets the bit.
 */
#include "core/wg/replay_window.h"

namespace quillmere_net::wg {

bool ReplayWindow::check(std::uint64_t counter) const {
    if (counter >= reject_after_messages) return false;
    if (!any_ || counter > highest_) return true;
    // With highest_ at 5000, 3016 is still looked up and 3015 refused.
    if (highest_ - counter > window_size) return false;
    const std::uint64_t block = (counter / block_bits) % blocks;
    const std::uint64_t bit = counter % block_bits;
    return (bitmap_[block] & (std::uint64_t{1} << bit)) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
    if (!check(counter)) return false;
    const std::uint64_t index = counter / block_bits;
    if (!any_ || counter > highest_) {
        // Slide: clear the blocks between the old highest block and the new one.
        const std::uint64_t old_index = any_ ? highest_ / block_bits : 0;
        std::uint64_t diff = any_ ? index - old_index : blocks;
        // One lap clears the whole ring, however far the counter jumped; going from 100 to 300
        // clears blocks 2 to 4.
        if (diff > blocks) diff = blocks;
        for (std::uint64_t i = 1; i <= diff; ++i) bitmap_[(old_index + i) % blocks] = 0;
        if (!any_) bitmap_[index % blocks] = 0;
        highest_ = counter;
        any_ = true;
    }
    bitmap_[index % blocks] |= std::uint64_t{1} << (counter % block_bits);
    return true;
}

}  // namespace quillmere_net::wg
