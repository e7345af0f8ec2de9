/*
 * Wraps OpenSSL's EVP_PKEY in two move-only key types and does their DER import and export, PKCS#1
 * v1.5 encryption and decryption, and key generation. Both types lean on the same helpers: imports
 * go through decodePublic, exports through encodePublicPkcs1, and encryption and decryption
 * through pkcs1Crypt. Each object owns one EVP_PKEY and frees it. A moved-from object holds null,
 * which the methods answer with an empty result. OpenSSL failures come back as nullopt or an empty
 * vector, without a reason.
 */
#include "platform/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <utility>

namespace qm::crypto {
namespace {

// The caller owns the returned key; null means the bytes were refused. structure names the DER
// layout to expect, so a key in the other layout does not decode.
EVP_PKEY* decodePublic(std::span<const std::uint8_t> der, const char* structure) {
    if (der.empty()) return nullptr;
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, "RSA",
                                                          OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr);
    if (ctx == nullptr) return nullptr;
    // The decoder moves data forward and lowers length by what it consumed, so 270 bytes of key
    // followed by 2 more leave length at 2.
    const unsigned char* data = der.data();
    std::size_t length = der.size();
    const bool ok = OSSL_DECODER_from_data(ctx, &data, &length) == 1;
    OSSL_DECODER_CTX_free(ctx);
    // Trailing bytes after the key are not part of a well-formed encoding.
    if (!ok || key == nullptr || length != 0 || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// For an RSA public key, type-specific is the bare PKCS#1 RSAPublicKey. An empty vector means the
// encoding failed.
std::vector<std::uint8_t> encodePublicPkcs1(EVP_PKEY* key) {
    std::vector<std::uint8_t> out;
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "DER", "type-specific", nullptr);
    if (ctx == nullptr) return out;
    // A null data asks the encoder to allocate the buffer itself, which is why OPENSSL_free
    // releases it after the copy.
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (OSSL_ENCODER_to_data(ctx, &data, &length) == 1 && data != nullptr) {
        out.assign(data, data + length);
        OPENSSL_free(data);
    }
    OSSL_ENCODER_CTX_free(ctx);
    return out;
}

std::optional<std::vector<std::uint8_t>> pkcs1Crypt(EVP_PKEY* key, std::span<const std::uint8_t> in, bool encrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (ctx == nullptr) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> result;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    std::size_t length = 0;
    // Called twice: with a null buffer it only reports an upper bound for the output size, then it
    // does the work.
    auto run = [&](unsigned char* out, std::size_t* outLength) {
        return encrypt ? EVP_PKEY_encrypt(ctx, out, outLength, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx, out, outLength, in.data(), in.size());
    };
    if (init == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 && run(nullptr, &length) == 1) {
        std::vector<std::uint8_t> out(length);
        if (run(out.data(), &length) == 1) {
            // The second run sets the true length. Decrypting a 5-byte message with a 2048-bit key
            // may ask for 256 bytes first and then use 5.
            out.resize(length);
            result = std::move(out);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

}  // namespace

std::optional<RsaPublicKey> RsaPublicKey::fromPkcs1Der(std::span<const std::uint8_t> der) {
    EVP_PKEY* key = decodePublic(der, "type-specific");
    if (key == nullptr) return std::nullopt;
    return RsaPublicKey(key);
}

std::optional<RsaPublicKey> RsaPublicKey::fromSpkiDer(std::span<const std::uint8_t> der) {
    EVP_PKEY* key = decodePublic(der, "SubjectPublicKeyInfo");
    if (key == nullptr) return std::nullopt;
    return RsaPublicKey(key);
}

RsaPublicKey::RsaPublicKey(RsaPublicKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&& other) noexcept {
    // Without this check, assigning a key to itself would free the key it is about to keep.
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}
RsaPublicKey::~RsaPublicKey() { EVP_PKEY_free(key_); }

std::optional<std::vector<std::uint8_t>> RsaPublicKey::encryptPkcs1(std::span<const std::uint8_t> message) const {
    // The padding takes at least 11 bytes, so a 2048-bit key (256 bytes) carries 245 at most.
    // Adding to the message size, not subtracting from the key size, keeps the unsigned arithmetic
    // from wrapping below zero.
    if (key_ == nullptr || message.size() + 11 > sizeInBytes()) return std::nullopt;
    return pkcs1Crypt(key_, message, true);
}

std::vector<std::uint8_t> RsaPublicKey::pkcs1Der() const {
    return key_ == nullptr ? std::vector<std::uint8_t>{} : encodePublicPkcs1(key_);
}

std::size_t RsaPublicKey::sizeInBytes() const {
    return key_ == nullptr ? 0 : static_cast<std::size_t>(EVP_PKEY_get_size(key_));
}

bool operator==(const RsaPublicKey& a, const RsaPublicKey& b) {
    // Two moved-from keys are equal; a moved-from key never equals a live one.
    if (a.key_ == nullptr || b.key_ == nullptr) return a.key_ == b.key_;
    // EVP_PKEY_eq also has negative results, for keys it cannot compare, so just 1 counts as
    // equal.
    return EVP_PKEY_eq(a.key_, b.key_) == 1;
}

std::optional<RsaPrivateKey> RsaPrivateKey::generate(int bits) {
    // The range check comes before the cast, which would turn a negative count into a huge one.
    if (bits < 512 || bits > 16384) return std::nullopt;
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (key == nullptr) return std::nullopt;
    return RsaPrivateKey(key);
}

RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}
RsaPrivateKey::~RsaPrivateKey() { EVP_PKEY_free(key_); }

std::vector<std::uint8_t> RsaPrivateKey::publicPkcs1Der() const {
    return key_ == nullptr ? std::vector<std::uint8_t>{} : encodePublicPkcs1(key_);
}

std::optional<std::vector<std::uint8_t>> RsaPrivateKey::decryptPkcs1(std::span<const std::uint8_t> ciphertext) const {
    if (key_ == nullptr) return std::nullopt;
    return pkcs1Crypt(key_, ciphertext, false);
}

}  // namespace qm::crypto
