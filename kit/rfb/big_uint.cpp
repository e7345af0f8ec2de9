/*
 * Arithmetic on unsigned integers of arbitrary size, kept as 32-bit limbs, least significant
 * first, with no zero limb at the top. The plain operators work on limbs and return normalised
 * values. Modular products and powers take a Montgomery context for their odd modulus from a small
 * cache shared by all threads, reduce the inputs, convert them to 64-bit words, multiply in
 * Montgomery form and convert back. With R = 2^(64n) for a modulus m of n words, that form holds x
 * as x * R mod m, which lets a product be reduced without long division.
 */
#include "kit/rfb/big_uint.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace qm::rfb {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Joins limbs in pairs, the even index as the low half. An odd count leaves the last high half
// zero, so three limbs make two words.
std::vector<u64> packWords(const std::vector<std::uint32_t>& limbs) {
    std::vector<u64> words((limbs.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < limbs.size(); ++i) words[i / 2] |= static_cast<u64>(limbs[i]) << (32 * (i % 2));
    return words;
}

BigUInt unpackWords(const u64* words, std::size_t n) {
    std::vector<std::uint32_t> limbs(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        limbs[2 * i] = static_cast<std::uint32_t>(words[i]);
        limbs[2 * i + 1] = static_cast<std::uint32_t>(words[i] >> 32);
    }
    return BigUInt::fromLimbs(std::move(limbs));
}

// value := 2 * value mod m, for value < m held in n + 1 words (the top one holds the carry).
void doubleMod(std::vector<u64>& value, const std::vector<u64>& m) {
    // With value below m, the doubled value is below 2m, so a single conditional subtraction
    // brings it back into range.
    const std::size_t n = m.size();
    u64 carry = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        const u64 next = value[i] >> 63;
        value[i] = (value[i] << 1) | carry;
        carry = next;
    }
    // value >= m (m extended with a zero word)?
    bool geq = value[n] != 0;
    // A carry into the top word already puts value above m. Otherwise the highest differing word
    // decides, and equality counts as having reached m.
    if (!geq) {
        geq = true;
        for (std::size_t i = n; i-- > 0;) {
            if (value[i] != m[i]) {
                geq = value[i] > m[i];
                break;
            }
        }
    }
    if (geq) {
        u64 borrow = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const u128 diff = static_cast<u128>(value[i]) - m[i] - borrow;
            value[i] = static_cast<u64>(diff);
            // An underflow wraps the 128-bit difference and fills its high half with ones, so the
            // lowest bit of that half is the borrow.
            borrow = static_cast<u64>(diff >> 64) & 1;
        }
        // The borrow cancels the carried bit. For a one-word m = 2^64 - 1 and value m - 1,
        // doubling gives {2^64 - 4, 1}, and subtracting m leaves {m - 2, 0}.
        value[n] -= borrow;
    }
}

}  // namespace

// ---- BigUInt ----

BigUInt::BigUInt(std::uint64_t value) {
    // Tests the whole value rather than its low half, so 2^32 still gets its zero low limb and
    // becomes {0, 1}.
    if (value != 0) limbs_.push_back(static_cast<std::uint32_t>(value));
    if ((value >> 32) != 0) limbs_.push_back(static_cast<std::uint32_t>(value >> 32));
}

BigUInt BigUInt::fromLimbs(std::vector<std::uint32_t> limbs) {
    BigUInt result;
    result.limbs_ = std::move(limbs);
    result.normalize();
    return result;
}

BigUInt BigUInt::fromBigEndian(ByteView bytes) {
    // The limb count rounds up: the five bytes 01 02 03 04 05 become {0x02030405, 0x00000001}.
    // Leading zero bytes are harmless, as fromLimbs trims the zero limbs they make.
    std::vector<std::uint32_t> limbs((bytes.size() + 3) / 4, 0);
    const std::size_t count = bytes.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[count - 1 - i];
        limbs[i / 4] |= static_cast<std::uint32_t>(byte) << (8 * (i % 4));
    }
    return fromLimbs(std::move(limbs));
}

