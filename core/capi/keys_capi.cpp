// The C face of node keys.
#include <algorithm>
#include <cstring>

#include "core/include/quillmere_net.h"
#include "core/keys/node_key.h"
#include "platform/crypto/crypto.h"

namespace keys = quillmere_net::keys;

namespace {

// Reads exactly 32 bytes with no null test of its own, so callers check the pointer first.
keys::Key32 take(const uint8_t* p) {
    keys::Key32 k;
    std::memcpy(k.data(), p, k.size());
    return k;
}

}  // namespace

// `out` must have room for 32 bytes; a null `out` makes this a no-op with no sign to the caller.
extern "C" void qm_key_generate(uint8_t* out) {
    if (!out) return;
    auto key = keys::NodeKey::generate();
    std::memcpy(out, key.bytes().data(), 32);
}

extern "C" void qm_key_public(const uint8_t* private_key, uint8_t* out) {
    if (!private_key || !out) return;
    auto bytes = take(private_key);
    keys::NodeKey key(bytes);
    // The working copy of the private key has served once `key` is built; only the public half is
    // written out.
    qm::crypto::wipe(bytes.data(), bytes.size());
    auto pub = key.public_key();
    std::memcpy(out, pub.data(), pub.size());
}

// False means a null pointer and nothing else.
extern "C" bool qm_key_from_ed25519_seed(const uint8_t* seed, uint8_t* out) {
    if (!seed || !out) return false;
    auto s = take(seed);
    auto key = keys::x25519_private_from_ed25519_seed(s);
    // The result must be copied out before the wipes below, which would otherwise leave the caller
    // zeros.
    std::memcpy(out, key.data(), key.size());
    qm::crypto::wipe(s.data(), s.size());
    qm::crypto::wipe(key.data(), key.size());
    return true;
}

extern "C" bool qm_public_from_ed25519_public(const uint8_t* ed25519_public, uint8_t* out) {
    if (!ed25519_public || !out) return false;
    auto converted = keys::x25519_public_from_ed25519_public(take(ed25519_public));
    // A conversion that yields nothing leaves `out` untouched.
    if (!converted) return false;
    std::memcpy(out, converted->data(), converted->size());
    return true;
}
