// BigUInt against OpenSSL's BN as the oracle: conversions, plain arithmetic, Montgomery products
// and powers for moduli from one word to 4096 bits, the refusal of even moduli, and the cache.
#include "kit/rfb/big_uint.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <fstream>
#include <memory>
#include <random>

#include "platform/crypto/crypto.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

using test::hex;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Zero arrives as the single byte 00, so there is always a byte to pass on. With a null last
// argument BN_bin2bn allocates the number, and the returned pointer owns it.
Bn toBn(const BigUInt& v) {
    const Bytes bytes = v.minimalBigEndianBytes();
    return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// BN_num_bytes is 0 for zero, which leaves an empty buffer that fromBigEndian reads as zero again.
BigUInt fromBn(const BIGNUM* b) {
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, bytes.data());
    return BigUInt::fromBigEndian(bytes);
}

// The leading bytes may be zero, so the size is an upper bound. Setting the lowest bit makes the
// number usable as a Montgomery modulus, which must be odd.
BigUInt randomNumber(std::size_t bytes, bool odd = false) {
    Bytes raw(bytes);
    crypto::random_bytes(raw);
    if (odd && !raw.empty()) raw.back() |= 1;
    return BigUInt::fromBigEndian(raw);
}

// A random number of at most `bits` bits.
BigUInt randomBits(std::size_t bits) {
    Bytes raw((bits + 7) / 8);
    crypto::random_bytes(raw);
    // Clears the surplus bits of the top byte. For 9 bits there are two bytes, the shift is 16 - 9
    // = 7 and the mask is 1; for 64 bits the shift is 0 and nothing is cleared.
    if (!raw.empty()) raw[0] &= static_cast<std::uint8_t>(0xFF >> (8 * raw.size() - bits));
    return BigUInt::fromBigEndian(raw);
}

// The temporaries made by toBn live until the end of the whole call expression, so their raw
// pointers stay valid while OpenSSL uses them.
BigUInt bnModExp(const BigUInt& base, const BigUInt& exponent, const BigUInt& m) {
    BN_CTX* ctx = BN_CTX_new();
    Bn r(BN_new());
    BN_mod_exp(r.get(), toBn(base).get(), toBn(exponent).get(), toBn(m).get(), ctx);
    BN_CTX_free(ctx);
    return fromBn(r.get());
}

