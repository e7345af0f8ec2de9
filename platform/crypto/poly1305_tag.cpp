// Poly1305 for packet-sized messages with AVX-512 IFMA. The library's Poly1305 is fast over
// long messages, but a packet's tag went through its MAC interface (a keyed set-up by named
// parameters, several updates, a final) for about 300 ns. Here the numbers are kept in three
// limbs of 44, 44 and 42 bits (the value is h0 + h1 2^44 + h2 2^88, modulo p = 2^130 - 5), and
// the full blocks are spread over eight 64-bit lanes: lane j takes blocks j, j + 8, ... and is
// multiplied by r^8 between them, and by r^(8 - j) after its last, so that the lanes add up to
// the one sum of every block times its power of r. What is left over (the associated data, a
// partial block, the lengths) goes through the same arithmetic one block at a time.
#include "platform/crypto/poly1305_tag.h"

#include "platform/crypto/crypto.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12's AVX-512 headers start each result from a deliberately undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qm::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 mask44 = (u64{1} << 44) - 1;
constexpr u64 mask42 = (u64{1} << 42) - 1;
constexpr u64 high_bit = u64{1} << 40;  // 2^128, the bit above each full block, in the top limb

#define QM_INLINE inline __attribute__((always_inline))

QM_INLINE u64 load_le64(const std::uint8_t* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void store_le64(std::uint8_t* p, u64 v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Limbs {
    u64 v[3] = {0, 0, 0};
};

// h * r modulo p, carried so that h0, h1 < 2^44 + 2^17 and h2 < 2^42 (inputs below 2^46).
QM_INLINE Limbs multiply(const Limbs& h, const Limbs& r) {
    const u64 s1 = r.v[1] * 20, s2 = r.v[2] * 20;  // 2^132 = 4 * 2^130 ~ 20
    const u128 d0 = u128(h.v[0]) * r.v[0] + u128(h.v[1]) * s2 + u128(h.v[2]) * s1;
    u128 d1 = u128(h.v[0]) * r.v[1] + u128(h.v[1]) * r.v[0] + u128(h.v[2]) * s2;
    u128 d2 = u128(h.v[0]) * r.v[2] + u128(h.v[1]) * r.v[1] + u128(h.v[2]) * r.v[0];
    Limbs out;
    out.v[0] = u64(d0) & mask44;
    d1 += u64(d0 >> 44);
    out.v[1] = u64(d1) & mask44;
    d2 += u64(d1 >> 44);
    out.v[2] = u64(d2) & mask42;
    out.v[0] += u64(d2 >> 42) * 5;
    out.v[1] += out.v[0] >> 44;
    out.v[0] &= mask44;
    return out;
}

// One pass of carries through the limbs, the top one wrapping into the bottom (2^130 ~ 5).
QM_INLINE void carry(Limbs& h) {
    h.v[1] += h.v[0] >> 44;
    h.v[0] &= mask44;
    h.v[2] += h.v[1] >> 44;
    h.v[1] &= mask44;
    h.v[0] += (h.v[2] >> 42) * 5;
    h.v[2] &= mask42;
    h.v[1] += h.v[0] >> 44;
    h.v[0] &= mask44;
}

// h += one 16-byte block (with the bit above it).
QM_INLINE void add_block(Limbs& h, const std::uint8_t block[16]) {
    const u64 t0 = load_le64(block), t1 = load_le64(block + 8);
    h.v[0] += t0 & mask44;
    h.v[1] += ((t0 >> 44) | (t1 << 20)) & mask44;
    h.v[2] += (t1 >> 24) | high_bit;
}

// Horner's rule over `size` bytes, the last block padded with zeros.
void absorb(Limbs& h, const Limbs& r, const std::uint8_t* p, std::size_t size) {
    for (; size >= 16; p += 16, size -= 16) {
        add_block(h, p);
        h = multiply(h, r);
    }
    if (size > 0) {
        std::uint8_t last[16] = {};
        std::memcpy(last, p, size);
        add_block(h, last);
        h = multiply(h, r);
    }
}

#define QM_IFMA __attribute__((target("avx512f,avx512ifma")))
#define QM_IFMA_LAMBDA __attribute__((target("avx512f,avx512ifma"), always_inline))

struct Lanes {
    __m512i v[3];
};

// (h + m) * r per lane, with r's limbs in `r` and 20 times its upper limbs in s1, s2. The
// products reach 2^95, so each is taken as its low and high 52 bits: the high half of a limb-i
// product lies 2^52 = 2^44 * 2^8 above it, in limb i + 1 (times 2^8), and for limb 2 at 2^140,
// which is 5 * 2^10 modulo p, in limb 0. The three products of a limb are summed as a tree and
// the carries move side by side, one step each: the lanes stay below 2^46 with the next
// blocks added, as the next round needs (h0 < 2^44 + 2^17, h1 < 2^44 + 2^14, h2 < 2^42 + 2^11).
QM_IFMA inline Lanes multiply_lanes(const Lanes& h, const __m512i r[3], const __m512i s[3]) {
    const __m512i zero = _mm512_setzero_si512();
    const auto lo = [&](__m512i a, __m512i b) QM_IFMA_LAMBDA { return _mm512_madd52lo_epu64(zero, a, b); };
    const auto hi = [&](__m512i a, __m512i b) QM_IFMA_LAMBDA { return _mm512_madd52hi_epu64(zero, a, b); };
    const auto sum = [](__m512i a, __m512i b, __m512i c) QM_IFMA_LAMBDA {
        return _mm512_add_epi64(_mm512_add_epi64(a, b), c);
    };
    const __m512i lo0 = sum(lo(h.v[0], r[0]), lo(h.v[1], s[2]), lo(h.v[2], s[1]));
    const __m512i hi0 = sum(hi(h.v[0], r[0]), hi(h.v[1], s[2]), hi(h.v[2], s[1]));
    const __m512i lo1 = sum(lo(h.v[0], r[1]), lo(h.v[1], r[0]), lo(h.v[2], s[2]));
    const __m512i hi1 = sum(hi(h.v[0], r[1]), hi(h.v[1], r[0]), hi(h.v[2], s[2]));
    const __m512i lo2 = sum(lo(h.v[0], r[2]), lo(h.v[1], r[1]), lo(h.v[2], r[0]));
    const __m512i hi2 = sum(hi(h.v[0], r[2]), hi(h.v[1], r[1]), hi(h.v[2], r[0]));

    // Below 2^58, 2^55 and 2^55.
    const __m512i l0 = _mm512_add_epi64(lo0, _mm512_add_epi64(_mm512_slli_epi64(hi2, 12), _mm512_slli_epi64(hi2, 10)));
    const __m512i l1 = _mm512_add_epi64(lo1, _mm512_slli_epi64(hi0, 8));
    const __m512i l2 = _mm512_add_epi64(lo2, _mm512_slli_epi64(hi1, 8));
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(mask44));
    const __m512i m42 = _mm512_set1_epi64(static_cast<long long>(mask42));
    const __m512i c0 = _mm512_srli_epi64(l0, 44), c1 = _mm512_srli_epi64(l1, 44), c2 = _mm512_srli_epi64(l2, 42);
    return Lanes{{_mm512_add_epi64(_mm512_and_si512(l0, m44), _mm512_add_epi64(c2, _mm512_slli_epi64(c2, 2))),
                  _mm512_add_epi64(_mm512_and_si512(l1, m44), c0), _mm512_add_epi64(_mm512_and_si512(l2, m42), c1)}};
}

// Eight blocks from 128 bytes, one per lane, each with `high` (the bit above it, or nothing for
// a lane that only pads).
QM_IFMA inline Lanes load_blocks(const std::uint8_t* p, __m512i high) {
    const __m512i a = _mm512_loadu_si512(p), b = _mm512_loadu_si512(p + 64);
    const __m512i lo64 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi64 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(mask44));
    return Lanes{{_mm512_and_si512(lo64, m44),
                  _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo64, 44), _mm512_slli_epi64(hi64, 20)), m44),
                  _mm512_or_si512(_mm512_srli_epi64(hi64, 24), high)}};
}

