// Poly1305 for packet-sized messages with AVX-512 IFMA. The library's Poly1305 is fast over
// long messages, but a packet's tag went through its MAC interface (a keyed set-up by named
// parameters, several updates, a final) for about 300 ns. Here the numbers are kept in three
// limbs of 44, 44 and 42 bits (the value is h0 + h1 2^44 + h2 2^88, modulo p = 2^130 - 5), and
// the full blocks are spread over sixteen 64-bit lanes in two registers: lane j takes blocks
// j, j + 16, ... and is multiplied by r^16 between them, and by r^(16 - j) after its last, so
// that the lanes add up to the one sum of every block times its power of r. The two registers'
// multiplications do not wait for each other, which keeps the multiplier busy where one chain
// of eight lanes waited on its own results. What is left over (the associated data, and whole
// messages too short for the lanes) goes through the same arithmetic one block at a time.
#include "platform/crypto/poly1305_tag.h"

#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12's AVX-512 headers start each result from a deliberately undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qm::crypto {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 mask44 = (u64{1} << 44) - 1;
constexpr u64 mask42 = (u64{1} << 42) - 1;
constexpr u64 high_bit = u64{1} << 40;  // 2^128, the bit above each full block, in the top limb

#define QM_INLINE inline __attribute__((always_inline))

using bytes::le64;
using bytes::putLe64;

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
    const u64 t0 = le64(block), t1 = le64(block + 8);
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

#define QM_IFMA __attribute__((target("avx512f,avx512bw,avx512ifma")))
#define QM_IFMA_LAMBDA __attribute__((target("avx512f,avx512bw,avx512ifma"), always_inline))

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

// Eight blocks from the 128 bytes in a and b, one per lane, each with `high` (the bit above
// it, or nothing for a lane that only pads).
QM_IFMA inline Lanes split_blocks(__m512i a, __m512i b, __m512i high) {
    const __m512i lo64 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
    const __m512i hi64 = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), b);
    const __m512i m44 = _mm512_set1_epi64(static_cast<long long>(mask44));
    return Lanes{{_mm512_and_si512(lo64, m44),
                  _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo64, 44), _mm512_slli_epi64(hi64, 20)), m44),
                  _mm512_or_si512(_mm512_srli_epi64(hi64, 24), high)}};
}

// The 64 bytes from `from` (counted from the start of the text, negative before it), with
// zeros where they lie outside the text. Masked-off bytes are neither read nor able to fault.
QM_IFMA inline __m512i load_inside(const std::uint8_t* text, std::size_t size, std::ptrdiff_t from) {
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-from, 0, 64);
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(size) - from, 0, 64);
    if (hi <= lo) return _mm512_setzero_si512();
    const __mmask64 below_hi = hi == 64 ? ~__mmask64{0} : (__mmask64{1} << hi) - 1;
    const __mmask64 mask = below_hi & ~((__mmask64{1} << lo) - 1);
    const auto* at = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(text) + from);
    return _mm512_maskz_loadu_epi8(mask, at);
}

// The text and what the groups built from it need.
struct Message {
    const std::uint8_t* text;
    std::size_t size;
    std::ptrdiff_t fullBlocks;
    __m512i lengths;  // the lengths block in the last lane, as the second 64 bytes hold it
    __m512i everyBit;
};

// The eight blocks from block `first` of the text on (negative: lanes of nothing before it),
// the last lane of the message's last group taking the lengths block.
QM_IFMA inline Lanes load_group(const Message& m, std::ptrdiff_t first, bool last) {
    if (first >= 0 && first + 8 <= m.fullBlocks) {
        const std::uint8_t* p = m.text + 16 * first;
        return split_blocks(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 64), m.everyBit);
    }
    const __m512i a = load_inside(m.text, m.size, 16 * first);
    __m512i b = load_inside(m.text, m.size, 16 * first + 64);
    if (last) b = _mm512_mask_blend_epi64(0xc0, b, m.lengths);
    const __mmask8 real = first >= 0 ? __mmask8(0xff) : first > -8 ? static_cast<__mmask8>(0xffu << -first) : __mmask8(0);
    return split_blocks(a, b, _mm512_maskz_mov_epi64(real, m.everyBit));
}

QM_IFMA inline Lanes add_lanes(const Lanes& a, const Lanes& b) {
    return Lanes{{_mm512_add_epi64(a.v[0], b.v[0]), _mm512_add_epi64(a.v[1], b.v[1]), _mm512_add_epi64(a.v[2], b.v[2])}};
}

QM_IFMA inline __m512i times20(__m512i v) { return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2)); }

// a * b per lane.
QM_IFMA inline Lanes times(const Lanes& a, const Lanes& b) {
    const __m512i s[3] = {_mm512_setzero_si512(), times20(b.v[1]), times20(b.v[2])};
    return multiply_lanes(a, b.v, s);
}

QM_IFMA inline Lanes broadcast_first(const Lanes& a) {
    const __m512i first = _mm512_setzero_si512();
    return Lanes{{_mm512_permutexvar_epi64(first, a.v[0]), _mm512_permutexvar_epi64(first, a.v[1]),
                  _mm512_permutexvar_epi64(first, a.v[2])}};
}

