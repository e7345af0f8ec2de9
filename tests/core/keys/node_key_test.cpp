/*
 * Checks key conversions against fixed vectors and against OpenSSL, then the hex and display texts
 * of keys. from_hex turns test texts into keys, and openssl_public gives an independent public key
 * to compare with. The conversion test reaches one X25519 public key by several routes and expects
 * them to agree. The text tests cover trimming, case, length and the choice of a device name.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>

#include "core/keys/key_text.h"
#include "core/keys/node_key.h"

namespace qk = quillmere_net::keys;
using qk::Key32;

namespace {

Key32 from_hex(const std::string& s) {
    // A bad text records a failure and yields the zero key, so the caller goes on without reading
    // an empty optional. ASSERT_TRUE can't be used in a function that returns a value.
    auto k = qk::unhex32(s);
    EXPECT_TRUE(k) << s;
    return k.value_or(Key32{});
}

// The raw public key OpenSSL derives for a raw private key of the given type.
Key32 openssl_public(int type, const Key32& raw_private) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(type, nullptr, raw_private.data(), raw_private.size()), EVP_PKEY_free);
    Key32 out{};
    // Holds the buffer size going in and the number of bytes written coming out.
    size_t len = out.size();
    // pkey is null if OpenSSL refused the private key, so it is tested before use.
    EXPECT_TRUE(pkey && EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) == 1 && len == 32);
    return out;
}

}  // namespace

TEST(NodeKey, Rfc7748PublicKeys) {
    struct Vector {
        const char* priv;
        const char* pub;
    };
    // Both private keys have low bits set in the first byte (0x77 and 0x5d), so these public keys
    // come out only if the scalar is clamped before it is used.
    for (auto v : {Vector{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                          "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                   Vector{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                          "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}}) {
        EXPECT_EQ(qk::hex(qk::NodeKey(from_hex(v.priv)).public_key()), v.pub);
    }
}

TEST(NodeKey, Ed25519ConversionsAgreeWithOpenSsl) {
    for (int round = 0; round < 16; ++round) {
        Key32 seed{};
        // The seeds come from a formula modulo 256, so they differ between rounds and a failure
        // can be repeated.
        for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(round * 37 + i * 11);
        Key32 x_private = qk::x25519_private_from_ed25519_seed(seed);
        // These three checks describe a clamped scalar: a multiple of 8, with bit 254 set and bit
        // 255 clear.
        EXPECT_EQ(x_private[0] % 8, 0);
        EXPECT_GE(x_private[31], 0x40);
        EXPECT_LE(x_private[31], 0x7F);

        // A peer knows just the Ed25519 public key, while the owner has the seed. Converting the
        // public key must give the same X25519 key as deriving it from the converted private key,
        // or the two sides would not agree.
        Key32 ed_public = openssl_public(EVP_PKEY_ED25519, seed);
        Key32 x_public = openssl_public(EVP_PKEY_X25519, x_private);
        auto converted = qk::x25519_public_from_ed25519_public(ed_public);
        ASSERT_TRUE(converted);
        EXPECT_EQ(*converted, x_public);
        EXPECT_EQ(qk::NodeKey::from_ed25519_seed(seed).public_key(), x_public);
    }
}

TEST(NodeKey, SmallOrderAndNonPointsGiveNothing) {
    Key32 zero{};
    Key32 identity{};
    identity[0] = 1;
    // y = 2 is not on the curve.
    Key32 not_a_point{};
    not_a_point[0] = 2;
    // An order-8 point.
    Key32 order8 = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa");
    // Zero, the identity and the order-8 key all decode to real curve points, so a check that the
    // point exists would let them through; their small order has to be caught as well.
    for (const auto& k : {zero, identity, not_a_point, order8}) {
        EXPECT_FALSE(qk::x25519_public_from_ed25519_public(k)) << qk::hex(k);
    }
}

TEST(KeyText, HexShortAndUnhex) {
    Key32 k{};
    k[0] = 0x0a;
    k[1] = 0xff;
    k[2] = 0x10;
    k[3] = 0x3c;
    k[10] = 7;
    EXPECT_EQ(qk::short_text(k), "0aff103c");
    Key32 other = k;
    other[20] = 1;
    // The short text covers the first four bytes, so keys that differ later look the same. It
    // suits display, not comparison.
    EXPECT_EQ(qk::short_text(other), "0aff103c");
    EXPECT_EQ(qk::hex({}), "");
    std::string text = qk::hex(k);
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(*qk::unhex32(" \t" + text + "\n"), k);
    std::string upper = text;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_EQ(*qk::unhex32(upper), k);
    EXPECT_EQ(*qk::unhex32("\xe3\x80\x80" + text + "\xc2\xa0"), k);  // Unicode spaces trimmed
    EXPECT_FALSE(qk::unhex32(text.substr(1)));
    EXPECT_FALSE(qk::unhex32(text + "0"));
    EXPECT_FALSE(qk::unhex32(text.substr(0, 63) + "g"));
    // Still 64 characters long, but blanks are trimmed at the ends and not skipped inside.
    EXPECT_FALSE(qk::unhex32(text.substr(0, 32) + " " + text.substr(33)));
}

TEST(KeyText, DeviceName) {
    Key32 k{};
    k[0] = 0xab;
    std::string kh = qk::hex(k);
    // The second entry matches in spite of the blank before its key, and it wins over the third
    // because it comes first.
    std::vector<qk::NamedKey> peers = {{"other", std::string(64, '1')}, {"laptop", " " + kh}, {"second", kh}};
    EXPECT_EQ(qk::device_name(k, peers), "laptop (ab000000)");
    // The first match decides even when its name is empty: the result is the bare short text, not
    // "second".
    peers[1].name = "";
    EXPECT_EQ(qk::device_name(k, peers), "ab000000");
    EXPECT_EQ(qk::device_name(k, {}), "ab000000");
}