QM_IFMA inline Lanes add_lanes(const Lanes& a, const Lanes& b) {
    return Lanes{{_mm512_add_epi64(a.v[0], b.v[0]), _mm512_add_epi64(a.v[1], b.v[1]), _mm512_add_epi64(a.v[2], b.v[2])}};
}

// Continues Horner's rule from `h` over the text's blocks (the last padded with zeros) and the
// lengths block, in the lanes. The blocks are counted from the end: when they are not a whole
// number of groups, the first group starts with lanes of nothing (a zero without the bit above
// it adds nothing to Horner's rule), and `h` joins the first real block.
QM_IFMA void absorb_lanes(Limbs& h, const Limbs& r, const std::uint8_t* text, std::size_t textSize,
                          const std::uint8_t lengths[16]) {
    Limbs power[9];  // power[k] = r^k
    power[1] = r;
    power[2] = multiply(r, r);
    power[3] = multiply(power[2], r);
    power[4] = multiply(power[2], power[2]);
    power[5] = multiply(power[4], r);
    power[6] = multiply(power[4], power[2]);
    power[7] = multiply(power[4], power[3]);
    power[8] = multiply(power[4], power[4]);

    __m512i r8[3], s8[3], rLast[3], sLast[3];
    for (int i = 0; i < 3; ++i) {
        r8[i] = _mm512_set1_epi64(static_cast<long long>(power[8].v[i]));
        s8[i] = _mm512_set1_epi64(static_cast<long long>(power[8].v[i] * 20));
        // Lane j ends with r^(8 - j).
        rLast[i] = _mm512_setr_epi64(static_cast<long long>(power[8].v[i]), static_cast<long long>(power[7].v[i]),
                                     static_cast<long long>(power[6].v[i]), static_cast<long long>(power[5].v[i]),
                                     static_cast<long long>(power[4].v[i]), static_cast<long long>(power[3].v[i]),
                                     static_cast<long long>(power[2].v[i]), static_cast<long long>(power[1].v[i]));
        sLast[i] = _mm512_add_epi64(_mm512_slli_epi64(rLast[i], 4), _mm512_slli_epi64(rLast[i], 2));
    }

    const std::size_t fullBlocks = textSize / 16;
    const std::size_t blocks = (textSize + 15) / 16 + 1;  // with the lengths
    const std::size_t pad = (8 - blocks % 8) % 8;
    const std::size_t groups = (blocks + pad) / 8;
    const __m512i everyBit = _mm512_set1_epi64(static_cast<long long>(high_bit));

    Lanes acc{{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()}};
    alignas(64) std::uint8_t spare[128];
    for (std::size_t g = 0; g < groups; ++g) {
        // Lane j holds block 8g + j - pad of the text (or the lengths just after it).
        const std::size_t first = 8 * g;
        Lanes m;
        if (first >= pad && first - pad + 8 <= fullBlocks) {
            m = load_blocks(text + 16 * (first - pad), everyBit);
        } else {
            // Lanes from `lane` on hold the text from block `block` on, then (in the last lane
            // of the last group) the lengths.
            const std::size_t lane = first < pad ? pad - first : 0;
            const std::size_t block = first + lane - pad;
            std::memset(spare, 0, sizeof spare);
            if (16 * block < textSize) {
                std::memcpy(spare + 16 * lane, text + 16 * block, std::min(textSize - 16 * block, 16 * (8 - lane)));
            }
            if (g + 1 == groups) std::memcpy(spare + 112, lengths, 16);
            m = load_blocks(spare, _mm512_maskz_mov_epi64(static_cast<__mmask8>(0xffu << lane), everyBit));
        }
        if (g == 0) {
            const __mmask8 at = static_cast<__mmask8>(1u << pad);
            for (int i = 0; i < 3; ++i) {
                m.v[i] = _mm512_mask_add_epi64(m.v[i], at, m.v[i], _mm512_set1_epi64(static_cast<long long>(h.v[i])));
            }
        }
        acc = g + 1 < groups ? multiply_lanes(add_lanes(acc, m), r8, s8) : multiply_lanes(add_lanes(acc, m), rLast, sLast);
    }
    // Eight lanes below 2^46 each add up below 2^49.
    h.v[0] = static_cast<u64>(_mm512_reduce_add_epi64(acc.v[0]));
    h.v[1] = static_cast<u64>(_mm512_reduce_add_epi64(acc.v[1]));
    h.v[2] = static_cast<u64>(_mm512_reduce_add_epi64(acc.v[2]));
    carry(h);
    wipe(power, sizeof power);
    wipe(spare, sizeof spare);
}

