// Our Poly1305 tag of the AEAD construction against OpenSSL's Poly1305 over the same bytes:
// every way the blocks fall into the sixteen lanes, on both sides of the size where the lanes
// start, with and without associated data, and with keys and messages of all ones, where the
// limbs and carries reach their largest.
#include "platform/crypto/poly1305_tag.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace qm::crypto {
namespace {

std::array<std::uint8_t, 16> libraryTag(const std::uint8_t key[32], const std::vector<std::uint8_t>& aad,
                                        const std::vector<std::uint8_t>& text) {
    static const std::uint8_t pad[16] = {};
    std::uint8_t lengths[16];
    for (int i = 0; i < 8; ++i) {
        lengths[i] = static_cast<std::uint8_t>(std::uint64_t(aad.size()) >> (8 * i));
        lengths[8 + i] = static_cast<std::uint8_t>(std::uint64_t(text.size()) >> (8 * i));
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::array<std::uint8_t, 16> tag{};
    std::size_t written = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key, 32, nullptr), 1);
    if (!aad.empty()) EVP_MAC_update(ctx, aad.data(), aad.size());
    if (aad.size() % 16 != 0) EVP_MAC_update(ctx, pad, 16 - aad.size() % 16);
    if (!text.empty()) EVP_MAC_update(ctx, text.data(), text.size());
    if (text.size() % 16 != 0) EVP_MAC_update(ctx, pad, 16 - text.size() % 16);
    EVP_MAC_update(ctx, lengths, sizeof lengths);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &written, tag.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

TEST(CryptoPoly1305Tag, MatchesTheLibraryInEveryLaneLayoutAndAtTheLargestLimbs) {
    if (!poly1305_aead_tag_available()) GTEST_SKIP() << "this machine has no AVX-512 IFMA; the library's Poly1305 serves";

    std::mt19937 random(1305);
    std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 48, 239, 240, 241, 255, 256, 1184, 1200, 4032, 9000};
    // From the size where the lanes start, every count of blocks modulo sixteen, once with one
    // round of the lanes and once with two, each with a full and a partial last block.
    for (std::size_t blocks = 15; blocks < 15 + 32; ++blocks) {
        sizes.push_back(16 * blocks);
        sizes.push_back(16 * blocks - 5);
    }
    for (int fill = 0; fill < 3; ++fill) {  // random; all ones; key of all ones, random text
        for (std::size_t aadSize : {0, 12, 16, 33}) {
            for (std::size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << "fill " << fill << ", aad " << aadSize << ", text " << size);
                std::uint8_t key[32];
                for (auto& b : key) b = fill == 0 ? static_cast<std::uint8_t>(random()) : 0xff;
                std::vector<std::uint8_t> aad(aadSize), text(size);
                for (auto& b : aad) b = fill == 1 ? 0xff : static_cast<std::uint8_t>(random());
                for (auto& b : text) b = fill == 1 ? 0xff : static_cast<std::uint8_t>(random());
                std::array<std::uint8_t, 16> ours{};
                poly1305_aead_tag(key, aad.data(), aad.size(), text.data(), text.size(), ours.data());
                EXPECT_EQ(ours, libraryTag(key, aad, text));
            }
        }
    }
}

}  // namespace
}  // namespace qm::crypto
