// The Poly1305 tag of the ChaCha20-Poly1305 construction (RFC 8439, section 2.8): the
// associated data and the ciphertext, each padded with zeros to 16 bytes, then both lengths as
// little-endian 64-bit numbers. Internal to platform/crypto; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::crypto {

// True when this machine runs poly1305_aead_tag (it needs AVX-512F, BW and IFMA).
bool poly1305_aead_tag_available();

// `key` is the message's one-time key (r, then s). Only when poly1305_aead_tag_available().
void poly1305_aead_tag(const std::uint8_t key[32], const std::uint8_t* aad, std::size_t aadSize,
                       const std::uint8_t* text, std::size_t textSize, std::uint8_t tag[16]);

}  // namespace qm::crypto
