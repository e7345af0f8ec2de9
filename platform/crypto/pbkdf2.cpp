/*
 * Derives the output one 64-byte block at a time, each block being the XOR of a chain of MACs that
 * starts from the salt and block number. The password is keyed into a single HMAC object once and
 * reused for every link, so the cost per iteration is one short MAC. Every exit but success goes
 * through a helper that zeroes the caller's buffer.
 */
#include "platform/crypto/pbkdf2.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>

#include "platform/crypto/crypto.h"

namespace qm::crypto {
namespace {

constexpr std::size_t kDigest = 64;
constexpr std::uint64_t kPollEvery = 4096;

// One HMAC context keyed once; each MAC re-initialises it without a key, which restarts from the
// prepared inner and outer states instead of hashing the key again.
class Hmac512 {
public:
    // A failed fetch or allocation leaves ctx_ null, which setKey reports as false; mac does not
    // check, so it may run only after setKey succeeded.
    Hmac512() {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac_ != nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
    }
    ~Hmac512() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    Hmac512(const Hmac512&) = delete;
    Hmac512& operator=(const Hmac512&) = delete;

    bool setKey(std::span<const std::uint8_t> key) {
        if (ctx_ == nullptr) return false;
        char digest[] = "SHA512";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        // HMAC refuses a null key pointer even for an empty key.
        static const std::uint8_t emptyKey[1] = {0};
        return EVP_MAC_init(ctx_, key.empty() ? emptyKey : key.data(), key.size(), params) == 1;
    }

    // The pieces are hashed as if joined. They are all absorbed before the result is written, so
    // `out` may overlap a piece, as the chain below relies on.
    bool mac(std::initializer_list<std::span<const std::uint8_t>> pieces, std::uint8_t* out) {
        if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return false;
        for (const auto& piece : pieces) {
            if (!piece.empty() && EVP_MAC_update(ctx_, piece.data(), piece.size()) != 1) return false;
        }
        std::size_t length = 0;
        return EVP_MAC_final(ctx_, out, &length, kDigest) == 1 && length == kDigest;
    }

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace

Pbkdf2Result pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                std::uint64_t iterations, std::span<std::uint8_t> out,
                                const std::atomic<bool>* cancel) {
    auto fail = [&](Pbkdf2Result why) {
        wipe(out.data(), out.size());
        return why;
    };
    if (iterations == 0 || out.empty()) return fail(Pbkdf2Result::failed);
    Hmac512 hmac;
    if (!hmac.setKey(password)) return fail(Pbkdf2Result::failed);
    std::array<std::uint8_t, kDigest> u{};
    std::array<std::uint8_t, kDigest> t{};
    std::size_t written = 0;
    // Blocks count from 1, and the number enters the MAC big-endian: block 1 is 00 00 00 01.
    for (std::uint32_t blockIndex = 1; written < out.size(); ++blockIndex) {
        const std::array<std::uint8_t, 4> index = {static_cast<std::uint8_t>(blockIndex >> 24),
                                                   static_cast<std::uint8_t>(blockIndex >> 16),
                                                   static_cast<std::uint8_t>(blockIndex >> 8),
                                                   static_cast<std::uint8_t>(blockIndex)};
        if (!hmac.mac({salt, index}, u.data())) return fail(Pbkdf2Result::failed);
        // The first MAC counts as iteration 1, so the loop below runs iterations - 1 times.
        t = u;
        for (std::uint64_t i = 1; i < iterations; ++i) {
            // The first poll comes at i = 4096, so a block of 4096 iterations or fewer never looks
            // at the flag. Relaxed order is enough because no other data is read on the strength
            // of it.
            if (cancel != nullptr && i % kPollEvery == 0 && cancel->load(std::memory_order_relaxed)) {
                wipe(u.data(), u.size());
                wipe(t.data(), t.size());
                return fail(Pbkdf2Result::cancelled);
            }
            if (!hmac.mac({u}, u.data())) return fail(Pbkdf2Result::failed);
            for (std::size_t j = 0; j < kDigest; ++j) t[j] ^= u[j];
        }
        // For 100 bytes, block 1 gives 64 and block 2 its first 36.
        const std::size_t take = std::min(kDigest, out.size() - written);
        std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(written));
        written += take;
    }
    wipe(u.data(), u.size());
    wipe(t.data(), t.size());
    return Pbkdf2Result::ok;
}

}  // namespace qm::crypto
