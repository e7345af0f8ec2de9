// The private network's key for a device known by its identity key: the X25519 public key that
// belongs to an Ed25519 public key, as the network core converts it. The only part of the host
// library that links the core for it. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::mesh {

struct SessionNodeKeys {
    // The network key of an identity key; nothing unless the bytes are exactly 32 long and a
    // canonical curve point that is not of small order.
    static std::optional<std::array<std::uint8_t, 32>> peerKey(std::span<const std::uint8_t> identityKey);
};

}  // namespace qm::mesh
