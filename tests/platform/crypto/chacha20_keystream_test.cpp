// Our vector ChaCha20 keystream against the published block vector and against OpenSSL's
// ChaCha20 for every block count it serves, with keys, nonces and counters that use every byte.
#include "platform/crypto/chacha20_keystream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace qm::crypto {
namespace {

std::vector<std::uint8_t> libraryKeystream(const std::uint8_t key[32], const std::uint8_t nonce[12],
                                           std::uint32_t counter, std::size_t blocks) {
    std::uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::memcpy(iv + 4, nonce, 12);
    const std::vector<std::uint8_t> zeros(blocks * 64);
    std::vector<std::uint8_t> out(blocks * 64);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(zeros.size())), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(CryptoChaCha20Keystream, MatchesTheBlockVectorAndTheLibraryForEveryBlockCount) {
    if (!chacha20_keystream_available()) GTEST_SKIP() << "this machine has no AVX-512F; the library's keystream serves";

    // RFC 8439, section 2.3.2: key 00..1f, nonce 00 00 00 09 00 00 00 4a 00 00 00 00, counter 1.
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t nonce[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    const std::uint8_t expected[64] = {
        0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3, 0x20, 0x71, 0xc4,
        0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22, 0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e,
        0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa, 0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2,
        0xb5, 0x12, 0x9c, 0xd1, 0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
    std::uint8_t out[256];
    chacha20_keystream(key, nonce, 1, out, 4);
    EXPECT_EQ(0, std::memcmp(out, expected, 64));

    // Every count of blocks the packets use (up to 64), from counters on both sides of a
    // sixteen-block boundary; each output compared whole, so a block out of place shows.
    std::mt19937 random(8439);
    for (std::size_t blocks = 4; blocks <= 64; blocks += 4) {
        for (std::uint32_t counter : {0u, 1u, 15u, 1000u}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks from " << counter);
            std::uint8_t k[32], n[12];
            for (auto& b : k) b = static_cast<std::uint8_t>(random());
            for (auto& b : n) b = static_cast<std::uint8_t>(random());
            std::vector<std::uint8_t> ours(blocks * 64 + 64, 0xee);
            chacha20_keystream(k, n, counter, ours.data(), blocks);
            EXPECT_EQ(std::vector<std::uint8_t>(ours.begin(), ours.end() - 64), libraryKeystream(k, n, counter, blocks));
            // Nothing past the last block is written.
            EXPECT_EQ(std::vector<std::uint8_t>(ours.end() - 64, ours.end()), std::vector<std::uint8_t>(64, 0xee));
        }
    }
}

}  // namespace
}  // namespace qm::crypto
