/*
 * Keeps one OpenSSL digest context per stream, started by the constructor, fed by update() and
 * read through a copy in digest(). Failing OpenSSL calls abort the process, so callers have no
 * errors to handle.
 */
#include "platform/crypto/sha256_stream.h"

#include <cstdlib>
#include <openssl/evp.h>

namespace qm::crypto {
namespace {

// OpenSSL fails these only when it cannot allocate; there is nothing to hand back then.
void require(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) std::abort();
    reset();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

// The moved-from stream is left with a null context; it may only be destroyed or assigned to.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256Stream::reset() { require(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr)); }

void Sha256Stream::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) require(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

std::array<std::uint8_t, 32> Sha256Stream::digest() const {
    std::array<std::uint8_t, 32> out{};
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy) std::abort();
    // Finalizing ends a context, so it is done on a copy and ctx_ can take more bytes.
    require(EVP_MD_CTX_copy_ex(copy, ctx_));
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(copy, out.data(), &length));
    EVP_MD_CTX_free(copy);
    return out;
}

}  // namespace qm::crypto
