// The identity that belongs to an invite secret: anyone holding the secret can compute it, and
// the host recognises a device enrolling over the private network with the invite by its key.
// Pure; any thread.
#pragma once

#include <optional>
#include <span>

#include "kit/channel/device_identity.h"

namespace qm::pairing {

// HKDF-SHA256 of the secret (empty salt, the invite enrollment label) as an Ed25519 seed, named
// "Enrollment", with no purpose flags. Nothing only when the key derivation itself fails.
std::optional<channel::DeviceIdentity> enrollmentIdentity(std::span<const std::uint8_t> secret);

}  // namespace qm::pairing