#undef QM_IFMA
#undef QM_IFMA_LAMBDA
#undef QM_INLINE

}  // namespace

bool poly1305_aead_tag_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
    return available;
}

void poly1305_aead_tag(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadSize,
                       const std::uint8_t* text, std::size_t textSize, std::uint8_t tag[16]) {
    const u64 k0 = load_le64(key) & 0x0ffffffc0fffffffULL, k1 = load_le64(key + 8) & 0x0ffffffc0ffffffcULL;
    Limbs r;
    r.v[0] = k0 & mask44;
    r.v[1] = ((k0 >> 44) | (k1 << 20)) & mask44;
    r.v[2] = (k1 >> 24) & mask42;

    Limbs h;
    absorb(h, r, aad, aadSize);
    std::uint8_t lengths[16];
    store_le64(lengths, aadSize);
    store_le64(lengths + 8, textSize);
    // The lanes where there are enough blocks to pay for r^2..r^8.
    constexpr std::size_t lanes_from = 15 * 16;
    if (textSize >= lanes_from) {
        absorb_lanes(h, r, text, textSize, lengths);
    } else {
        absorb(h, r, text, textSize);
        add_block(h, lengths);
        h = multiply(h, r);
    }

    // Fully reduced: h, or h - p where that is not negative (chosen without a branch).
    carry(h);
    carry(h);
    u64 g0 = h.v[0] + 5;
    u64 g1 = h.v[1] + (g0 >> 44);
    g0 &= mask44;
    const u64 g2 = h.v[2] + (g1 >> 44) - (u64{1} << 42);
    g1 &= mask44;
    const u64 keep_g = (g2 >> 63) - 1;  // all ones when h - p did not go below zero
    h.v[0] = (h.v[0] & ~keep_g) | (g0 & keep_g);
    h.v[1] = (h.v[1] & ~keep_g) | (g1 & keep_g);
    h.v[2] = (h.v[2] & ~keep_g) | (g2 & keep_g & mask42);

    // + s, modulo 2^128.
    const u64 low = h.v[0] | (h.v[1] << 44), high = (h.v[1] >> 20) | (h.v[2] << 24);
    const u128 sum = (u128(high) << 64 | low) + (u128(load_le64(key + 24)) << 64 | load_le64(key + 16));
    store_le64(tag, u64(sum));
    store_le64(tag + 8, u64(sum >> 64));
    wipe(&h, sizeof h);
    wipe(&r, sizeof r);
}

}  // namespace qm::crypto

#pragma GCC diagnostic pop

#else

namespace qm::crypto {

bool poly1305_aead_tag_available() { return false; }

void poly1305_aead_tag(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                       std::uint8_t*) {}

}  // namespace qm::crypto

#endif
