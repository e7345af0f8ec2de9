// AES-256-GCM in the combined layout nonce(12) ‖ ciphertext ‖ tag(16), for records sealed once
// and opened once (not a per-packet path). Thread-safe; no throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::crypto {

inline constexpr std::size_t aes_gcm_nonce_size = 12;
inline constexpr std::size_t aes_gcm_tag_size = 16;

// Nothing when the key is not 32 bytes, the nonce not 12, or the library fails.
std::optional<std::vector<std::uint8_t>> aes256_gcm_seal(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> nonce,
                                                         std::span<const std::uint8_t> plaintext,
                                                         std::span<const std::uint8_t> aad);

// The plaintext of a combined box; nothing when it is shorter than 28 bytes, the key is not 32
// bytes, or the tag does not verify.
std::optional<std::vector<std::uint8_t>> aes256_gcm_open(std::span<const std::uint8_t> key,
                                                         std::span<const std::uint8_t> combined,
                                                         std::span<const std::uint8_t> aad);

}  // namespace qm::crypto
