// Ed25519 verification of a message fed in pieces (a package of hundreds of megabytes is checked
// as it is read, never held whole). Accepts exactly the signatures ed25519_verify accepts for
// the whole message, except that R and the key must also lie in the curve's main subgroup, as
// every honestly made signature's do. One thread at a time; not copyable.
#pragma once

#include "platform/crypto/crypto.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qm::crypto {

class Ed25519StreamVerifier {
public:
    Ed25519StreamVerifier(const Key32& public_key, const Signature64& signature);
    ~Ed25519StreamVerifier();
    Ed25519StreamVerifier(const Ed25519StreamVerifier&) = delete;
    Ed25519StreamVerifier& operator=(const Ed25519StreamVerifier&) = delete;

    void update(std::span<const std::uint8_t> piece);
    // Whether the signature is the key's over every piece fed; ends the stream.
    bool verify();

private:
    struct State;
    std::unique_ptr<State> state_;
    Key32 key_;
    Signature64 signature_;
    bool ended_ = false;
};

}  // namespace qm::crypto
