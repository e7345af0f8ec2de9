#include "platform/checksum/internet_checksum.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qm::checksum {
namespace {

// The ones' complement sum does not depend on byte order: native words are added into a wide
// accumulator, folded to 16 bits, and swapped once at the end if this machine is little-endian.
// Both forms below return the same unfolded 64-bit total of native 16-bit words (an odd final
// byte as the high byte of a big-endian word).
std::uint64_t sum_words_plain(const std::uint8_t* p, std::size_t n) {
    std::uint64_t acc = 0;
    while (n >= 32) {
        std::uint32_t w[8];
        std::memcpy(w, p, 32);
        acc += std::uint64_t(w[0]) + w[1] + w[2] + w[3] + w[4] + w[5] + w[6] + w[7];
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        acc += w;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const std::uint8_t last[2] = {p[0], 0};
        std::uint16_t w;
        std::memcpy(&w, last, 2);
        acc += w;
    }
    return acc;
}

#if defined(__x86_64__)
// 128 bytes a step: each 32-bit lane of four accumulators takes the low or the high 16-bit
// words of its lane in two of the step's four loads. A lane gains less than 2^17 a step, so the
// lanes are emptied into the 64-bit total every 16383 steps at the latest.
[[gnu::target("avx2")]] std::uint64_t sum_words_avx2(const std::uint8_t* p, std::size_t n) {
    std::uint64_t total = 0;
    const __m256i low_words = _mm256_set1_epi32(0xffff);
    while (n >= 128) {
        std::size_t steps = std::min<std::size_t>(n / 128, 16383);
        __m256i lo0 = _mm256_setzero_si256(), hi0 = _mm256_setzero_si256();
        __m256i lo1 = _mm256_setzero_si256(), hi1 = _mm256_setzero_si256();
        n -= steps * 128;
        for (; steps > 0; --steps) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
            const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
            lo0 = _mm256_add_epi32(lo0, _mm256_and_si256(a, low_words));
            hi0 = _mm256_add_epi32(hi0, _mm256_srli_epi32(a, 16));
            lo1 = _mm256_add_epi32(lo1, _mm256_and_si256(b, low_words));
            hi1 = _mm256_add_epi32(hi1, _mm256_srli_epi32(b, 16));
            lo0 = _mm256_add_epi32(lo0, _mm256_and_si256(c, low_words));
            hi0 = _mm256_add_epi32(hi0, _mm256_srli_epi32(c, 16));
            lo1 = _mm256_add_epi32(lo1, _mm256_and_si256(d, low_words));
            hi1 = _mm256_add_epi32(hi1, _mm256_srli_epi32(d, 16));
            p += 128;
        }
        // Widen the 32-bit lanes to 64 bits before adding them up.
        const __m256i zero = _mm256_setzero_si256();
        __m256i wide = _mm256_add_epi64(_mm256_unpacklo_epi32(lo0, zero), _mm256_unpackhi_epi32(lo0, zero));
        wide = _mm256_add_epi64(wide, _mm256_add_epi64(_mm256_unpacklo_epi32(hi0, zero), _mm256_unpackhi_epi32(hi0, zero)));
        wide = _mm256_add_epi64(wide, _mm256_add_epi64(_mm256_unpacklo_epi32(lo1, zero), _mm256_unpackhi_epi32(lo1, zero)));
        wide = _mm256_add_epi64(wide, _mm256_add_epi64(_mm256_unpacklo_epi32(hi1, zero), _mm256_unpackhi_epi32(hi1, zero)));
        std::uint64_t lanes[4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), wide);
        total += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return total + sum_words_plain(p, n);
}

using SumWords = std::uint64_t (*)(const std::uint8_t*, std::size_t);

// Chosen on first use rather than by a namespace-scope initialiser, which another file's static
// initialiser summing a packet could run ahead of (and call through a null pointer).
SumWords sum_words_wide() {
    static const SumWords chosen = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? sum_words_avx2 : sum_words_plain;
    }();
    return chosen;
}
#endif

// Below this the wide form's set-up costs more than it saves (headers, pseudo-headers).
constexpr std::size_t wide_from = 128;

}  // namespace

std::uint32_t add(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    std::uint64_t acc;
#if defined(__x86_64__)
    if (bytes.size() >= wide_from) acc = sum_words_wide()(bytes.data(), bytes.size());
    else acc = sum_words_plain(bytes.data(), bytes.size());
#else
    acc = sum_words_plain(bytes.data(), bytes.size());
#endif
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    auto folded = static_cast<std::uint32_t>(acc);
    if constexpr (std::endian::native == std::endian::little) folded = ((folded & 0xff) << 8) | (folded >> 8);
    std::uint64_t total = std::uint64_t(sum) + folded;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint32_t add16(std::uint32_t sum, std::uint16_t value) {
    std::uint64_t total = std::uint64_t(sum) + value;
    while (total >> 32) total = (total & 0xffffffffu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t pseudo_header(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                            std::uint8_t protocol, std::uint32_t length) {
    std::uint32_t sum = add(add(0, source), destination);
    sum = add16(sum, protocol);
    sum = add16(sum, static_cast<std::uint16_t>(length >> 16));
    return add16(sum, static_cast<std::uint16_t>(length));
}

}  // namespace qm::checksum
