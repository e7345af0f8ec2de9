/*
 * Pins down the byte layouts that client and server must compute alike: the comparison code, the
 * transcript, the commitment and the session keys. Expected values are either literals or rebuilt
 * here from plain SHA-256 and HKDF with the shared labels. A change in field order, length
 * encoding or label therefore shows up as a mismatch, even if both ends changed together and still
 * agreed with each other.
 */
#include "kit/channel/handshake_crypto.h"

#include "constants/handshake_labels.h"

#include <gtest/gtest.h>

#include "tests/kit/channel/text_bytes.h"

namespace qm::channel {
namespace {

// The code is the value modulo 1,000,000 with leading zeros kept: 4,294,967,295 leaves 967295, and
// 42 becomes 000042.
TEST(ChannelHandshakeCrypto, ComparisonCodeReducesBigEndianValueToSixDigits) {
    struct Case {
        std::array<std::uint8_t, 4> value;
        const char* digits;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x2A}, "000042"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
        {{0x00, 0x0F, 0x42, 0x40}, "000000"},  // 1,000,000
        {{0x00, 0x0F, 0x42, 0x3F}, "999999"},
        {{0x00, 0x00, 0x00, 0x00}, "000000"},
        {{0x01, 0x00, 0x00, 0x00}, "777216"},  // 16,777,216: the first byte is the high one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Handshake::comparisonCode(c.value).digits(), c.digits);
    }
}

TEST(ChannelHandshakeCrypto, TranscriptHashesPrefixThenLengthPrefixedParts) {
    const crypto::Bytes key(32, 0xAB);
    const crypto::Bytes nonce5 = {1, 2, 3, 4, 5};
    // Parts 2 and 6 are empty; each still adds its four length bytes to the hash.
    const crypto::ByteView parts[9] = {key, key, {}, key, key, nonce5, {}, key, key};

    crypto::Bytes expected = bytesOf(constants::handshake_transcript_prefix);
    for (crypto::ByteView part : parts) {
        const auto n = static_cast<std::uint32_t>(part.size());
        // The length goes in as four bytes, high byte first, so 32 is 00 00 00 20.
        expected.insert(expected.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Handshake::transcriptHash(parts), crypto::sha256(expected));

    // Every byte of every part, and every part boundary, is bound.
    const crypto::Digest32 base = Handshake::transcriptHash(parts);
    for (std::size_t i = 0; i < 9; ++i) {
        // An empty part has no last byte to flip, and back() on it would be undefined.
        if (parts[i].empty()) continue;
        crypto::Bytes changed(parts[i].begin(), parts[i].end());
        changed.back() ^= 0x01;
        crypto::ByteView altered[9];
        std::copy(std::begin(parts), std::end(parts), altered);
        altered[i] = changed;
        EXPECT_NE(Handshake::transcriptHash(altered), base) << "part " << i;
    }
    crypto::ByteView shifted[9];
    std::copy(std::begin(parts), std::end(parts), shifted);
    const crypto::Bytes nonce4 = {1, 2, 3, 4};
    const crypto::Bytes name1 = {5};
    // Moves the byte 5 from part 5 to part 6. The joined bytes stay 1 2 3 4 5 and only the lengths
    // change, from 5 and 0 to 4 and 1, so a hash without length prefixes would not notice.
    shifted[5] = nonce4;
    shifted[6] = name1;
    EXPECT_NE(Handshake::transcriptHash(shifted), base);
}

TEST(ChannelHandshakeCrypto, CommitmentAppendsTagsInFixedOrder) {
    const crypto::Bytes eph(32, 0x11);
    const crypto::Bytes nonce(32, 0x22);
    // Tags follow the key and nonce with no separator, so the two sides must append them in the
    // same order.
    auto expected = [&](std::initializer_list<std::string_view> tags) {
        crypto::Bytes input = eph;
        input.insert(input.end(), nonce.begin(), nonce.end());
        for (auto tag : tags) {
            const auto b = bytesOf(tag);
            input.insert(input.end(), b.begin(), b.end());
        }
        return crypto::sha256(input);
    };
    using namespace constants;
    // With no purpose set, the input is just the 64 bytes of key and nonce.
    EXPECT_EQ(Handshake::commitment(eph, nonce, {}), expected({}));
    EXPECT_EQ(Handshake::commitment(eph, nonce, {true, false, false}), expected({handshake_invite_tag}));
    EXPECT_EQ(Handshake::commitment(eph, nonce, {false, true, false}), expected({handshake_health_tag}));
    EXPECT_EQ(Handshake::commitment(eph, nonce, {false, false, true}), expected({handshake_desktop_tag}));
    EXPECT_EQ(Handshake::commitment(eph, nonce, {true, true, true}),
              expected({handshake_invite_tag, handshake_health_tag, handshake_desktop_tag}));
}

TEST(ChannelHandshakeCrypto, KeysAreHkdfOfSharedSecretSaltedWithTranscript) {
    const crypto::Bytes shared(32, 0x42);
    crypto::Digest32 transcript{};
    // HMAC pads a short key with zeros, so an all-zero salt gives the same result as no salt. One
    // nonzero byte makes the test notice if the transcript were left out.
    transcript[0] = 7;
    auto keys = Handshake::deriveKeys(shared, transcript);
    ASSERT_TRUE(keys);

    auto hkdf = [&](std::string_view label, std::size_t n, const crypto::Digest32& salt) {
        crypto::Bytes out(n);
        EXPECT_TRUE(crypto::hkdf_sha256(shared, salt, bytesOf(label), out));
        return out;
    };
    const auto c2s = hkdf(constants::handshake_client_key_label, 32, transcript);
    const auto s2c = hkdf(constants::handshake_server_key_label, 32, transcript);
    const auto code = hkdf(constants::handshake_code_label, 4, transcript);
    EXPECT_EQ(crypto::Bytes(keys->c2s.bytes().begin(), keys->c2s.bytes().end()), c2s);
    EXPECT_EQ(crypto::Bytes(keys->s2c.bytes().begin(), keys->s2c.bytes().end()), s2c);
    // Each direction has its own label and so its own key; with one shared key, a side could open
    // its own records.
    EXPECT_NE(c2s, s2c);
    EXPECT_EQ(keys->code, Handshake::comparisonCode({code[0], code[1], code[2], code[3]}));

    auto derived = Handshake::deriveKey(constants::handshake_client_key_label, 32, shared, transcript);
    ASSERT_TRUE(derived);
    EXPECT_EQ(crypto::Bytes(derived->view().begin(), derived->view().end()), c2s);

    crypto::Digest32 otherTranscript = transcript;
    // Changes the last byte, while the first was set above, so a salt cut short would be caught.
    otherTranscript[31] ^= 1;
    auto other = Handshake::deriveKeys(shared, otherTranscript);
    ASSERT_TRUE(other);
    EXPECT_NE(other->c2s.bytes(), keys->c2s.bytes());
    EXPECT_NE(other->s2c.bytes(), keys->s2c.bytes());
}

}  // namespace
}  // namespace qm::channel
