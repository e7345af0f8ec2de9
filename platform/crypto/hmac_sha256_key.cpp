// HMAC-SHA256 under a prepared key, on OpenSSL's SHA-256 block function, which uses the
// processor's SHA instructions where there are some (five times libsodium's portable one for a
// short message). The low-level SHA-256 calls are the only ones that take a state copied from a
// prepared one without a call into the provider layer (OpenSSL 3 marks them deprecated).
#include <openssl/sha.h>

#include <cstring>

#include "platform/crypto/crypto.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm::crypto {

namespace {

constexpr std::size_t block = 64;

}  // namespace

static_assert(2 * sizeof(SHA256_CTX) <= 224 && alignof(SHA256_CTX) <= 16);

HmacSha256Key::HmacSha256Key(ByteView key) {
    // A key longer than a block is its hash (RFC 2104); a shorter one is padded with zeros.
    std::uint8_t padded[block] = {};
    if (key.size() > block) SHA256(key.data(), key.size(), padded);
    else if (!key.empty()) std::memcpy(padded, key.data(), key.size());
    auto* inner = reinterpret_cast<SHA256_CTX*>(state_.data());
    auto* outer = inner + 1;
    std::uint8_t pad[block];
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x36;
    SHA256_Init(inner);
    SHA256_Update(inner, pad, block);
    for (std::size_t i = 0; i < block; ++i) pad[i] = padded[i] ^ 0x5c;
    SHA256_Init(outer);
    SHA256_Update(outer, pad, block);
    wipe(padded, sizeof padded);
    wipe(pad, sizeof pad);
}

HmacSha256Key::~HmacSha256Key() { wipe(state_.data(), state_.size()); }

Digest32 HmacSha256Key::mac(ByteView data) const {
    const auto* prepared = reinterpret_cast<const SHA256_CTX*>(state_.data());
    SHA256_CTX state = prepared[0];
    Digest32 inner;
    SHA256_Update(&state, data.data(), data.size());
    SHA256_Final(inner.data(), &state);
    state = prepared[1];
    Digest32 out;
    SHA256_Update(&state, inner.data(), inner.size());
    SHA256_Final(out.data(), &state);
    wipe(&state, sizeof state);
    wipe(inner.data(), inner.size());
    return out;
}

}  // namespace qm::crypto

#pragma GCC diagnostic pop
