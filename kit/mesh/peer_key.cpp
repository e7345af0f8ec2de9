/*
 * Converts an identity key through the network core, checking the length first because the core
 * call receives only a pointer.
 */
#include "kit/mesh/peer_key.h"

#include "core/include/quillmere_net.h"

namespace qm::mesh {

std::optional<std::array<std::uint8_t, 32>> SessionNodeKeys::peerKey(std::span<const std::uint8_t> identityKey) {
    if (identityKey.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    if (!qm_public_from_ed25519_public(identityKey.data(), out.data())) return std::nullopt;
    return out;
}

}  // namespace qm::mesh
