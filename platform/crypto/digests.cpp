/*
 * Runs each digest as one pass through a shared template that feeds the pieces in order to a fresh
 * OpenSSL context, and writes hexadecimal through one helper that both letter cases share. No
 * state outlives a call.
 */
#include "platform/crypto/digests.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/crypto/crypto.h"

namespace qm::crypto {
namespace {

// The default provider always has these digests; a failure here means the library itself is
// broken, which no caller could recover from.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::array<std::uint8_t, N> out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (const auto& piece : pieces) {
        // Once a step fails, `ok` stays false and skips the rest, so a null context is never used.
        // An empty piece adds nothing to the hash and may have a null pointer.
        if (ok && !piece.empty()) ok = EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
    }
    unsigned int length = 0;
    // N must match the size of `md`: OpenSSL writes the digest before the length is compared.
    ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &length) == 1 && length == N;
    EVP_MD_CTX_free(ctx);
    if (!ok) std::abort();
    return out;
}

}  // namespace

Digest20 sha1(std::initializer_list<std::span<const std::uint8_t>> pieces) { return digest<20>(EVP_sha1(), pieces); }

Digest64 sha512(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    return digest<64>(EVP_sha512(), pieces);
}

Digest16 md5(std::span<const std::uint8_t> data) { return digest<16>(EVP_md5(), {data}); }

namespace {

// The 17 counts sixteen digits and the literal's terminating null.
void append_hex(std::string& out, std::span<const std::uint8_t> data, const char (&digits)[17]) {
    for (std::uint8_t byte : data) {
        // High half first: 0x3a gives '3', then 'a'.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
}

}  // namespace

void append_hex_lower(std::string& out, std::span<const std::uint8_t> data) { append_hex(out, data, "0123456789abcdef"); }
void append_hex_upper(std::string& out, std::span<const std::uint8_t> data) { append_hex(out, data, "0123456789ABCDEF"); }

std::string hex_lower(std::span<const std::uint8_t> data) {
    std::string text;
    text.reserve(data.size() * 2);
    append_hex_lower(text, data);
    return text;
}

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

}  // namespace qm::crypto
