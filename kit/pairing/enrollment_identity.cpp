/*
 * Hashes an invite secret into a key seed and wraps it as a device identity; equal secrets yield
 * equal keys, since nothing random goes in.
 */
#include "kit/pairing/enrollment_identity.h"

#include "constants/pairing_labels.h"

namespace qm::pairing {

std::optional<channel::DeviceIdentity> enrollmentIdentity(std::span<const std::uint8_t> secret) {
    crypto::SecretKey32 seed;
    if (!crypto::hkdf_sha256(secret, {}, constants::pairing_label_bytes(constants::invite_enrollment_label),
                             seed.bytes()))
        return std::nullopt;
    return channel::DeviceIdentity(seed, "Enrollment");
}

}  // namespace qm::pairing
