// The handshake's comparison code: the length every device writes it in, and how the 32-bit
// code value the handshake derives becomes those digits. Both people read the code off two
// screens and compare, so the host library and the daemon must make exactly the same digits.
// Constant data and a pure function; usable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qm::constants {

// The handshake's comparison code length: this many decimal digits, leading zeros kept. A
// different length is a different protocol: no peer would show the same code.
inline constexpr int comparison_code_length = 6;

// The code value is taken modulo this: ten to the power of the code length.
inline constexpr std::uint32_t comparison_code_modulus = [] {
    std::uint32_t modulus = 1;
    for (int i = 0; i < comparison_code_length; ++i) modulus *= 10;
    return modulus;
}();

// The digits of a code value: `value` modulo the modulus, zero-padded to the code length.
inline std::string comparison_code_digits(std::uint32_t value) {
    std::string digits(comparison_code_length, '0');
    value %= comparison_code_modulus;
    for (int i = comparison_code_length - 1; i >= 0; --i, value /= 10) digits[i] = char('0' + value % 10);
    return digits;
}

}  // namespace qm::constants
