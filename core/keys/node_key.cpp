/*
 * Makes node keys from random bytes or from a device's Ed25519 seed, and leaves the curve
 * arithmetic to qm::crypto.
 */
#include "core/keys/node_key.h"

#include "core/keys/key_text.h"

namespace quillmere_net::keys {

NodeKey NodeKey::generate() {
    NodeKey k;
    qm::crypto::random_bytes(k.secret_.bytes());
    return k;
}

NodeKey NodeKey::from_ed25519_seed(const Key32& seed) {
    Key32 scalar = x25519_private_from_ed25519_seed(seed);
    NodeKey k(scalar);
    // Without this the derived scalar would stay behind in the local array after the function
    // returns.
    qm::crypto::wipe(scalar.data(), scalar.size());
    return k;
}

Key32 NodeKey::public_key() const { return qm::crypto::x25519_public(secret_.bytes()); }

Key32 x25519_private_from_ed25519_seed(const Key32& seed) {
    return qm::crypto::ed25519_seed_to_x25519(seed);
}

std::optional<Key32> x25519_public_from_ed25519_public(const Key32& ed25519_public) {
    return qm::crypto::ed25519_public_to_x25519(ed25519_public);
}

std::string short_text(const Key32& key) { return hex(std::span<const std::uint8_t>(key.data(), 4)); }

}  // namespace quillmere_net::keys
