/*
 * Checks the length first because libsodium reads 32 bytes, then rejects points outside the main
 * subgroup.
 */
#include "platform/crypto/public_key.h"

#include <sodium.h>

namespace qm::crypto {

bool ed25519_public_key_valid(std::span<const std::uint8_t> key) {
    if (key.size() != crypto_core_ed25519_BYTES) return false;
    if (sodium_init() < 0) return false;
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace qm::crypto
