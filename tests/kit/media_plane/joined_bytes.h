// Byte strings joined with +, for building test datagrams.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
