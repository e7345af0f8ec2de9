// The library's own unsigned big integer and its Montgomery arithmetic: the numbers of the
// password logins (the Diffie-Hellman answer and SRP-6a). Values are immutable and may be shared
// between threads; the only shared state is the process-wide cache of Montgomery contexts, which
// has one lock of its own that is never held while a context is built.
//
// Plain arithmetic runs on 32-bit limbs; modular products and powers run on 64-bit words with
// 128-bit products and take the same steps for every exponent of one window count. A modulus
// that is zero or even has no Montgomery context: the modular operations then give no value.
#pragma once

#include <compare>
#include <future>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qm::rfb {

class Montgomery64;

class BigUInt {
public:
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    BigUInt() = default;
    explicit BigUInt(std::uint64_t value);
    // Least significant limb first; normalized (high zero limbs dropped).
    static BigUInt fromLimbs(std::vector<std::uint32_t> limbs);
    // Most significant byte first; leading zero bytes are ignored, an empty string is zero.
    static BigUInt fromBigEndian(ByteView bytes);

    // Exactly `length` bytes, most significant first: the low-order `length` bytes of the number,
    // left-padded with zeros. A number wider than that loses its high-order bytes.
    Bytes bigEndianBytes(std::size_t length) const;
    // The shortest big-endian form: max(1, ceil(bitWidth / 8)) bytes; zero is one zero byte.
    Bytes minimalBigEndianBytes() const;

    const std::vector<std::uint32_t>& limbs() const { return limbs_; }
    std::size_t bitWidth() const;
    bool isZero() const { return limbs_.empty(); }
    bool isOdd() const { return !limbs_.empty() && (limbs_[0] & 1u) != 0; }
    bool bit(std::size_t index) const;

    friend bool operator==(const BigUInt&, const BigUInt&) = default;
    friend std::strong_ordering operator<=>(const BigUInt& a, const BigUInt& b);

    friend BigUInt operator+(const BigUInt& a, const BigUInt& b);
    // Requires a >= b; a smaller a gives zero.
    friend BigUInt operator-(const BigUInt& a, const BigUInt& b);
    friend BigUInt operator*(const BigUInt& a, const BigUInt& b);
    // Remainder; a zero divisor gives zero.
    friend BigUInt operator%(const BigUInt& a, const BigUInt& b);

    // (a - b) mod m for a + m >= b (callers pass values below m).
    static BigUInt subMod(const BigUInt& a, const BigUInt& b, const BigUInt& m);
    // (a * b) mod m; nothing for a zero or even m.
    static std::optional<BigUInt> mulMod(const BigUInt& a, const BigUInt& b, const BigUInt& m);
    // base ^ exponent mod m; nothing for a zero or even m.
    static std::optional<BigUInt> modPow(const BigUInt& base, const BigUInt& exponent, const BigUInt& m);
    // modPow on a thread of its own, so a caller on an event loop can wait without blocking it.
    static std::future<std::optional<BigUInt>> modPowDetached(BigUInt base, BigUInt exponent, BigUInt m);
    // The same, given m's context (from Montgomery64::cached).
    static BigUInt modPowMontgomery(const BigUInt& base, const BigUInt& exponent, const Montgomery64& context);
    static BigUInt mulModMontgomery(const BigUInt& a, const BigUInt& b, const Montgomery64& context);

private:
    void normalize();
    std::vector<std::uint32_t> limbs_;  // least significant first; the last one is never zero
};

// The Montgomery context of one odd modulus m, in 64-bit words (least significant first).
class Montgomery64 {
public:
    // Nothing for a zero or even modulus.
    static std::optional<Montgomery64> make(const BigUInt& modulus);
    // The context from the process-wide cache (at most 8 contexts; a ninth empties it), built
    // outside the cache's lock on a miss. Null for a zero or even modulus.
    static std::shared_ptr<const Montgomery64> cached(const BigUInt& modulus);
    // Contexts held by the cache now (for tests).
    static std::size_t cacheSize();

    const BigUInt& modulusValue() const { return modulusValue_; }
    std::size_t n() const { return modulus_.size(); }

    // a * b * R^-1 mod m over n-word operands; `out` may alias neither input.
    void multiply(const std::uint64_t* a, const std::uint64_t* b, std::uint64_t* out, std::uint64_t* scratch) const;
    std::vector<std::uint64_t> toMontgomery(const BigUInt& reduced) const;
    BigUInt fromMontgomery(const std::vector<std::uint64_t>& words) const;

    const std::vector<std::uint64_t>& modulus() const { return modulus_; }
    const std::vector<std::uint64_t>& one() const { return one_; }
    const std::vector<std::uint64_t>& r2() const { return r2_; }
    std::uint64_t n0inv() const { return n0inv_; }

private:
    Montgomery64() = default;
    BigUInt modulusValue_;
    std::vector<std::uint64_t> modulus_;
    std::uint64_t n0inv_ = 0;
    std::vector<std::uint64_t> r2_;
    std::vector<std::uint64_t> one_;
};

}  // namespace qm::rfb