// Continues Horner's rule from `h` over the text's blocks (the last padded with zeros) and the
// lengths block, in the lanes. The blocks are counted from the end: when they are not a whole
// number of sixteen, the first lanes hold nothing (a zero without the bit above it adds
// nothing to Horner's rule), and `h` joins the first real block.
QM_IFMA void absorb_lanes(Limbs& h, const Limbs& r, const std::uint8_t* text, std::size_t textSize,
                          std::size_t aadSize) {
    // The powers of r, in three rounds of the lanes' own multiplication and a fourth: r^2 in
    // every lane; r^4, r^3, r^2, r in each half; r^8 .. r for the second register's lanes; and
    // those times r^8 for the first's.
    const __m512i zero = _mm512_setzero_si512();
    const Lanes one{{_mm512_set1_epi64(1), zero, zero}};
    Lanes r1;
    for (int i = 0; i < 3; ++i) r1.v[i] = _mm512_set1_epi64(static_cast<long long>(r.v[i]));
    const Lanes r2 = times(r1, r1);
    Lanes x, y;  // exponents 2, 2, 2, 1 and 2, 1, 0, 0 in each half
    for (int i = 0; i < 3; ++i) {
        x.v[i] = _mm512_mask_blend_epi64(0x88, r2.v[i], r1.v[i]);
        y.v[i] = _mm512_mask_blend_epi64(0x11, _mm512_mask_blend_epi64(0x22, one.v[i], r1.v[i]), r2.v[i]);
    }
    const Lanes upTo4 = times(x, y);
    Lanes z;  // r^4 in the first half, 1 in the second
    const Lanes r4 = broadcast_first(upTo4);
    for (int i = 0; i < 3; ++i) z.v[i] = _mm512_mask_blend_epi64(0xf0, r4.v[i], one.v[i]);
    const Lanes lastB = times(upTo4, z);  // r^8 .. r
    const Lanes lastA = times(lastB, broadcast_first(lastB));  // r^16 .. r^9
    const Lanes r16 = broadcast_first(lastA);
    __m512i s16[3], sLastA[3], sLastB[3];
    for (int i = 0; i < 3; ++i) {
        s16[i] = times20(r16.v[i]);
        sLastA[i] = times20(lastA.v[i]);
        sLastB[i] = times20(lastB.v[i]);
    }

    const Message m{text, textSize, static_cast<std::ptrdiff_t>(textSize / 16),
                    _mm512_set_epi64(static_cast<long long>(textSize), static_cast<long long>(aadSize), 0, 0, 0, 0, 0, 0),
                    _mm512_set1_epi64(static_cast<long long>(high_bit))};
    const std::size_t blocks = (textSize + 15) / 16 + 1;  // with the lengths
    const std::size_t pad = (16 - blocks % 16) % 16;
    const std::size_t rounds = (blocks + pad) / 16;

    Lanes accA{{zero, zero, zero}}, accB{{zero, zero, zero}};
    for (std::size_t k = 0; k < rounds; ++k) {
        // Lane j holds block 16k + j - pad: the first register lanes 0..7, the second 8..15.
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(16 * k) - static_cast<std::ptrdiff_t>(pad);
        const bool last = k + 1 == rounds;
        Lanes a = load_group(m, first, false), b = load_group(m, first + 8, last);
        if (k == 0) {
            Lanes& joins = pad < 8 ? a : b;
            const __mmask8 at = static_cast<__mmask8>(1u << (pad % 8));
            for (int i = 0; i < 3; ++i) {
                joins.v[i] = _mm512_mask_add_epi64(joins.v[i], at, joins.v[i], _mm512_set1_epi64(static_cast<long long>(h.v[i])));
            }
        }
        if (!last) {
            accA = multiply_lanes(add_lanes(accA, a), r16.v, s16);
            accB = multiply_lanes(add_lanes(accB, b), r16.v, s16);
        } else {
            accA = multiply_lanes(add_lanes(accA, a), lastA.v, sLastA);
            accB = multiply_lanes(add_lanes(accB, b), lastB.v, sLastB);
        }
    }
    // Sixteen lanes below 2^46 each add up below 2^50.
    const Lanes sum = add_lanes(accA, accB);
    h.v[0] = static_cast<u64>(_mm512_reduce_add_epi64(sum.v[0]));
    h.v[1] = static_cast<u64>(_mm512_reduce_add_epi64(sum.v[1]));
    h.v[2] = static_cast<u64>(_mm512_reduce_add_epi64(sum.v[2]));
    carry(h);
}

#undef QM_IFMA
#undef QM_IFMA_LAMBDA
#undef QM_INLINE

}  // namespace

bool poly1305_aead_tag_available() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512ifma");
    return available;
}

void poly1305_aead_tag(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadSize,
                       const std::uint8_t* text, std::size_t textSize, std::uint8_t tag[16]) {
    const u64 k0 = le64(key) & 0x0ffffffc0fffffffULL, k1 = le64(key + 8) & 0x0ffffffc0ffffffcULL;
    Limbs r;
    r.v[0] = k0 & mask44;
    r.v[1] = ((k0 >> 44) | (k1 << 20)) & mask44;
    r.v[2] = (k1 >> 24) & mask42;

    Limbs h;
    absorb(h, r, aad, aadSize);
    // The lanes where there are enough blocks to pay for the powers of r.
    constexpr std::size_t lanes_from = 15 * 16;
    if (textSize >= lanes_from) {
        absorb_lanes(h, r, text, textSize, aadSize);
    } else {
        absorb(h, r, text, textSize);
        std::uint8_t lengths[16];
        putLe64(lengths, aadSize);
        putLe64(lengths + 8, textSize);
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
    const u128 sum = (u128(high) << 64 | low) + (u128(le64(key + 24)) << 64 | le64(key + 16));
    putLe64(tag, u64(sum));
    putLe64(tag + 8, u64(sum >> 64));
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
