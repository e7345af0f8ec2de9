// One-shot block ciphers in ECB mode without padding: AES (128, 192 or 256 by key length) and
// single DES (run as triple DES with the key three times, which gives the same output, because
// OpenSSL 3's default provider has no single DES). Results carry the status numbers callers show
// in their error texts. Thread-safe; no throws.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qm::crypto {

enum class EcbCipher { aes, des };

// Status numbers of a block cipher call; 0 is success.
namespace cipher_status {
inline constexpr int success = 0;
inline constexpr int paramError = -4300;
inline constexpr int memoryFailure = -4302;
inline constexpr int alignmentError = -4303;  // data is not a whole number of blocks
inline constexpr int unspecifiedError = -4308;
inline constexpr int keySizeError = -4310;
}  // namespace cipher_status

struct EcbResult {
    int status = cipher_status::success;
    std::vector<std::uint8_t> data;  // empty unless status is success
};

// Encrypts or decrypts whole blocks (16 bytes for AES, 8 for DES). AES takes 16-, 24- or 32-byte
// keys, DES 8-byte keys (parity bits ignored).
EcbResult ecb_crypt(EcbCipher cipher, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                    bool encrypt);

}  // namespace qm::crypto
