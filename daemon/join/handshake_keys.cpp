/*
 * Computes the values both sides of the handshake must agree on byte for byte. The transcript hash
 * salts the key derivation and is also what the server signs, so a difference in one transcript
 * part changes the code, both record keys and the signed bytes. Apart from the key an identity
 * holds, there is no state.
 */
#include "daemon/join/handshake_keys.h"

#include <algorithm>

#include "constants/comparison_code.h"
#include "constants/handshake_labels.h"
#include "platform/bytes/byte_order.h"

namespace quillmered::join {

namespace crypto = qm::crypto;
namespace labels = qm::constants;

Identity Identity::generate(std::string name) {
    SecretKey32 seed;
    crypto::random_bytes(seed.bytes());
    return Identity(seed, std::move(name));
}

// The public key is worked out from the seed here, so the two always belong together.
Identity::Identity(const SecretKey32& seed, std::string name)
    : seed_(seed), public_(crypto::ed25519_public(seed.bytes())), name_(std::move(name)) {}

crypto::Signature64 Identity::sign(ByteView message) const { return crypto::ed25519_sign(seed_.bytes(), message); }

Digest32 commitment(ByteView ephemeral_public, ByteView nonce) {
    // Joined without lengths, so the boundary is clear only while both inputs have a fixed size,
    // such as two 32-byte values making 64.
    crypto::Bytes both(ephemeral_public.begin(), ephemeral_public.end());
    both.insert(both.end(), nonce.begin(), nonce.end());
    return crypto::sha256(both);
}

Digest32 transcript_hash(std::span<const ByteView, transcript_parts> parts) {
    auto prefix = labels::label_bytes(labels::handshake_transcript_prefix);
    crypto::Bytes all(prefix.begin(), prefix.end());
    for (auto part : parts) {
        const auto n = static_cast<std::uint32_t>(part.size());
        // The length keeps neighbouring parts apart: without it, "ab" then "c" would hash the same
        // as "a" then "bc".
        qm::bytes::append32(all, n);
        all.insert(all.end(), part.begin(), part.end());
    }
    return crypto::sha256(all);
}

Keys derive(ByteView shared_secret, const Digest32& transcript) {
    Keys keys;
    std::array<std::uint8_t, 4> code{};
    // Expand is deterministic and the sizes are in range, so these cannot fail.
    crypto::hkdf_sha256(shared_secret, transcript, labels::label_bytes(labels::handshake_code_label), code);
    // The secret and salt are the same for all three outputs; the label is what makes them differ.
    crypto::hkdf_sha256(shared_secret, transcript, labels::label_bytes(labels::handshake_client_key_label),
                        keys.client_to_server.bytes());
    crypto::hkdf_sha256(shared_secret, transcript, labels::label_bytes(labels::handshake_server_key_label),
                        keys.server_to_client.bytes());
    // Read as big-endian so both sides get the same number: bytes 00 00 01 02 give 258.
    const std::uint32_t value = qm::bytes::be32(code.data());
    keys.code = qm::constants::comparison_code_digits(value);
    return keys;
}

std::array<std::uint8_t, 45> server_signed_bytes(const Digest32& transcript) {
    std::array<std::uint8_t, 45> out{};
    std::copy(transcript.begin(), transcript.end(), out.begin());
    auto suffix = labels::label_bytes(labels::handshake_finish_suffix);
    // The hash fills 32 of the 45 bytes, so the suffix may take up to 13; the copy itself has no
    // limit.
    std::copy(suffix.begin(), suffix.end(), out.begin() + 32);
    return out;
}

std::string error_text(HandshakeError error, std::string_view detail) {
    switch (error) {
        case HandshakeError::unexpected_message: return "the other side answered out of turn";
        case HandshakeError::version_mismatch: return "the other side speaks protocol version " + std::string(detail);
        case HandshakeError::commitment_mismatch: return "the other side's key didn't match its commitment";
        case HandshakeError::bad_signature: return "the other side's signature didn't check out";
        case HandshakeError::bad_key: return "the other side sent an invalid key";
        case HandshakeError::rejected: return "the other side refused the connection (" + std::string(detail) + ")";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

}  // namespace quillmered::join
