/*
 * Seals and opens single AES-256-GCM boxes, with a fresh context per call and no state between
 * calls. Both functions feed the key and nonce, then the associated data, then the text, and deal
 * with the tag last; GCM needs that order. seal writes the nonce in front of the ciphertext, and
 * open reads it back from there.
 */
#include "platform/crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace qm::crypto {
namespace {

// Frees the context on every return path, the early failures included.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A null output pointer tells OpenSSL that the bytes are associated data: authenticated, but not
// encrypted. It must run before any text goes in.
bool addAad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) {
    if (aad.empty()) return true;
    int moved = 0;
    return EVP_CipherUpdate(ctx, nullptr, &moved, aad.data(), static_cast<int>(aad.size())) == 1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> aad) {
    if (key.size() != 32 || nonce.size() != aes_gcm_nonce_size) return std::nullopt;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        !addAad(ctx.get(), aad))
        return std::nullopt;
    // Five bytes of plaintext give a box of 12 + 5 + 16 = 33 bytes, with the tag at offset 17.
    std::vector<std::uint8_t> out(aes_gcm_nonce_size + plaintext.size() + aes_gcm_tag_size);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    int moved = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data() + aes_gcm_nonce_size, &moved, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1)
        return std::nullopt;
    int tail = 0;
    // GCM adds no bytes here, but the tag can be read only after this call.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + aes_gcm_nonce_size + moved, &tail) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(aes_gcm_tag_size),
                            out.data() + aes_gcm_nonce_size + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> combined,
                                                         std::span<const std::uint8_t> aad) {
    // The length test also keeps n from wrapping below zero. A box of exactly 28 bytes has n = 0
    // and opens to an empty vector if its tag verifies.
    if (key.size() != 32 || combined.size() < aes_gcm_nonce_size + aes_gcm_tag_size) return std::nullopt;
    const std::size_t n = combined.size() - aes_gcm_nonce_size - aes_gcm_tag_size;
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), combined.data()) != 1 ||
        !addAad(ctx.get(), aad))
        return std::nullopt;
    std::vector<std::uint8_t> out(n);
    int moved = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &moved, combined.data() + aes_gcm_nonce_size,
                                   static_cast<int>(n)) != 1)
        return std::nullopt;
    std::uint8_t tag[aes_gcm_tag_size];
    std::copy_n(combined.data() + aes_gcm_nonce_size + n, aes_gcm_tag_size, tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(aes_gcm_tag_size), tag) != 1)
        return std::nullopt;
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + moved, &tail) != 1) {
        // The text was decrypted before the tag was checked, so what failed the check is cleared
        // and never returned.
        std::fill(out.begin(), out.end(), 0);
        return std::nullopt;
    }
    return out;
}

}  // namespace qm::crypto