// Comparison and bitWidth depend on this form: more limbs must mean a larger value, and zero is
// the empty vector.
void BigUInt::normalize() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
}

// Pads with zeros on the left; a length too short for the value keeps only its low bytes.
BigUInt::Bytes BigUInt::bigEndianBytes(std::size_t length) const {
    Bytes out(length, 0);
    const std::size_t available = 4 * limbs_.size();
    for (std::size_t i = 0; i < length && i < available; ++i) {
        out[length - 1 - i] = static_cast<std::uint8_t>(limbs_[i / 4] >> (8 * (i % 4)));
    }
    return out;
}

// Zero has bit width 0 but still yields one zero byte.
BigUInt::Bytes BigUInt::minimalBigEndianBytes() const { return bigEndianBytes(std::max<std::size_t>(1, (bitWidth() + 7) / 8)); }

std::size_t BigUInt::bitWidth() const {
    if (limbs_.empty()) return 0;
    // The top limb is non-zero in normalised form, which __builtin_clz needs because its result
    // for 0 is undefined.
    return 32 * (limbs_.size() - 1) + (32 - static_cast<std::size_t>(__builtin_clz(limbs_.back())));
}

bool BigUInt::bit(std::size_t index) const {
    const std::size_t limb = index / 32;
    // Bits past the top limb read as 0, so modPowMontgomery can take a full four-bit window at the
    // top of any exponent.
    return limb < limbs_.size() && ((limbs_[limb] >> (index % 32)) & 1u) != 0;
}

