// AES-128 in CBC mode without padding, with one cipher context per direction that lives as long as
// its key: the chaining value carries from one call to the next, so the last ciphertext block of
// one record is the IV of the next. Move-only; one thread at a time; no throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct evp_cipher_ctx_st;

namespace qm::crypto {

class AesCbc {
public:
    // Nothing when the key or IV is not 16 bytes or the library cannot set up the context.
    static std::optional<AesCbc> create(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);

    AesCbc(AesCbc&& other) noexcept;
    AesCbc& operator=(AesCbc&& other) noexcept;
    AesCbc(const AesCbc&) = delete;
    AesCbc& operator=(const AesCbc&) = delete;
    ~AesCbc();

    // Runs whole blocks through the cipher into `out` (same length; may be the same buffer).
    // False when the input is not a multiple of 16 bytes or the library fails.
    [[nodiscard]] bool update(std::span<const std::uint8_t> in, std::uint8_t* out);

private:
    explicit AesCbc(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
    evp_cipher_ctx_st* ctx_ = nullptr;
};

}  // namespace qm::crypto
