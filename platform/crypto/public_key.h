// Whether 32 bytes are an Ed25519 public key another device may name itself or sign with.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace qm::crypto {

// Exactly 32 bytes encoding a canonical point of the curve's main subgroup that is not of small
// order; anything else (a wrong length, a point off the curve, the identity) is refused.
bool ed25519_public_key_valid(std::span<const std::uint8_t> key);

}  // namespace qm::crypto
