// ChaCha20 keystream with AVX-512. A packet of the tunnel needs 20 blocks (its Poly1305 key and
// up to 1200 bytes); the library computes sixteen blocks per call whatever it needs, and
// setting a nonce through its cipher interface costs a third of such a pass, so a packet paid
// for two full passes and a set-up. Here sixteen blocks run side by side, one per 32-bit lane
// (each state word in a register of its own), and four more side by side in the four 128-bit
// lanes of one state (each state row in a register), in the same rounds: the 20 blocks cost
// little more than 16.
#include "platform/crypto/chacha20_keystream.h"

#include "platform/bytes/byte_order.h"
#include "platform/crypto/crypto.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12's AVX-512 headers start each result from a deliberately undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace qm::crypto {
namespace {

constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

using bytes::le32;

#define QM_AVX512 __attribute__((target("avx512f")))

// Lane k of a, b, c and d together is one block; it goes to out + k * stride.
QM_AVX512 inline void store_four_blocks(std::uint8_t* out, std::size_t stride, __m512i a, __m512i b, __m512i c,
                                        __m512i d) {
    const __m512i ab_low = _mm512_shuffle_i64x2(a, b, 0x44);   // a0 a1 b0 b1
    const __m512i cd_low = _mm512_shuffle_i64x2(c, d, 0x44);   // c0 c1 d0 d1
    const __m512i ab_high = _mm512_shuffle_i64x2(a, b, 0xee);  // a2 a3 b2 b3
    const __m512i cd_high = _mm512_shuffle_i64x2(c, d, 0xee);  // c2 c3 d2 d3
    _mm512_storeu_si512(out, _mm512_shuffle_i64x2(ab_low, cd_low, 0x88));
    _mm512_storeu_si512(out + stride, _mm512_shuffle_i64x2(ab_low, cd_low, 0xdd));
    _mm512_storeu_si512(out + 2 * stride, _mm512_shuffle_i64x2(ab_high, cd_high, 0x88));
    _mm512_storeu_si512(out + 3 * stride, _mm512_shuffle_i64x2(ab_high, cd_high, 0xdd));
}

#define QM_QUARTER(a, b, c, d)                                    \
    a = _mm512_add_epi32(a, b), d = _mm512_xor_si512(d, a), d = _mm512_rol_epi32(d, 16); \
    c = _mm512_add_epi32(c, d), b = _mm512_xor_si512(b, c), b = _mm512_rol_epi32(b, 12); \
    a = _mm512_add_epi32(a, b), d = _mm512_xor_si512(d, a), d = _mm512_rol_epi32(d, 8);  \
    c = _mm512_add_epi32(c, d), b = _mm512_xor_si512(b, c), b = _mm512_rol_epi32(b, 7)

// Row r of the state in each 128-bit lane.
QM_AVX512 inline __m512i state_row(const std::uint32_t state[16], int r) {
    return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4 * r)));
}

// Four blocks side by side: lane k of the rows a, b, c, d is block k.
struct FourBlocks {
    __m512i a0, b0, c0, d0, a, b, c, d;

    QM_AVX512 explicit FourBlocks(const std::uint32_t state[16])
        : a0(state_row(state, 0)),
          b0(state_row(state, 1)),
          c0(state_row(state, 2)),
          d0(_mm512_add_epi32(state_row(state, 3), _mm512_setr_epi32(0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0))),
          a(a0),
          b(b0),
          c(c0),
          d(d0) {}

    QM_AVX512 inline void doubleRound() {
        QM_QUARTER(a, b, c, d);
        // Diagonals into columns: b turns by one word, c by two, d by three; then back.
        b = _mm512_shuffle_epi32(b, static_cast<_MM_PERM_ENUM>(0x39));
        c = _mm512_shuffle_epi32(c, static_cast<_MM_PERM_ENUM>(0x4e));
        d = _mm512_shuffle_epi32(d, static_cast<_MM_PERM_ENUM>(0x93));
        QM_QUARTER(a, b, c, d);
        b = _mm512_shuffle_epi32(b, static_cast<_MM_PERM_ENUM>(0x93));
        c = _mm512_shuffle_epi32(c, static_cast<_MM_PERM_ENUM>(0x4e));
        d = _mm512_shuffle_epi32(d, static_cast<_MM_PERM_ENUM>(0x39));
    }

