// AES in counter mode (the 128-bit block counted as one big-endian number, as SP 800-38A and the
// SRTP key stream count it) and HMAC-SHA1, keyed once and then run per packet without allocating.
// Both are safe to call from several threads at once: each thread works on its own copy of the
// keyed state. No throws.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

namespace qm::crypto {

class AesCtr {
public:
    // Nothing for a key that is not 16, 24 or 32 bytes, or when the cipher cannot be set up.
    static std::unique_ptr<AesCtr> create(std::span<const std::uint8_t> key);
    ~AesCtr();
    AesCtr(const AesCtr&) = delete;
    AesCtr& operator=(const AesCtr&) = delete;

    // out = in XOR the key stream that starts at the 16-byte initial counter block; in and out
    // may be the same bytes. False when the cipher reports a failure (out is then unspecified).
    bool apply(std::span<const std::uint8_t, 16> initialCounter, std::span<const std::uint8_t> in,
               std::span<std::uint8_t> out) const;
    // The key stream itself.
    bool keystream(std::span<const std::uint8_t, 16> initialCounter, std::span<std::uint8_t> out) const;

private:
    struct State;
    explicit AesCtr(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class HmacSha1 {
public:
    // Any key length (RFC 2104); nothing only when the digest cannot be set up.
    static std::unique_ptr<HmacSha1> create(std::span<const std::uint8_t> key);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    // The MAC of the pieces joined in order; false when the digest reports a failure.
    bool mac(std::initializer_list<std::span<const std::uint8_t>> pieces, std::array<std::uint8_t, 20>& out) const;

private:
    struct State;
    explicit HmacSha1(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qm::crypto
