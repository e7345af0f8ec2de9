// The handshake's computations shared by both roles: the signing identity a device presents,
// the client's commitment, the transcript hash, the derivation of the two record keys and the
// comparison code, and the handshake's failures with the texts people see.
// Pure values and functions; any thread. Secrets are wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace quillmered::join {

using qm::crypto::ByteView;
using qm::crypto::Digest32;
using qm::crypto::Key32;
using qm::crypto::SecretKey32;

// A device's signing identity: a name and an Ed25519 key (the 32-byte seed is the secret).
class Identity {
public:
    // A fresh key from the system's secure random source (its failure ends the process).
    static Identity generate(std::string name);
    Identity(const SecretKey32& seed, std::string name);

    const std::string& name() const { return name_; }
    const Key32& public_key() const { return public_; }
    qm::crypto::Signature64 sign(ByteView message) const;

private:
    SecretKey32 seed_;
    Key32 public_{};
    std::string name_;
};

// The comparison code and the two record keys of one handshake.
struct Keys {
    std::string code;  // constants::comparison_code_length decimal digits
    SecretKey32 client_to_server;
    SecretKey32 server_to_client;
};

inline constexpr std::size_t transcript_parts = 9;

// SHA-256 over the client's ephemeral public key and nonce.
Digest32 commitment(ByteView ephemeral_public, ByteView nonce);
// SHA-256 over the fixed prefix, then each part as a 4-byte big-endian length and its bytes:
// the client's signing key, commitment and name; the server's signing key, ephemeral key, nonce
// and name; the client's ephemeral key and nonce.
Digest32 transcript_hash(std::span<const ByteView, transcript_parts> parts);
// HKDF-SHA256 salted with the transcript hash; cannot fail.
Keys derive(ByteView shared_secret, const Digest32& transcript);
// What the server's finishing signature covers: the transcript hash and the finish suffix.
std::array<std::uint8_t, 45> server_signed_bytes(const Digest32& transcript);

enum class HandshakeError { unexpected_message, version_mismatch, commitment_mismatch, bad_signature, bad_key,
                            rejected };
// The text a person sees; `detail` is the version (version_mismatch) or the reason (rejected).
std::string error_text(HandshakeError error, std::string_view detail = {});

}  // namespace quillmered::join
