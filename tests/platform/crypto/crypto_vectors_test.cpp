// Published test vectors for every primitive of the crypto layer: a wrong parameter, byte order
// or library call shows up here before it shows up as two devices that cannot agree.
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qm::crypto {
namespace {

// Decodes published hex vectors into byte strings or fixed-size arrays, runs them through the
// crypto layer and compares whole outputs. Most tests then damage an input, or pass one of a wrong
// size, and expect a refusal. Forms that do the same work in another way, such as prepared keys,
// streaming verification and in-place buffers, are held against the one-shot form or the same
// vector. The tests share no state and can run in any order.
Bytes hex(std::string_view text) {
    Bytes out;
    // Two digits make a byte, so "af82" gives 0xaf, 0x82. The bound drops an odd last digit, and
    // an empty text gives no bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A text of the wrong length is reported but still yields an array, cut off or filled up with
// zeros. The check is EXPECT because ASSERT returns without a value, which a function with a
// result cannot do.
template <std::size_t N>
std::array<std::uint8_t, N> hexArray(std::string_view text) {
    const Bytes bytes = hex(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << text;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives fixed-size digests the same type as hex() returns, so the two can be compared.
template <typename C>
Bytes toBytes(const C& c) {
    return Bytes(c.begin(), c.end());
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(CryptoEd25519, Rfc8032Vectors) {
    struct Case {
        const char* seed;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
         "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
         "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
         "60984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const Key32 seed = hexArray<32>(c.seed);
        const Key32 expectedPublic = hexArray<32>(c.publicKey);
        // The first vector's message is empty, so the empty input is covered for signing and for
        // both ways of verifying.
        const Bytes message = hex(c.message);
        const Signature64 expectedSignature = hexArray<64>(c.signature);

        EXPECT_EQ(ed25519_public(seed), expectedPublic);
        EXPECT_EQ(ed25519_sign(seed, message), expectedSignature);
        EXPECT_TRUE(ed25519_verify(expectedPublic, message, expectedSignature));
        // The signature is needed before the message: Ed25519 hashes its first half and the public
        // key ahead of the message bytes. For the empty message the loop makes no update, and
        // verify() must still succeed.
        Ed25519StreamVerifier byteByByte(expectedPublic, expectedSignature);
        for (const std::uint8_t& b : message) byteByByte.update(std::span(&b, 1));
        EXPECT_TRUE(byteByByte.verify());

        Bytes altered = message;
        // A zero byte at the end must count: it turns the empty message of the first vector into a
        // message of one byte.
        altered.push_back(0);
        EXPECT_FALSE(ed25519_verify(expectedPublic, altered, expectedSignature));
        Signature64 flipped = expectedSignature;
        // Byte 10 lies in the first 32 bytes of the signature, the encoded point, not in the
        // scalar that follows.
        flipped[10] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(expectedPublic, message, flipped));
    }
}

// RFC 7748, sections 5.2 and 6.1.
TEST(CryptoX25519, Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    // Numbers are little-endian, so 09 followed by zeros is 9. The second u ends in 0x93, with its
    // top bit set; X25519 ignores that bit, and an implementation that kept it would get another
    // result.
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // One iteration of the section 5.2 loop: k = u = 9.
        {"0900000000000000000000000000000000000000000000000000000000000000",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        const auto shared = x25519(hexArray<32>(c.scalar), hexArray<32>(c.u));
        // The result is optional, so it must be checked before it is dereferenced below.
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(*shared, hexArray<32>(c.out));
    }

    const Key32 alicePrivate =
        hexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bobPrivate =
        hexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Key32 alicePublic = x25519_public(alicePrivate);
    const Key32 bobPublic = x25519_public(bobPrivate);
    EXPECT_EQ(alicePublic,
              hexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bobPublic,
              hexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Key32 shared =
        hexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // Both sides must reach the same secret from their own private key and the other's public key.
    // An empty result compares unequal to a key, so a refusal fails here too.
    EXPECT_EQ(x25519(alicePrivate, bobPublic), shared);
    EXPECT_EQ(x25519(bobPrivate, alicePublic), shared);
}

TEST(CryptoX25519, RefusesAllZeroResults) {
    // Any secret will do: X25519 clamps the scalar to a multiple of 8, which takes points of small
    // order to the identity, whose encoding is zero.
    const Key32 secret = x25519_generate();
    // The zero point and the point of order 1 (u = 1) both give an all-zero result.
    Key32 zero{};
    Key32 one{};
    // Little-endian, so the first byte is the lowest one and this is u = 1.
    one[0] = 1;
    EXPECT_FALSE(x25519(secret, zero).has_value());
    EXPECT_FALSE(x25519(secret, one).has_value());
}

// RFC 8439, section 2.8.2.
TEST(CryptoChaCha20Poly1305, Rfc8439Vector) {
    const Key32 key =
        hexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = ascii(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    // The last 16 bytes are the Poly1305 tag, which follows the ciphertext directly: 114 bytes of
    // text give 130 sealed bytes.
    const Bytes expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
        "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
        "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");

    EXPECT_EQ(chacha20poly1305_seal(key, nonce.data(), aad, plaintext), expected);
    EXPECT_EQ(chacha20poly1305_open(key, nonce.data(), aad, expected), plaintext);
    ChaChaPolyKey prepared(key);
    // The prepared form writes into the caller's buffer, which must have room for the tag as well
    // as the ciphertext.
    Bytes sealed(expected.size());
    ASSERT_TRUE(prepared.seal(sealed.data(), nonce.data(), aad, plaintext));
    EXPECT_EQ(sealed, expected);
    Bytes opened(plaintext.size());
    ASSERT_TRUE(prepared.open(opened.data(), nonce.data(), aad, expected));
    EXPECT_EQ(opened, plaintext);

    // In-place sealing gives the same bytes.
    Bytes buffer = plaintext;
    // The buffer grows before its address is taken, since resizing may move it. The plaintext view
    // then covers just the first part, leaving the last 16 bytes for the tag.
    buffer.resize(plaintext.size() + aead_tag_size);
    chacha20poly1305_seal(buffer.data(), key, nonce.data(), aad,
                          ByteView(buffer.data(), plaintext.size()));
    EXPECT_EQ(buffer, expected);

    // The first byte belongs to the ciphertext and the last to the tag; a change in either must be
    // refused.
    for (std::size_t at : {std::size_t{0}, expected.size() - 1}) {
        Bytes tampered = expected;
        tampered[at] ^= 0x80;
        EXPECT_FALSE(chacha20poly1305_open(key, nonce.data(), aad, tampered).has_value()) << at;
    }
    // Associated data is not part of the sealed bytes but is covered by the tag, so leaving it out
    // must fail.
    EXPECT_FALSE(chacha20poly1305_open(key, nonce.data(), {}, expected).has_value());
    // Fifteen bytes cannot even hold the tag, so there is no ciphertext length to work out.
    EXPECT_FALSE(chacha20poly1305_open(key, nonce.data(), aad, ByteView(expected).first(15)).has_value());
}

// A prepared key moved into a new object or over another key seals as it did, with its own
// key (on machines with AVX-512 its vector keystream goes with it).
TEST(CryptoChaCha20Poly1305, AMovedPreparedKeySealsWithItsOwnKey) {
    // Two different keys, so that anything left of the old key in the target of the assignment
    // would change the output.
    Key32 key{}, other{};
    key.fill(0x42);
    other.fill(0x17);
    const Bytes nonce = {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
    const Bytes plaintext(1200, 0x5a);
    const Bytes expected = chacha20poly1305_seal(key, nonce.data(), {}, plaintext);

    ChaChaPolyKey first(key);
    // The key passes through both kinds of move: construction of a new object, then assignment
    // over one that already holds a key.
    ChaChaPolyKey moved(std::move(first));
    ChaChaPolyKey assigned(other);
    assigned = std::move(moved);
    Bytes sealed(plaintext.size() + aead_tag_size);
    ASSERT_TRUE(assigned.seal(sealed.data(), nonce.data(), {}, plaintext));
    EXPECT_EQ(sealed, expected);
    Bytes opened(plaintext.size());
    EXPECT_TRUE(assigned.open(opened.data(), nonce.data(), {}, expected));
    EXPECT_EQ(opened, plaintext);
}

// The prepared key gives the one-shot form's bytes, message after message, in place or not,
// and refuses what the one-shot form refuses without leaving plaintext behind. The sizes cross
// the partial-block, padding and whole-pass boundaries, on both sides of the whole-pass limit.
TEST(CryptoChaCha20Poly1305, PreparedKeyMatchesTheOneShotForm) {
    const Key32 key =
        hexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    ChaChaPolyKey prepared(key);
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0");
    // Taken from the class, so the sizes below stay on both sides of the limit if it changes.
    constexpr std::size_t limit = ChaChaPolyKey::whole_pass_limit;
    const std::size_t sizes[] = {0,    1,    15,   16,        17,    63,        64,  65,  114,
                                 700, 1200, 1280, 4000, limit - 1, limit, limit + 1, 9000};
    // Poly1305 pads associated data with zeros to 16 bytes: 12 needs 4 more, 16 needs none, and
    // 21, the whole of aad, needs 11.
    const std::size_t aad_sizes[] = {0, 12, 16, 21};
    // Goes into the nonce, so each combination is sealed under a nonce of its own. 17 sizes times
    // 4 lengths make 68 steps, well inside 8 bits.
    std::uint8_t counter = 0;
    for (std::size_t size : sizes) {
        for (std::size_t aad_size : aad_sizes) {
            ++counter;
            SCOPED_TRACE(testing::Message() << "size " << size << ", aad " << aad_size);
            const Bytes nonce = {0, 0, 0, 0, counter, 0, 0, 0, 0, 0, 0, 1};
            Bytes plaintext(size);
            // The pattern repeats only after 256 bytes, as 13 is odd, so neighbouring 64-byte
            // blocks differ and a swapped one shows. With counter 1, byte 20 is 261, cut to 5.
            for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 13 + counter);
            const ByteView with = ByteView(aad).first(aad_size);
            const Bytes expected = chacha20poly1305_seal(key, nonce.data(), with, plaintext);

            // The filler is not zero, so output bytes left unwritten do not pass for zeros.
            Bytes sealed(size + aead_tag_size, 0x55);
            ASSERT_TRUE(prepared.seal(sealed.data(), nonce.data(), with, plaintext));
            EXPECT_EQ(sealed, expected);
            Bytes buffer = plaintext;
            buffer.resize(size + aead_tag_size);
            // Input and output start at the same address. The input view ends at size, before the
            // room for the tag.
            ASSERT_TRUE(prepared.seal(buffer.data(), nonce.data(), with, ByteView(buffer.data(), size)));
            EXPECT_EQ(buffer, expected);

            Bytes opened(size, 0xaa);
            EXPECT_TRUE(prepared.open(opened.data(), nonce.data(), with, expected));
            EXPECT_EQ(opened, plaintext);
            // In place: the plaintext replaces the ciphertext.
            Bytes inplace = expected;
            // The input is the whole buffer with its tag, but the output takes only the first size
            // bytes. What remains in the last 16 is not compared.
            EXPECT_TRUE(prepared.open(inplace.data(), nonce.data(), with, inplace));
            EXPECT_EQ(Bytes(inplace.begin(), inplace.begin() + static_cast<std::ptrdiff_t>(size)), plaintext);

            // A flipped bit in the body, the tag or the associated data, or another nonce.
            for (int fault = 0; fault < 4; ++fault) {
                Bytes tampered = expected;
                Bytes other_aad(with.begin(), with.end());
                Bytes other_nonce = nonce;
                // Fault 0 flips a bit in the middle of the body, byte 57 of 114; fault 1 the tag's
                // last byte, there byte 129; fault 3 turns the nonce's last byte from 1 into 3.
                // Where the body or the associated data is empty there is nothing to flip, and the
                // fault is skipped, as the unchanged input would open.
                if (fault == 0 && size > 0) tampered[size / 2] ^= 1;
                else if (fault == 1) tampered[size + 15] ^= 0x80;
                else if (fault == 2 && aad_size > 0) other_aad[aad_size - 1] ^= 1;
                else if (fault == 3) other_nonce[11] ^= 2;
                else continue;
                SCOPED_TRACE(fault);
                Bytes refused(size, 0xaa);
                EXPECT_FALSE(prepared.open(refused.data(), other_nonce.data(), other_aad, tampered));
                // The output held 0xaa before the call, so zeros show that a refused open clears
                // the whole output and does not merely leave it alone.
                EXPECT_EQ(refused, Bytes(size, 0));
            }
        }
    }
    Bytes out(16);
    // One byte short of a tag. The nonce is a temporary that lives until the end of the full
    // expression, so its pointer holds through the call.
    EXPECT_FALSE(prepared.open(out.data(), hex("000000000000000000000000").data(), {}, Bytes(15, 0)));
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(CryptoXChaCha20Poly1305, DraftVector) {
    const Key32 key =
        hexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // The nonce has 24 bytes here: XChaCha20 derives a subkey from the first 16 and uses the other
    // 8 in the inner nonce.
    const Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = ascii(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
        "future, sunscreen would be it.");
    const Bytes expected = hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
        "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
        "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
        "c0875924c1c7987947deafd8780acf49");

    Bytes sealed(plaintext.size() + aead_tag_size);
    xchacha20poly1305_seal(sealed.data(), key, nonce.data(), aad, plaintext);
    EXPECT_EQ(sealed, expected);
    Bytes opened(plaintext.size());
    EXPECT_TRUE(xchacha20poly1305_open(opened.data(), key, nonce.data(), aad, expected));
    EXPECT_EQ(opened, plaintext);
    // Changed only after the comparison with the vector, so the refusal comes from this one bit of
    // ciphertext.
    sealed[3] ^= 1;
    EXPECT_FALSE(xchacha20poly1305_open(opened.data(), key, nonce.data(), aad, sealed));
}

// RFC 5869, appendix A, tests 1 to 3.
TEST(CryptoHkdfSha256, Rfc5869Vectors) {
    Bytes ikm2, salt2, info2;
    // Each loop makes 80 bytes. The counters are int because an 8-bit one would never exceed 0xff
    // and the third loop would not end.
    for (int i = 0x00; i <= 0x4f; ++i) ikm2.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0x60; i <= 0xaf; ++i) salt2.push_back(static_cast<std::uint8_t>(i));
    for (int i = 0xb0; i <= 0xff; ++i) info2.push_back(static_cast<std::uint8_t>(i));
    // Tests 1 and 3 share this input key; the third has neither salt nor info.
    const Bytes ikm13(22, 0x0b);
    struct Case {
        Bytes ikm, salt, info;
        const char* okm;
    };
    const Case cases[] = {
        {ikm13, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {ikm2, salt2, info2,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {ikm13, {}, {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.okm);
        const Bytes expected = hex(c.okm);
        // The output's size tells HKDF how much to derive: 42 bytes for tests 1 and 3, 82 for test
        // 2, which takes three 32-byte blocks and cuts the last.
        Bytes out(expected.size());
        ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, c.info, out));
        EXPECT_EQ(out, expected);
    }
    // HKDF numbers its blocks with a single byte from 1, so 255 blocks of 32 bytes, 8160 in all,
    // are the most it can give. One byte more must be refused.
    Bytes tooLong(255 * 32 + 1);
    EXPECT_FALSE(hkdf_sha256(ikm13, {}, {}, tooLong));
}

TEST(CryptoHashes, KnownDigests) {
    EXPECT_EQ(toBytes(sha256(ascii("abc"))),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_EQ(toBytes(sha256({})),
              hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    // RFC 4231, test case 2.
    EXPECT_EQ(toBytes(hmac_sha256(ascii("Jefe"), ascii("what do ya want for nothing?"))),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // The same under a key made ready once, used again, copied; and a key longer than a block
    // (RFC 4231, test case 6), which is hashed first.
    const HmacSha256Key jefe(ascii("Jefe"));
    const auto copy = jefe;
    // The second use of the same key shows that mac() leaves the prepared state as it was; the
    // copy is used last, after both.
    for (const auto* key : {&jefe, &jefe, &copy})
        EXPECT_EQ(toBytes(key->mac(ascii("what do ya want for nothing?"))),
                  hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(toBytes(HmacSha256Key(Bytes(131, 0xaa)).mac(ascii("Test Using Larger Than Block-Size Key - Hash Key First"))),
              hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
    // A prepared key gives the one-shot MAC for keys and messages about the block's edges (the
    // two are computed by different libraries).
    for (const std::size_t key_size : {0, 1, 32, 63, 64, 65, 200}) {
        // Padding takes at least 9 bytes, a marker and an 8-byte length. A message of 55 bytes
        // just fills a block with it, and one of 56 needs another block.
        for (const std::size_t size : {0, 1, 55, 56, 63, 64, 65, 1000}) {
            Bytes key(key_size), message(size);
            // Adding 1 keeps the one-byte key from being zero, which HMAC's zero padding would
            // make equal to the empty key.
            for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
            for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 13 + 5);
            EXPECT_EQ(HmacSha256Key(key).mac(message), hmac_sha256(key, message)) << key_size << " " << size;
        }
    }
    // RFC 7693, appendix B.
    EXPECT_EQ(toBytes(blake2s_256(ascii("abc"))),
              hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
    // Kept in a named object because the views below point into it.
    const Bytes abc = ascii("abc");
    // Pieces hash as their concatenation, with nothing marking where one ends: "a" and "bc" give
    // the digest of "abc".
    EXPECT_EQ(blake2s_256({ByteView(abc).first(1), ByteView(abc).subspan(1)}), blake2s_256(abc));
}

// Only the alphabet's characters are read: the library under the decoders lets some bytes above
// 0x7f through as letters.
TEST(CryptoBase64, DecodersReadOnlyTheirAlphabet) {
    // The first three bytes are 62 four times over in groups of six bits, the value whose
    // character differs between the alphabets: "-" or "+". The bytes 00 01 give 0, 0 and 4,
    // written AAE, and only the standard form adds the "=".
    const std::vector<std::uint8_t> bytes{0xfb, 0xef, 0xbe, 0x00, 0x01};
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64url_encode(bytes), "----AAE");
    EXPECT_EQ(base64_encode(bytes), "++++AAE=");
    for (const std::string text : {"--\xb6-AAE", "AAE\x80", "--+-AAE", "--/-AAE", "--- AAE"})
        EXPECT_FALSE(base64url_decode(text)) << text;
    // The literal with 0xff is split because a hex escape takes in every hex digit after it, and
    // the A, A and E that follow are hex digits.
    for (const std::string text : {"++\xb6+AAE=", "+++\xff" "AAE=", "++-+AAE=", "++_+AAE=", "+++ AAE="})
        EXPECT_FALSE(base64_decode(text)) << text;
}

// The decoder of a known size takes exactly what the general one decodes to that many bytes.
TEST(CryptoBase64, TheDecoderOfAKnownSizeTakesWhatTheGeneralOneTakes) {
    const std::vector<std::uint8_t> bytes{0xfb, 0xef, 0xbe, 0x00, 0x01};
    // The encoding, one that is not the encoding (bits set past the last byte), a character
    // outside the alphabet, a padded one, and lengths of other sizes.
    for (const std::string text : {"----AAE", "----AAF", "----AA", "----AAE=", "--\xb6-AAE", "----AA+", "---- AE",
                                   "----AAEA", "AAAAAAA", "_______", "", "-"}) {
        // Seven characters without padding carry 42 bits, five bytes and two bits over; six carry
        // four bytes and four bits over. In "----AAF" the F is 000101, and its final 1 lies in the
        // two bits left over.
        for (const std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
            std::vector<std::uint8_t> out(size);
            const auto expected = base64url_decode(text);
            // The general decoder sets the expectation: a text it refuses fits no size, and one it
            // takes fits only its own length. The output is compared only where the text fits.
            const bool fits = expected && expected->size() == size;
            EXPECT_EQ(base64url_decode_to(text, out), fits) << text << " as " << size;
            if (fits) EXPECT_EQ(out, *expected) << text;
        }
    }
    // A check against fixed bytes, since the loop above would also pass if both decoders were
    // wrong in the same way.
    std::array<std::uint8_t, 5> out{};
    ASSERT_TRUE(base64url_decode_to("----AAE", out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), bytes);
}

TEST(CryptoRandom, FillsAndDiffers) {
    std::array<std::uint8_t, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    // Two draws of 32 random bytes agree by chance once in 2^256, so equality means the buffers
    // were not filled with fresh bytes.
    EXPECT_NE(a, b);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace qm::crypto