    QM_AVX512 inline void store(std::uint8_t* out) const {
        store_four_blocks(out, 64, _mm512_add_epi32(a, a0), _mm512_add_epi32(b, b0), _mm512_add_epi32(c, c0),
                          _mm512_add_epi32(d, d0));
    }
};

// Sixteen blocks from state[12] on (lane j of x[i] is word i of block j), and with `Tail` four
// more after them, computed in the same rounds so that the two fill each other's waits.
template <bool Tail>
QM_AVX512 void pass(const std::uint32_t state[16], std::uint8_t* out) {
    __m512i x[16];
    for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    x[12] = _mm512_add_epi32(x[12], lanes);
    std::uint32_t tailState[16];
    if constexpr (Tail) {
        std::memcpy(tailState, state, sizeof tailState);
        tailState[12] += 16;
    }
    FourBlocks tail(Tail ? tailState : state);
    for (int round = 0; round < 10; ++round) {
        QM_QUARTER(x[0], x[4], x[8], x[12]);
        QM_QUARTER(x[1], x[5], x[9], x[13]);
        QM_QUARTER(x[2], x[6], x[10], x[14]);
        QM_QUARTER(x[3], x[7], x[11], x[15]);
        QM_QUARTER(x[0], x[5], x[10], x[15]);
        QM_QUARTER(x[1], x[6], x[11], x[12]);
        QM_QUARTER(x[2], x[7], x[8], x[13]);
        QM_QUARTER(x[3], x[4], x[9], x[14]);
        if constexpr (Tail) tail.doubleRound();
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], _mm512_set1_epi32(static_cast<int>(state[i])));
    x[12] = _mm512_add_epi32(x[12], lanes);
    // Words 4g..4g+3 of every block: within each 128-bit lane k, transpose the 4x4 words so that
    // rows[g][m] holds, in lane k, those words of block 4k + m.
    __m512i rows[4][4];
    for (int g = 0; g < 4; ++g) {
        const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t1 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
        const __m512i t2 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
        const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
        rows[g][0] = _mm512_unpacklo_epi64(t0, t1);
        rows[g][1] = _mm512_unpackhi_epi64(t0, t1);
        rows[g][2] = _mm512_unpacklo_epi64(t2, t3);
        rows[g][3] = _mm512_unpackhi_epi64(t2, t3);
    }
    // Blocks m, 4 + m, 8 + m and 12 + m are lanes 0-3 of rows[0..3][m].
    for (int m = 0; m < 4; ++m) store_four_blocks(out + 64 * m, 256, rows[0][m], rows[1][m], rows[2][m], rows[3][m]);
    if constexpr (Tail) {
        tail.store(out + 1024);
        wipe(tailState + 4, 32);
    }
}

// Four blocks from state[12] on.
QM_AVX512 void four_blocks(const std::uint32_t state[16], std::uint8_t* out) {
    FourBlocks four(state);
    for (int round = 0; round < 10; ++round) four.doubleRound();
    four.store(out);
}

#undef QM_QUARTER
#undef QM_AVX512

}  // namespace

bool chacha20_keystream_available() {
    static const bool available = __builtin_cpu_supports("avx512f");
    return available;
}

void chacha20_keystream(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                        std::uint8_t* out, std::size_t blocks) {
    std::uint32_t state[16];
    std::memcpy(state, sigma, sizeof sigma);
    for (int i = 0; i < 8; ++i) state[4 + i] = le32(key + 4 * i);
    state[13] = le32(nonce);
    state[14] = le32(nonce + 4);
    state[15] = le32(nonce + 8);
    for (; blocks >= 16; blocks -= 16, counter += 16, out += 1024) {
        state[12] = counter;
        if (blocks == 20) {
            pass<true>(state, out);
            blocks = 0;
            break;
        }
        pass<false>(state, out);
    }
    for (; blocks >= 4; blocks -= 4, counter += 4, out += 256) {
        state[12] = counter;
        four_blocks(state, out);
    }
    // Wipe this copy of the key; the caller keeps its own.
    wipe(state + 4, 32);
}

}  // namespace qm::crypto

#pragma GCC diagnostic pop

#else

namespace qm::crypto {

bool chacha20_keystream_available() { return false; }

void chacha20_keystream(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::size_t) {}

}  // namespace qm::crypto

#endif
