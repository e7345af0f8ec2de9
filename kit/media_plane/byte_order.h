// Big-endian loads and appends for the media plane's per-packet paths, where a reader object per
// packet would cost more than the work itself. Header-only; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::mediaplane {

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    store32(b, v);
    out.insert(out.end(), b, b + 4);
}

}  // namespace qm::mediaplane
