/*
 * Computes the client's answers for two password logins and offers AES-ECB on its own, with one
 * helper turning cipher failures into errors. The Diffie-Hellman login first vets the server's
 * numbers, then derives a shared secret from a fresh exponent and hashes it into an AES key. That
 * key encrypts a 128-byte block holding the user name and password, and our public value is
 * appended so that the server can derive the same key.
 */
#include "kit/rfb/rfb_auth.h"

#include <algorithm>
#include <string>

#include "kit/rfb/big_uint.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"
#include "platform/crypto/ecb.h"

namespace qm::rfb {
namespace {

using Bytes = RFBAuth::Bytes;
using ByteView = RFBAuth::ByteView;

const char* const kBadKey = "Bad key from the computer";

Expected<Bytes, RFBError> cryptECB(ByteView data, ByteView key, crypto::EcbCipher cipher, bool encrypt) {
    auto result = crypto::ecb_crypt(cipher, key, data, encrypt);
    if (result.status != crypto::cipher_status::success) {
        return unexpected(RFBError::authFailed("Encryption error " + std::to_string(result.status)));
    }
    return std::move(result.data);
}

// Swaps the nibbles, then the bit pairs, then neighbouring bits: 0x61 becomes 0x16, then 0x49,
// then 0x86.
std::uint8_t reverseBits(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    b = static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
    return b;
}

// Writes at most 63 bytes of the text and a terminating zero at `offset` of the credential block;
// the rest of the 64-byte field keeps its random filler.
void putField(crypto::SecretBytes& block, std::size_t offset, std::string_view text) {
    // The cap leaves room for the zero in a 64-byte field: a 70-byte name fills 63 bytes and ends
    // at offset + 63, so it cannot run into the next field.
    const std::size_t length = std::min<std::size_t>(text.size(), 63);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(text.data()), length, block.data() + offset);
    block.data()[offset + length] = 0;
}

}  // namespace

// VNC uses each password byte with its bits mirrored as the DES key. The loop ends at eight bytes
// or at the end of the password, so later characters do not affect the answer.
Expected<Bytes, RFBError> RFBAuth::vncResponse(ByteView challenge, std::string_view password) {
    crypto::SecretBytes key(8);
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
        key.data()[i] = reverseBits(static_cast<std::uint8_t>(password[i]));
    }
    return cryptECB(challenge, key.view(), crypto::EcbCipher::des, true);
}

Expected<Bytes, RFBError> RFBAuth::aesECB(ByteView data, ByteView key, bool encrypt) {
    return cryptECB(data, key, crypto::EcbCipher::aes, encrypt);
}

Expected<Bytes, RFBError> RFBAuth::ardResponse(std::uint16_t generator, ByteView prime, ByteView serverPublicKey,
                                               std::string_view username, std::string_view password,
                                               std::optional<ByteView> privateKey) {
    auto answer = ardResponseAndKey(generator, prime, serverPublicKey, username, password, privateKey);
    if (!answer) return unexpected(answer.error());
    return std::move(answer->response);
}

Expected<RFBAuth::ArdAnswer, RFBError> RFBAuth::ardResponseAndKey(std::uint16_t generator, ByteView prime,
                                                                  ByteView serverPublicKey, std::string_view username,
                                                                  std::string_view password,
                                                                  std::optional<ByteView> privateKey) {
    // This one length sizes the random exponent, the hashed secret and the public value sent.
    const std::size_t keyLength = prime.size();
    // Leading zero bytes do not count towards the size check below: 1017 significant bits are the
    // fewest that round up to 128 bytes.
    const BigUInt p = BigUInt::fromBigEndian(prime);
    const BigUInt ys = BigUInt::fromBigEndian(serverPublicKey);
    const BigUInt one(1);
    // The exchange is unauthenticated, so at least refuse groups and values that would make the
    // shared secret guessable: tiny or even moduli, degenerate generators, and server values of
    // 0, 1 and p - 1, which pin the secret to one or two values whatever our exponent.
    if (p.isZero() || !p.isOdd() || (p.bitWidth() + 7) / 8 < 128 || generator < 2 || ys.isZero() || ys == one ||
        !(ys < p) || ys == p - one) {
        return unexpected(RFBError::authFailed(kBadKey));
    }
    // Montgomery arithmetic needs an odd modulus, so this comes after the checks.
    const auto context = Montgomery64::cached(p);
    if (!context) return unexpected(RFBError::authFailed(kBadKey));

    crypto::SecretBytes exponentBytes;
    if (privateKey) {
        exponentBytes = crypto::SecretBytes(*privateKey);
    } else {
        exponentBytes = crypto::SecretBytes(keyLength);
        crypto::random_bytes(std::span(exponentBytes.data(), exponentBytes.size()));
    }
    const BigUInt x = BigUInt::fromBigEndian(exponentBytes.view());
    // With small numbers, p = 23, generator 5, x = 6 and a server value of 19 give the public
    // value 8 and the shared secret 2.
    const BigUInt ourPublic = BigUInt::modPowMontgomery(BigUInt(generator), x, *context);
    const BigUInt shared = BigUInt::modPowMontgomery(ys, x, *context);
    // The secret is written at the prime's full length, leading zeros included, because both sides
    // must hash the same bytes to get the same key.
    const crypto::SecretBytes sharedBytes(shared.bigEndianBytes(keyLength));
    const auto digest = crypto::md5(sharedBytes.view());
    Bytes wrapKey(digest.begin(), digest.end());

    crypto::SecretBytes block(128);
    // The random fill must come before the fields are written, or it would overwrite them.
    crypto::random_bytes(std::span(block.data(), block.size()));
    putField(block, 0, username);
    putField(block, 64, password);
    auto encrypted = cryptECB(block.view(), wrapKey, crypto::EcbCipher::aes, true);
    if (!encrypted) return unexpected(encrypted.error());

    ArdAnswer answer;
    answer.response = std::move(*encrypted);
    // Padded to the prime's length so the server can read a fixed size: a 128-byte prime makes the
    // whole answer 256 bytes.
    const Bytes publicBytes = ourPublic.bigEndianBytes(keyLength);
    answer.response.insert(answer.response.end(), publicBytes.begin(), publicBytes.end());
    answer.wrapKey = std::move(wrapKey);
    return answer;
}

}  // namespace qm::rfb