std::strong_ordering operator<=>(const BigUInt& a, const BigUInt& b) {
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() <=> b.limbs_.size();
    for (std::size_t i = a.limbs_.size(); i-- > 0;) {
        if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
}

BigUInt operator+(const BigUInt& a, const BigUInt& b) {
    const std::size_t count = std::max(a.limbs_.size(), b.limbs_.size());
    std::vector<std::uint32_t> sum(count + 1, 0);
    u64 carry = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const u64 x = i < a.limbs_.size() ? a.limbs_[i] : 0;
        const u64 y = i < b.limbs_.size() ? b.limbs_[i] : 0;
        const u64 s = x + y + carry;
        sum[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    sum[count] = static_cast<std::uint32_t>(carry);
    return BigUInt::fromLimbs(std::move(sum));
}

BigUInt operator-(const BigUInt& a, const BigUInt& b) {
    // There are no negative results: a smaller a gives zero. Code that wants a wrapped difference
    // must add the modulus first, as subMod does.
    if (a < b) return BigUInt();
    std::vector<std::uint32_t> diff = a.limbs_;
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < diff.size(); ++i) {
        const std::int64_t y = i < b.limbs_.size() ? b.limbs_[i] : 0;
        std::int64_t d = static_cast<std::int64_t>(diff[i]) - y - borrow;
        borrow = d < 0 ? 1 : 0;
        if (d < 0) d += (std::int64_t{1} << 32);
        diff[i] = static_cast<std::uint32_t>(d);
    }
    return BigUInt::fromLimbs(std::move(diff));
}

BigUInt operator*(const BigUInt& a, const BigUInt& b) {
    if (a.isZero() || b.isZero()) return BigUInt();
    std::vector<std::uint32_t> product(a.limbs_.size() + b.limbs_.size(), 0);
    for (std::size_t i = 0; i < a.limbs_.size(); ++i) {
        u64 carry = 0;
        for (std::size_t j = 0; j < b.limbs_.size(); ++j) {
            // The sum cannot overflow, since (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
            const u64 t = static_cast<u64>(a.limbs_[i]) * b.limbs_[j] + product[i + j] + carry;
            product[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        // Earlier rows reached at most the limb below this one, so it is still zero and the carry
        // can be assigned rather than added.
        product[i + b.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    return BigUInt::fromLimbs(std::move(product));
}

BigUInt operator%(const BigUInt& a, const BigUInt& b) {
    // A zero divisor yields zero instead of an error.
    if (b.isZero()) return BigUInt();
    if (a < b) return a;
    // Bit-serial long division: shift each bit of a into the remainder, subtracting b whenever the
    // remainder reaches it. The remainder stays below 2b, so count(b) + 1 limbs hold it.
    const std::size_t width = b.limbs_.size() + 1;
    std::vector<std::uint32_t> rem(width, 0);
    std::vector<std::uint32_t> divisor = b.limbs_;
    divisor.resize(width, 0);
    // For 13 % 5 the bits 1, 1, 0, 1 take rem through 1, 3, 6 (reduced to 1) and 3, the result.
    for (std::size_t bitIndex = a.bitWidth(); bitIndex-- > 0;) {
        std::uint32_t carry = a.bit(bitIndex) ? 1u : 0u;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint32_t next = rem[i] >> 31;
            rem[i] = (rem[i] << 1) | carry;
            carry = next;
        }
        bool geq = true;
        for (std::size_t i = width; i-- > 0;) {
            if (rem[i] != divisor[i]) {
                geq = rem[i] > divisor[i];
                break;
            }
        }
        if (geq) {
            std::int64_t borrow = 0;
            for (std::size_t i = 0; i < width; ++i) {
                std::int64_t d = static_cast<std::int64_t>(rem[i]) - divisor[i] - borrow;
                borrow = d < 0 ? 1 : 0;
                if (d < 0) d += (std::int64_t{1} << 32);
                rem[i] = static_cast<std::uint32_t>(d);
            }
        }
    }
    return BigUInt::fromLimbs(std::move(rem));
}

BigUInt BigUInt::subMod(const BigUInt& a, const BigUInt& b, const BigUInt& m) {
    // Both inputs must already be below m for the result to be. With a = 3, b = 5, m = 7 the
    // second path gives 3 + 7 - 5 = 5.
    if (a >= b) return a - b;
    return (a + m) - b;
}

std::optional<BigUInt> BigUInt::mulMod(const BigUInt& a, const BigUInt& b, const BigUInt& m) {
    // An even modulus has no context, because Montgomery reduction needs an inverse of m modulo
    // 2^64; the answer is then nullopt.
    const auto context = Montgomery64::cached(m);
    if (!context) return std::nullopt;
    return mulModMontgomery(a, b, *context);
}

std::optional<BigUInt> BigUInt::modPow(const BigUInt& base, const BigUInt& exponent, const BigUInt& m) {
    const auto context = Montgomery64::cached(m);
    if (!context) return std::nullopt;
    return modPowMontgomery(base, exponent, *context);
}

std::future<std::optional<BigUInt>> BigUInt::modPowDetached(BigUInt base, BigUInt exponent, BigUInt m) {
    // The task owns its three operands, so the caller's values may go away at once. The future
    // comes from std::async, so destroying it before the work is done waits for the thread.
    return std::async(std::launch::async, [base = std::move(base), exponent = std::move(exponent), m = std::move(m)] {
        return modPow(base, exponent, m);
    });
}

BigUInt BigUInt::mulModMontgomery(const BigUInt& a, const BigUInt& b, const Montgomery64& context) {
    const std::size_t n = context.n();
    // The forms xR and yR multiply to xyR, because multiply divides one R out, and fromMontgomery
    // removes the other. Reducing first matters, as toMontgomery keeps just n words.
    const auto x = context.toMontgomery(a % context.modulusValue());
    const auto y = context.toMontgomery(b % context.modulusValue());
    std::vector<u64> product(n), scratch(n + 2);
    context.multiply(x.data(), y.data(), product.data(), scratch.data());
    return context.fromMontgomery(product);
}

BigUInt BigUInt::modPowMontgomery(const BigUInt& base, const BigUInt& exponent, const Montgomery64& context) {
    const std::size_t n = context.n();
    std::vector<u64> scratch(n + 2);
    // Table of x^0 .. x^15 in Montgomery form, one contiguous block.
    std::vector<u64> table(16 * n);
    // Entry 0 is R mod m, the form of 1, so a zero window multiplies by one like any other entry
    // and needs no branch.
    std::copy(context.one().begin(), context.one().end(), table.begin());
    const auto x = context.toMontgomery(base % context.modulusValue());
    std::copy(x.begin(), x.end(), table.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 2; i < 16; ++i) {
        context.multiply(&table[(i - 1) * n], x.data(), &table[i * n], scratch.data());
    }

    // The exponent is read in four-bit windows from the top, and exponent 0 still gets one window,
    // giving 1. For 29 (binary 1 1101) there are two: the first leaves x^1, four squarings make
    // x^16, and entry 13 completes x^29.
    const std::size_t windows = (std::max<std::size_t>(exponent.bitWidth(), 1) + 3) / 4;
    std::vector<u64> acc = context.one();
    std::vector<u64> tmp(n), selected(n);
    for (std::size_t j = windows; j-- > 0;) {
        for (int s = 0; s < 4; ++s) {
            context.multiply(acc.data(), acc.data(), tmp.data(), scratch.data());
            acc.swap(tmp);
        }
        unsigned e = 0;
        for (unsigned b = 0; b < 4; ++b) e |= (exponent.bit(4 * j + b) ? 1u : 0u) << b;
        // Every entry is read so the memory access does not depend on the exponent.
        std::fill(selected.begin(), selected.end(), 0);
        for (unsigned i = 0; i < 16; ++i) {
            // For i == e the subtraction wraps to all ones and the top bit is 1; otherwise i ^ e
            // is 1 to 15, and one less leaves the top bit clear.
            const u64 equal = (static_cast<u64>(i ^ e) - 1) >> 63;  // 1 when i == e, else 0
            const u64 mask = 0 - equal;
            const u64* entry = &table[i * n];
            for (std::size_t w = 0; w < n; ++w) selected[w] |= entry[w] & mask;
        }
        context.multiply(acc.data(), selected.data(), tmp.data(), scratch.data());
        acc.swap(tmp);
    }
    return context.fromMontgomery(acc);
}

// ---- Montgomery64 ----

std::optional<Montgomery64> Montgomery64::make(const BigUInt& modulus) {
    if (!modulus.isOdd()) return std::nullopt;
    Montgomery64 context;
    context.modulusValue_ = modulus;
    context.modulus_ = packWords(modulus.limbs());
    const std::size_t n = context.modulus_.size();

    std::vector<u64> value(n + 1, 0);
    // Doubling 1 modulo m 64n times gives R mod m, kept as one_; another 64n doublings give R^2
    // mod m, kept as r2_. The second run must continue from the first one's value.
    value[0] = 1;
    for (std::size_t i = 0; i < 64 * n; ++i) doubleMod(value, context.modulus_);
    context.one_.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < 64 * n; ++i) doubleMod(value, context.modulus_);
    context.r2_.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));

    // Newton's iteration for the inverse of m0 modulo 2^64 (each step doubles the correct bits).
    const u64 m0 = context.modulus_[0];
    // For odd m0 this start is right in its low 2 bits, so five steps reach 4, 8, 16, 32 and 64.
    // With m0 = 3, x goes from -1 to -5, and 3 * -5 = -15 is 1 modulo 16.
    u64 x = 2 - m0;
    for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
    context.n0inv_ = (m0 * x - 2) * x;  // m0 * x == 1, so this is -x
    return context;
}

// Computes a * b / R mod m, interleaving each word of b with one reduction step. Both inputs need
// n words and values below m, which keeps the total below 2m before the last subtraction. The
// scratch t needs n + 2 words apart from the inputs; out is written only after a and b have been
// read.
void Montgomery64::multiply(const u64* a, const u64* b, u64* out, u64* t) const {
    const std::size_t n = modulus_.size();
    const u64* m = modulus_.data();
    std::fill(t, t + n + 2, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const u64 bi = b[i];
        u64 carry = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const u128 s = static_cast<u128>(a[j]) * bi + t[j] + carry;
            t[j] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
        u128 s = static_cast<u128>(t[n]) + carry;
        t[n] = static_cast<u64>(s);
        t[n + 1] += static_cast<u64>(s >> 64);

        // Choosing q this way makes the lowest word of t + q * m zero, so the total can move down
        // one word, which is the division by 2^64. With m = 3 and a = b = 1, q is (2^64 - 1) / 3,
        // q * 3 + 1 is 2^64, and the result is 1.
        const u64 q = t[0] * n0inv_;
        s = static_cast<u128>(q) * m[0] + t[0];
        carry = static_cast<u64>(s >> 64);
        for (std::size_t j = 1; j < n; ++j) {
            s = static_cast<u128>(q) * m[j] + t[j] + carry;
            t[j - 1] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
        s = static_cast<u128>(t[n]) + carry;
        t[n - 1] = static_cast<u64>(s);
        t[n] = t[n + 1] + static_cast<u64>(s >> 64);
        t[n + 1] = 0;
    }
    // Both t and t - m are formed; the borrow picks one without a branch on secret data.
    u64 borrow = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const u128 d = static_cast<u128>(t[j]) - m[j] - borrow;
        out[j] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    // t[n] is the bit above the n words. Only a borrow that this bit cannot absorb means t was
    // below m, and then t itself is kept.
    const u64 keepT = ~(static_cast<u64>(borrow > t[n]) - 1);  // all ones when t < m
    for (std::size_t j = 0; j < n; ++j) out[j] = (t[j] & keepT) | (out[j] & ~keepT);
}

std::vector<u64> Montgomery64::toMontgomery(const BigUInt& reduced) const {
    const std::size_t n = modulus_.size();
    std::vector<u64> words = packWords(reduced.limbs());
    // The input must be below the modulus: a shorter value is padded to n words, but a longer one
    // would be cut. Multiplying by R^2 leaves one factor R in place.
    words.resize(n, 0);
    std::vector<u64> out(n), scratch(n + 2);
    multiply(words.data(), r2_.data(), out.data(), scratch.data());
    return out;
}

BigUInt Montgomery64::fromMontgomery(const std::vector<u64>& words) const {
    const std::size_t n = modulus_.size();
    std::vector<u64> unit(n, 0), out(n), scratch(n + 2);
    // Multiplying by a plain 1 divides out the remaining R and gives the ordinary value, below m.
    unit[0] = 1;
    multiply(words.data(), unit.data(), out.data(), scratch.data());
    return unpackWords(out.data(), n);
}

namespace {

// The lock guards the map only. The contexts are const and shared, so callers compute with them
// after releasing it.
struct ContextCache {
    std::mutex lock;
    std::map<std::vector<u64>, std::shared_ptr<const Montgomery64>> contexts;
};

ContextCache& contextCache() {
    // It is never destroyed, so a thread still computing while the process shuts down finds the
    // lock and map intact.
    static ContextCache* cache = new ContextCache();  // lives as long as the process
    return *cache;
}

}  // namespace

std::shared_ptr<const Montgomery64> Montgomery64::cached(const BigUInt& modulus) {
    if (!modulus.isOdd()) return nullptr;
    auto key = packWords(modulus.limbs());
    ContextCache& cache = contextCache();
    {
        std::lock_guard guard(cache.lock);
        if (auto it = cache.contexts.find(key); it != cache.contexts.end()) return it->second;
    }
    // Built outside the lock, so the many doublings do not hold up other threads. Two threads may
    // build the same modulus at once; the later equal context takes the map entry, and both remain
    // usable.
    auto built = make(modulus);
    if (!built) return nullptr;
    auto context = std::make_shared<const Montgomery64>(std::move(*built));
    std::lock_guard guard(cache.lock);
    // Clearing before the insert keeps the map at eight entries or fewer. Contexts still in use
    // survive through their callers' shared pointers.
    if (cache.contexts.size() >= 8) cache.contexts.clear();
    cache.contexts[std::move(key)] = context;
    return context;
}

std::size_t Montgomery64::cacheSize() {
    ContextCache& cache = contextCache();
    std::lock_guard guard(cache.lock);
    return cache.contexts.size();
}

}  // namespace qm::rfb