BigUInt prime4096() {
    std::ifstream in(qm::test::sourcePath("tests/kit/rfb/fixtures/rfc5054_4096.hex"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return BigUInt::fromBigEndian(hex(text));
}

TEST(BigUInt, ConvertsBigEndianBytesBothWays) {
    EXPECT_TRUE(BigUInt::fromBigEndian({}).isZero());
    const BigUInt zeros = BigUInt::fromBigEndian(hex("000000"));
    EXPECT_TRUE(zeros.isZero());
    // Zero has no limbs and no bits, however many zero bytes it was read from.
    EXPECT_EQ(zeros.bitWidth(), 0u);
    EXPECT_TRUE(zeros.limbs().empty());
    EXPECT_EQ(BigUInt::fromBigEndian(hex("000001")).limbs(), std::vector<std::uint32_t>{1});
    // Limbs are 32 bits wide with the least significant first, so 2^32 is a zero limb followed by
    // a one.
    EXPECT_EQ(BigUInt(std::uint64_t{1} << 32).limbs(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(BigUInt(5).limbs(), std::vector<std::uint32_t>{5});
    EXPECT_EQ(BigUInt(0x0102).bigEndianBytes(4), hex("00000102"));
    // A width that is too small keeps the low bytes: 0x0102 in one byte is 02. A larger width pads
    // with zeros in front.
    EXPECT_EQ(BigUInt(0x0102).bigEndianBytes(1), hex("02"));
    EXPECT_TRUE(BigUInt(0x0102).bigEndianBytes(0).empty());
    EXPECT_EQ(BigUInt().minimalBigEndianBytes(), hex("00"));
    EXPECT_EQ(BigUInt(0x10000).minimalBigEndianBytes(), hex("010000"));
    // High zero limbs are trimmed, so that equal numbers have equal limbs.
    EXPECT_EQ(BigUInt::fromLimbs({7, 0, 0}).limbs(), std::vector<std::uint32_t>{7});
    const Bytes wide = hex("0102030405060708090a0b");
    EXPECT_EQ(BigUInt::fromBigEndian(wide).bigEndianBytes(wide.size()), wide);
    // Eleven bytes with 01 on top: ten full bytes give 80 bits and the top byte adds one.
    EXPECT_EQ(BigUInt::fromBigEndian(wide).bitWidth(), 81u);
}

TEST(BigUInt, PlainArithmeticAgreesWithOpenSsl) {
    BN_CTX* ctx = BN_CTX_new();
    for (int round = 0; round < 200; ++round) {
        // The sizes run from 1 to 70 bytes for a and from 1 to 45 for b, out of step with each
        // other, so either operand can be the longer one.
        const BigUInt a = randomNumber(1 + round % 70);
        const BigUInt b = randomNumber(1 + (round * 7) % 45);
        Bn sum(BN_new()), product(BN_new()), rem(BN_new()), diff(BN_new());
        BN_add(sum.get(), toBn(a).get(), toBn(b).get());
        BN_mul(product.get(), toBn(a).get(), toBn(b).get(), ctx);
        EXPECT_EQ(a + b, fromBn(sum.get()));
        EXPECT_EQ(a * b, fromBn(product.get()));
        // A short random number can come out as zero, and a remainder by zero has no value to
        // compare.
        if (!b.isZero()) {
            BN_mod(rem.get(), toBn(a).get(), toBn(b).get(), ctx);
            EXPECT_EQ(a % b, fromBn(rem.get()));
        }
        // The numbers are unsigned, so the smaller is taken from the larger. Equal operands give
        // zero.
        const BigUInt& big = a < b ? b : a;
        const BigUInt& small = a < b ? a : b;
        BN_sub(diff.get(), toBn(big).get(), toBn(small).get());
        EXPECT_EQ(big - small, fromBn(diff.get()));
        EXPECT_EQ((a < b), BN_cmp(toBn(a).get(), toBn(b).get()) < 0);
    }
    BN_CTX_free(ctx);
    // 2^3 = 8 leaves 1 when divided by 7, and 100 = 3 * 33 + 1, so 2^100 leaves 2.
    EXPECT_EQ(BigUInt::fromBigEndian(hex("10000000000000000000000000")) % BigUInt(7), BigUInt(2));  // 2^100 % 7
    EXPECT_EQ(BigUInt(3) % BigUInt(9), BigUInt(3));
    // 3 - 5 is below zero and wraps by the modulus: -2 + 7 = 5.
    EXPECT_EQ(BigUInt::subMod(BigUInt(3), BigUInt(5), BigUInt(7)), BigUInt(5));
    EXPECT_EQ(BigUInt::subMod(BigUInt(5), BigUInt(3), BigUInt(7)), BigUInt(2));
}

TEST(BigUInt, ModularPowersAndProductsAgreeWithOpenSsl) {
    // Every modulus must be odd, because the results below are dereferenced without a check and an
    // even one yields none.
    std::vector<BigUInt> moduli = {BigUInt(3), BigUInt(0xFFFFFFFFFFFFFFC5ull), randomNumber(9, true),
                                   randomNumber(64, true), randomNumber(129, true),
                                   BigUInt::fromBigEndian(hex(test::kPrime1024)), prime4096()};
    for (const BigUInt& m : moduli) {
        SCOPED_TRACE(m.bitWidth());
        // The widths 4 and 5, and 8 and 9, lie on either side of a half-byte and a byte boundary,
        // while 300 bits do not fill whole bytes.
        for (std::size_t exponentBits : {1u, 4u, 5u, 8u, 9u, 64u, 300u}) {
            // The base is made longer than the modulus, for example 16 bytes against 8, so modPow
            // has to reduce it first.
            const BigUInt base = randomNumber(m.bitWidth() / 8 + 8);
            const BigUInt exponent = randomBits(exponentBits);
            EXPECT_EQ(*BigUInt::modPow(base, exponent, m), bnModExp(base, exponent, m));
        }
        const BigUInt a = randomNumber(m.bitWidth() / 8 + 3), b = randomNumber(m.bitWidth() / 8 + 1);
        // The expected value uses plain multiplication and remainder, which the previous test
        // compares with OpenSSL.
        EXPECT_EQ(*BigUInt::mulMod(a, b, m), (a * b) % m);
        // A full-size exponent, as the logins use.
        const BigUInt exponent = randomNumber(64);
        EXPECT_EQ(*BigUInt::modPow(a, exponent, m), bnModExp(a, exponent, m));
    }
}

TEST(BigUInt, ZeroExponentsAndDegenerateModuli) {
    // Anything to the power zero is 1, zero included. Modulo 1 the only residue is 0, so there
    // even a zero exponent must give 0.
    EXPECT_EQ(*BigUInt::modPow(BigUInt(12345), BigUInt(), BigUInt(97)), BigUInt(1));
    EXPECT_EQ(*BigUInt::modPow(BigUInt(), BigUInt(), BigUInt(97)), BigUInt(1));
    EXPECT_EQ(*BigUInt::modPow(BigUInt(), BigUInt(5), BigUInt(97)), BigUInt());
    EXPECT_EQ(*BigUInt::modPow(BigUInt(12345), BigUInt(), BigUInt(1)), BigUInt());
    EXPECT_EQ(BigUInt::modPowDetached(BigUInt(3), BigUInt(200), BigUInt(1000003)).get(),
              BigUInt::modPow(BigUInt(3), BigUInt(200), BigUInt(1000003)));
    // The detached form delivers the refusal of an even modulus through its future, as an empty
    // result.
    EXPECT_FALSE(BigUInt::modPowDetached(BigUInt(3), BigUInt(5), BigUInt(10)).get());
    // Even and zero moduli have no Montgomery form: refused, never a wrong number or a crash.
    for (const BigUInt& m : {BigUInt(), BigUInt(2), BigUInt(1000), BigUInt::fromBigEndian(hex("0100000000000000000000"))}) {
        EXPECT_FALSE(BigUInt::modPow(BigUInt(3), BigUInt(5), m).has_value());
        EXPECT_FALSE(BigUInt::mulMod(BigUInt(3), BigUInt(5), m).has_value());
        EXPECT_EQ(Montgomery64::cached(m), nullptr);
    }
}

TEST(BigUInt, ContextCacheHoldsAtMostEightAndRebuildsAfterClearing) {
    const BigUInt first = randomNumber(40, true);
    // Computed before the cache is filled and cleared, so that the last line can compare a power
    // calculated afterwards with it.
    const BigUInt expected = *BigUInt::modPow(BigUInt(7), BigUInt(1000), first);
    // Fill with fresh moduli until the cache is full (whatever earlier tests left in it).
    for (int i = 0; i < 16 && Montgomery64::cacheSize() < 8; ++i) (void)Montgomery64::cached(randomNumber(40, true));
    ASSERT_EQ(Montgomery64::cacheSize(), 8u);
    // A ninth modulus finds the cache full; all eight entries are dropped and the new one remains,
    // hence the size of 1.
    const auto ninth = Montgomery64::cached(randomNumber(40, true));
    EXPECT_EQ(Montgomery64::cacheSize(), 1u);
    // Compares pointers, not values: a second lookup must return the stored context instead of
    // building another.
    EXPECT_EQ(Montgomery64::cached(ninth->modulusValue()), ninth);
    EXPECT_EQ(*BigUInt::modPow(BigUInt(7), BigUInt(1000), first), expected);
}

}  // namespace
}  // namespace qm::rfb
