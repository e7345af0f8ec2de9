/*
 * Each object holds one OpenSSL AES-128-CBC context. create keys it for one direction, and every
 * update goes on from the chaining block the call before left in ctx_, so calls must follow the
 * order of the data. A move hands the context over and leaves null behind, which update answers
 * with false.
 */
#include "platform/crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <utility>

namespace qm::crypto {

std::optional<AesCbc> AesCbc::create(bool encrypt, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> iv) {
    if (key.size() != 16 || iv.size() != 16) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    // With padding on, a decrypting update would hold back its last block and the length test in
    // update would fail.
    if (EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return std::nullopt;
    }
    return AesCbc(ctx);
}

AesCbc::AesCbc(AesCbc&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

AesCbc& AesCbc::operator=(AesCbc&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

AesCbc::~AesCbc() { EVP_CIPHER_CTX_free(ctx_); }  // the free wipes the key schedule

bool AesCbc::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (ctx_ == nullptr || in.size() % 16 != 0) return false;
    if (in.empty()) return true;
    int moved = 0;
    return EVP_CipherUpdate(ctx_, out, &moved, in.data(), static_cast<int>(in.size())) == 1 &&
           static_cast<std::size_t>(moved) == in.size();
}

}  // namespace qm::crypto
