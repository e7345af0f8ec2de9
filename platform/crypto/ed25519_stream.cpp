// The verification equation [S]B = R + [H(R || A || M)]A, with the hash run over the pieces as
// they come and the point arithmetic from libsodium's core functions.
#include "platform/crypto/ed25519_stream.h"

#include <sodium.h>

#include <algorithm>

namespace qm::crypto {

struct Ed25519StreamVerifier::State {
    crypto_hash_sha512_state hash;
};

Ed25519StreamVerifier::Ed25519StreamVerifier(const Key32& public_key, const Signature64& signature)
    : state_(std::make_unique<State>()), key_(public_key), signature_(signature) {
    if (sodium_init() < 0) ended_ = true;
    crypto_hash_sha512_init(&state_->hash);
    crypto_hash_sha512_update(&state_->hash, signature_.data(), 32);
    crypto_hash_sha512_update(&state_->hash, key_.data(), key_.size());
}

Ed25519StreamVerifier::~Ed25519StreamVerifier() = default;

void Ed25519StreamVerifier::update(std::span<const std::uint8_t> piece) {
    if (ended_) return;
    crypto_hash_sha512_update(&state_->hash, piece.data(), piece.size());
}

bool Ed25519StreamVerifier::verify() {
    if (ended_) return false;
    ended_ = true;
    std::array<std::uint8_t, 64> digest{};
    crypto_hash_sha512_final(&state_->hash, digest.data());
    const std::uint8_t* r = signature_.data();
    const std::uint8_t* s = signature_.data() + 32;
    // S must be below the group order: reducing it changes nothing.
    std::array<std::uint8_t, 64> wide{};
    std::copy(s, s + 32, wide.begin());
    std::array<std::uint8_t, 32> reduced{};
    crypto_core_ed25519_scalar_reduce(reduced.data(), wide.data());
    if (sodium_memcmp(reduced.data(), s, 32) != 0) return false;
    if (!crypto_core_ed25519_is_valid_point(r) || !crypto_core_ed25519_is_valid_point(key_.data())) return false;
    std::array<std::uint8_t, 32> h{}, sb{}, ha{}, sum{};
    crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0) return false;
    if (crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), key_.data()) != 0) return false;
    if (crypto_core_ed25519_add(sum.data(), r, ha.data()) != 0) return false;
    return sodium_memcmp(sum.data(), sb.data(), 32) == 0;
}

}  // namespace qm::crypto
