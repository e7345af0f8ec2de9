// ChaCha20 keystream (RFC 8439, 32-bit block counter and 96-bit nonce) in whole blocks, for the
// packet-sized messages of the tunnel. Internal to platform/crypto; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::crypto {

// True when this machine runs chacha20_keystream (it needs AVX-512F).
bool chacha20_keystream_available();

// Writes `blocks` keystream blocks (64 bytes each) under `key` and `nonce`, starting at block
// `counter`, to `out`. `blocks` must be a multiple of 4. Only when chacha20_keystream_available().
void chacha20_keystream(const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t counter,
                        std::uint8_t* out, std::size_t blocks);

}  // namespace qm::crypto
