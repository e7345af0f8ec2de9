// Keys, seeds and times shared by the grant tests: devices are Ed25519 seeds filled with one
// byte, their public keys derived through the crypto layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/coding/date.h"
#include "platform/crypto/crypto.h"

namespace qm::grants::test {

using Bytes = std::vector<std::uint8_t>;

struct Device {
    crypto::Key32 seed;
    Bytes key;         // Ed25519 public key: the device key
    Bytes networkKey;  // stands for the key of its node in the private network

    explicit Device(std::uint8_t fill) {
        seed.fill(fill);
        auto pub = crypto::ed25519_public(seed);
        key.assign(pub.begin(), pub.end());
        networkKey.assign(32, static_cast<std::uint8_t>(fill ^ 0x80));
    }
    Bytes seedBytes() const { return Bytes(seed.begin(), seed.end()); }
};

// 2026-01-01 00:00:00 UTC and seconds after it.
inline coding::Date at(double seconds = 0) { return coding::Date::fromUnixSeconds(1767225600.0 + seconds); }

inline std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline Bytes asBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace qm::grants::test
