/*
 * AES-CTR and HMAC-SHA1 split into a costly keyed set-up and cheap per-message runs. Each create
 * does the key work once and keeps the result in its State; apply and mac copy that state into a
 * thread_local context and change only the copy. keystream is apply run over zeros.
 */
#include "platform/crypto/aes_ctr.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto/crypto.h"

namespace qm::crypto {
namespace {

// One working context per thread, re-seeded from the keyed template on every call, so the keyed
// state is shared read-only and a call never allocates once its thread has run one.
struct CipherWork {
    // Built when a thread first reaches the thread_local in apply. The allocation may give null,
    // so apply tests it on each call.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherWork() { EVP_CIPHER_CTX_free(ctx); }
};
struct DigestWork {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestWork() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

struct AesCtr::State {
    EVP_CIPHER_CTX* keyed = nullptr;
    ~State() { EVP_CIPHER_CTX_free(keyed); }
};

AesCtr::AesCtr(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesCtr::~AesCtr() = default;

std::unique_ptr<AesCtr> AesCtr::create(std::span<const std::uint8_t> key) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
    case 16: cipher = EVP_aes_128_ctr(); break;
    case 24: cipher = EVP_aes_192_ctr(); break;
    case 32: cipher = EVP_aes_256_ctr(); break;
    default: return nullptr;
    }
    auto state = std::make_unique<State>();
    state->keyed = EVP_CIPHER_CTX_new();
    if (state->keyed == nullptr) return nullptr;
    // A placeholder counter block: apply puts the caller's own in its copy before any data goes
    // through.
    std::array<std::uint8_t, 16> zero{};
    if (EVP_EncryptInit_ex(state->keyed, cipher, nullptr, key.data(), zero.data()) != 1) return nullptr;
    return std::unique_ptr<AesCtr>(new AesCtr(std::move(state)));
}

bool AesCtr::apply(std::span<const std::uint8_t, 16> initialCounter, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out) const {
    if (out.size() < in.size()) return false;
    if (in.empty()) return true;
    thread_local CipherWork work;
    if (work.ctx == nullptr || EVP_CIPHER_CTX_copy(work.ctx, state_->keyed) != 1) return false;
    // Null cipher and key keep the copied key schedule, so this sets the counter block alone.
    if (EVP_EncryptInit_ex(work.ctx, nullptr, nullptr, nullptr, initialCounter.data()) != 1) return false;
    std::size_t done = 0;
    while (done < in.size()) {
        // OpenSSL takes lengths as int, so long input goes in steps of at most 2^30 bytes. That is
        // a multiple of 16, so a full step ends on a block boundary: 2^30 + 5 bytes take one full
        // step and one of 5, with the counter running on between them.
        const int step = static_cast<int>(std::min<std::size_t>(in.size() - done, 1 << 30));
        int moved = 0;
        if (EVP_EncryptUpdate(work.ctx, out.data() + done, &moved, in.data() + done, step) != 1 || moved != step)
            return false;
        done += static_cast<std::size_t>(step);
    }
    return true;
}

bool AesCtr::keystream(std::span<const std::uint8_t, 16> initialCounter, std::span<std::uint8_t> out) const {
    // Zeros XOR the key stream leave the key stream itself, made in place.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return apply(initialCounter, out, out);
}

struct HmacSha1::State {
    EVP_MD_CTX* inner = nullptr;  // SHA-1 after the key XOR ipad block
    EVP_MD_CTX* outer = nullptr;  // SHA-1 after the key XOR opad block
    ~State() {
        EVP_MD_CTX_free(inner);
        EVP_MD_CTX_free(outer);
    }
};

HmacSha1::HmacSha1(std::unique_ptr<State> state) : state_(std::move(state)) {}
HmacSha1::~HmacSha1() = default;

std::unique_ptr<HmacSha1> HmacSha1::create(std::span<const std::uint8_t> key) {
    constexpr std::size_t block = 64;
    // The key fills one 64-byte SHA-1 block, zeros after it. A longer key is replaced by its
    // digest: 100 bytes become 20 digest bytes and 44 zeros, while a key of exactly 64 is used as
    // it is.
    std::array<std::uint8_t, block> k{};
    if (key.size() > block) {
        unsigned int len = 0;
        if (EVP_Digest(key.data(), key.size(), k.data(), &len, EVP_sha1(), nullptr) != 1) return nullptr;
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<std::uint8_t, block> ipad{};
    std::array<std::uint8_t, block> opad{};
    for (std::size_t i = 0; i < block; ++i) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5c;
    }
    auto state = std::make_unique<State>();
    state->inner = EVP_MD_CTX_new();
    state->outer = EVP_MD_CTX_new();
    const bool ok = state->inner != nullptr && state->outer != nullptr &&
                    EVP_DigestInit_ex(state->inner, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(state->inner, ipad.data(), block) == 1 &&
                    EVP_DigestInit_ex(state->outer, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(state->outer, opad.data(), block) == 1;
    // The block key and both pads give the key away, so they are cleared before ok is looked at,
    // whichever way the set-up went.
    wipe(k.data(), k.size());
    wipe(ipad.data(), ipad.size());
    wipe(opad.data(), opad.size());
    if (!ok) return nullptr;
    return std::unique_ptr<HmacSha1>(new HmacSha1(std::move(state)));
}

bool HmacSha1::mac(std::initializer_list<std::span<const std::uint8_t>> pieces,
                   std::array<std::uint8_t, 20>& out) const {
    thread_local DigestWork work;
    // Starting from the saved inner state spares hashing the ipad block again for each message.
    if (work.ctx == nullptr || EVP_MD_CTX_copy_ex(work.ctx, state_->inner) != 1) return false;
    // The pieces run into one stream, so where they are split does not change the MAC.
    for (auto piece : pieces)
        if (!piece.empty() && EVP_DigestUpdate(work.ctx, piece.data(), piece.size()) != 1) return false;
    std::array<std::uint8_t, 20> innerDigest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(work.ctx, innerDigest.data(), &len) != 1) return false;
    // The outer hash reuses the same context: the copy overwrites the finished inner state, whose
    // digest is already in innerDigest.
    if (EVP_MD_CTX_copy_ex(work.ctx, state_->outer) != 1 ||
        EVP_DigestUpdate(work.ctx, innerDigest.data(), innerDigest.size()) != 1 ||
        EVP_DigestFinal_ex(work.ctx, out.data(), &len) != 1)
        return false;
    return true;
}

}  // namespace qm::crypto
