// A node's X25519 key pair: the private key a node is known by on the private network, its two
// derivations from a device's Ed25519 identity, and the short text that names a key in logs.
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto/crypto.h"

namespace quillmere_net::keys {

using Key32 = std::array<std::uint8_t, 32>;

// The X25519 private scalar as stored (X25519 clamps it when used); zeroed when dropped.
class NodeKey {
public:
    NodeKey() = default;
    explicit NodeKey(const Key32& bytes) : secret_(bytes) {}

    // 32 bytes from the system's secure random source.
    static NodeKey generate();
    // The key derived from a device's 32-byte Ed25519 seed.
    static NodeKey from_ed25519_seed(const Key32& seed);

    // The scalar multiplied with the base point 9.
    Key32 public_key() const;
    const Key32& bytes() const { return secret_.bytes(); }

private:
    qm::crypto::SecretKey32 secret_;
};

// SHA-512 of the seed, first half, clamped (byte 0 & 0xF8; byte 31 & 0x3F | 0x40).
Key32 x25519_private_from_ed25519_seed(const Key32& seed);

// The Montgomery form of an Ed25519 public key; nothing for bytes that are no canonical curve
// point or a point of small order.
std::optional<Key32> x25519_public_from_ed25519_public(const Key32& ed25519_public);

// The first four bytes as eight lower-case hex digits.
std::string short_text(const Key32& key);

}  // namespace quillmere_net::keys
