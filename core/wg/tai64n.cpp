/*
 * Turns a wall-clock instant into the 12-byte stamp by splitting it into seconds and coarse
 * nanoseconds, then writing both high byte first.
 */
#include "core/wg/tai64n.h"

namespace quillmere_net::wg {

Tai64n tai64n_from(std::chrono::system_clock::time_point wall) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
    std::int64_t seconds = since / 1'000'000'000;
    std::int64_t nanos = since % 1'000'000'000;
    // Division truncates toward zero: -1 ns gives 0 s and -1 ns, which becomes -1 s and 999999999
    // ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    nanos &= ~std::int64_t{0xFFFFFF};
    const std::uint64_t tai = (std::uint64_t{1} << 62) + static_cast<std::uint64_t>(seconds);
    Tai64n out{};
    for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(tai >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(std::uint64_t(nanos) >> (24 - 8 * i));
    return out;
}

}  // namespace quillmere_net::wg
