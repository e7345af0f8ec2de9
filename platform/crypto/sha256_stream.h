// A running SHA-256 over bytes fed in pieces (file transfers hash gigabytes chunk by chunk).
// The current digest can be read at any time without ending the running hash. One thread at a
// time; movable, not copyable.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;  // OpenSSL's digest state, kept out of this header

namespace qm::crypto {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(Sha256Stream&& other) noexcept;
    Sha256Stream& operator=(Sha256Stream&& other) noexcept;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything fed so far; the stream stays usable for more bytes.
    std::array<std::uint8_t, 32> digest() const;
    // Back to the digest of no bytes.
    void reset();

private:
    evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace qm::crypto
