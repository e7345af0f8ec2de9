// Helpers of the login and record tests besides rfb_test_support.h: hex text of bytes, bytes of
// text, and a test modulus.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/kit/rfb/rfb_test_support.h"

namespace qm::rfb::test {

inline std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The 1024-bit and 4096-bit groups' primes (RFC 5054, appendix A), as test moduli.
inline constexpr std::string_view kPrime1024 =
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813D692C6E0"
    "E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885C529F566660E57EC"
    "68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3";

}  // namespace qm::rfb::test
