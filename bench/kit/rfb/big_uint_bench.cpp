// Modular exponentiation of our BigUInt (cached Montgomery context, fixed 4-bit windows) against
// OpenSSL's BN_mod_exp on the same numbers: the logins' Diffie-Hellman and SRP powers. The figure
// is the ratio of the two times for each size; the aim is at most 4 at 4096 bits.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <vector>

#include "kit/rfb/big_uint.h"
#include "platform/crypto/crypto.h"

namespace {

using qm::rfb::BigUInt;
using qm::rfb::Montgomery64;

struct Inputs {
    BigUInt base, exponent, modulus;
};

// An odd modulus with its top bit set, a base below it and an exponent as wide as the modulus.
const Inputs& inputs(int bits) {
    static std::vector<std::pair<int, Inputs>> made;
    for (const auto& [b, in] : made) {
        if (b == bits) return in;
    }
    auto randomOf = [](int n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) / 8);
        qm::crypto::random_bytes(bytes);
        bytes[0] |= 0x80;
        return bytes;
    };
    auto m = randomOf(bits);
    m.back() |= 1;
    auto base = randomOf(bits);
    base[0] &= 0x7f;
    made.push_back({bits, {BigUInt::fromBigEndian(base), BigUInt::fromBigEndian(randomOf(bits)), BigUInt::fromBigEndian(m)}});
    return made.back().second;
}

BIGNUM* toBn(const BigUInt& v) {
    const auto bytes = v.minimalBigEndianBytes();
    return BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
}

void BigUIntModPow(benchmark::State& state) {
    const Inputs& in = inputs(static_cast<int>(state.range(0)));
    const auto context = Montgomery64::cached(in.modulus);
    for (auto _ : state) {
        benchmark::DoNotOptimize(BigUInt::modPowMontgomery(in.base, in.exponent, *context));
    }
}

void OpenSslBnModExp(benchmark::State& state) {
    const Inputs& in = inputs(static_cast<int>(state.range(0)));
    BIGNUM* base = toBn(in.base);
    BIGNUM* exponent = toBn(in.exponent);
    BIGNUM* modulus = toBn(in.modulus);
    BIGNUM* result = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state) {
        BN_mod_exp(result, base, exponent, modulus, ctx);
        benchmark::DoNotOptimize(result);
    }
    // Both sides must compute the same number, or the comparison means nothing.
    const auto ours = BigUInt::modPow(in.base, in.exponent, in.modulus)->minimalBigEndianBytes();
    std::vector<std::uint8_t> theirs(static_cast<std::size_t>(BN_num_bytes(result)));
    BN_bn2bin(result, theirs.data());
    if (BigUInt::fromBigEndian(theirs) != BigUInt::fromBigEndian(ours)) state.SkipWithError("results differ");
    BN_CTX_free(ctx);
    BN_free(result);
    BN_free(modulus);
    BN_free(exponent);
    BN_free(base);
}

BENCHMARK(BigUIntModPow)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSslBnModExp)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
