// PBKDF2 with HMAC-SHA512 (RFC 8018), the password stretching of the SRP logins. A server may ask
// for tens of millions of iterations, so the derivation can be cancelled from another thread.
// Thread-safe; no throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace qm::crypto {

enum class Pbkdf2Result { ok, cancelled, failed };

// Fills `out` (1 byte or more); `iterations` must be at least 1. When `cancel` is given it is
// polled every few thousand iterations; a cancelled or failed derivation leaves `out` zeroed.
Pbkdf2Result pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                std::uint64_t iterations, std::span<std::uint8_t> out,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace qm::crypto
