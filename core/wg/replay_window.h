// The receive-side replay filter of one session: a sliding bitmap over the highest counter
// seen, so each counter is accepted at most once and counters far behind are refused.
// A value owned by its session; not thread-safe.
#pragma once

#include <array>
#include <cstdint>

namespace quillmere_net::wg {

// No counter at or above this is ever valid; sessions stop before reaching it.
inline constexpr std::uint64_t reject_after_messages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

class ReplayWindow {
public:
    static constexpr unsigned block_bits = 64;
    static constexpr unsigned blocks = 32;
    // Counters this far behind the highest seen are still told apart.
    static constexpr std::uint64_t window_size = (blocks - 1) * block_bits;

    // Whether `counter` could be accepted (not yet seen, not too old, not too large).
    // Checked before decryption, which costs more.
    bool check(std::uint64_t counter) const;
    // Marks `counter` as seen after the message authenticated; false when check() would
    // have refused it.
    bool accept(std::uint64_t counter);

    std::uint64_t highest() const { return highest_; }

private:
    std::uint64_t highest_ = 0;
    bool any_ = false;
    std::array<std::uint64_t, blocks> bitmap_{};
};

}  // namespace quillmere_net::wg
