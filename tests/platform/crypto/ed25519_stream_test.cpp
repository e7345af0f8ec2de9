// Ed25519 over pieces against the whole-message verification of the same library.
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qm::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the piecewise Ed25519 verifier against verdicts that must also hold for the whole-message
// check. The helper builds a fresh verifier, passes it consecutive slices and asks once for the
// verdict; an empty message leads to no update call, and a piece of zero would loop forever on a
// message with content. The first test varies sizes, pieces and damage, the second uses encodings
// that must be refused although they are well-formed bytes.
bool streamed(const Key32& key, const Bytes& message, const Signature64& signature, std::size_t piece) {
    Ed25519StreamVerifier verifier(key, signature);
    for (std::size_t at = 0; at < message.size(); at += piece)
        verifier.update(std::span(message).subspan(at, std::min(piece, message.size() - at)));
    return verifier.verify();
}

TEST(Ed25519Stream, AgreesWithTheWholeMessageCheckPieceByPiece) {
    std::mt19937 random(5);
    // Ed25519 hashes R, the key and the message with SHA-512, so 64 bytes of message end exactly
    // on the first 128-byte block, and 63 and 65 fall on either side.
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(65),
                                   std::size_t(4097), std::size_t(1) << 20}) {
        Key32 seed{};
        for (auto& b : seed) b = std::uint8_t(random());
        Bytes message(size);
        for (auto& b : message) b = std::uint8_t(random());
        const Key32 key = ed25519_public(seed);
        const Signature64 signature = ed25519_sign(seed, message);
        ASSERT_TRUE(ed25519_verify(key, message, signature));
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65536), std::size_t(1) << 21}) {
            // A megabyte in single bytes would take 1,048,576 updates; pieces of 7 still cover
            // that size.
            if (piece == 1 && size > 4097) continue;
            EXPECT_TRUE(streamed(key, message, signature, piece)) << size << " in pieces of " << piece;
        }
        // Whatever is changed, neither accepts.
        Bytes longer = message;
        longer.push_back(0);
        EXPECT_FALSE(streamed(key, longer, signature, 4096)) << size;
        if (!message.empty()) {
            Bytes altered = message;
            altered[size / 2] ^= 0x80;
            EXPECT_FALSE(streamed(key, altered, signature, 4096)) << size;
        }
        // Bytes 0 and 31 are the ends of R, 32 and 63 the ends of S. Agreement alone would also
        // pass if both checks accepted, so refusal is asked for separately.
        for (const int at : {0, 31, 32, 63}) {
            Signature64 flipped = signature;
            flipped[at] ^= 0x01;
            EXPECT_EQ(streamed(key, message, flipped, 4096), ed25519_verify(key, message, flipped)) << at;
            EXPECT_FALSE(streamed(key, message, flipped, 4096)) << at;
        }
        Key32 otherKey = key;
        otherKey[3] ^= 0x01;
        EXPECT_FALSE(streamed(otherKey, message, signature, 4096)) << size;
    }
}

TEST(Ed25519Stream, RefusesWhatTheStrictCheckRefuses) {
    Key32 seed{};
    seed.fill(9);
    const Bytes message{'p', 'k', 'g'};
    const Key32 key = ed25519_public(seed);
    const Signature64 signature = ed25519_sign(seed, message);
    // S + L: the same point equation, but S not below the group order.
    static constexpr std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    Signature64 malleated = signature;
    unsigned carry = 0;
    // S is little-endian, so the addition starts at byte 32 and carries upwards: 0xf0 + 0xed gives
    // 0x1dd, which stores 0xdd and carries 1. S is below L, so the sum stays under 2^254 and fits
    // the 32 bytes.
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = unsigned(malleated[32 + i]) + order[i] + carry;
        malleated[32 + i] = std::uint8_t(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(ed25519_verify(key, message, malleated));
    EXPECT_FALSE(streamed(key, message, malleated, 2));
    // A key of small order (the identity) and an R of small order.
    Key32 identity{};
    identity[0] = 1;
    EXPECT_FALSE(streamed(identity, message, signature, 2));
    Signature64 smallR = signature;
    std::fill(smallR.begin(), smallR.begin() + 32, 0);
    smallR[0] = 1;
    EXPECT_FALSE(streamed(key, message, smallR, 2));
    // A verifier answers once.
    Ed25519StreamVerifier once(key, signature);
    once.update(message);
    EXPECT_TRUE(once.verify());
    EXPECT_FALSE(once.verify());
}

}  // namespace
}  // namespace qm::crypto
