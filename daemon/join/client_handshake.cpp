#include "daemon/join/client_handshake.h"

#include <algorithm>

#include <sodium.h>

namespace quillmered::join {

namespace crypto = qm::crypto;

namespace {

ByteView text_bytes(const std::string& text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

Bytes handshake_frame_of(const HandshakeMessage& m) {
    const auto json = m.to_json();
    return frame(handshake_frame, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}

// A compressed Edwards25519 point that decodes (any order, canonical or not).
bool decodes_as_point(const Key32& key) {
    if (sodium_init() < 0) return false;
    // libsodium's check refuses small-order points as well, which the protocol would pass:
    // such a key cannot make a signature that verifies, so refusing it early changes no outcome
    // for an honest Mac.
    return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// The scalar half of a signature is below the group order.
bool canonical_scalar(const crypto::Signature64& sig) {
    static const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                           0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    for (int i = 31; i >= 0; --i) {
        if (sig[32 + i] < order[i]) return true;
        if (sig[32 + i] > order[i]) return false;
    }
    return false;
}

}  // namespace

ClientHandshake::ClientHandshake(const Identity& identity, Bytes expected_host)
    : identity_(identity), expected_host_(std::move(expected_host)) {
    crypto::random_bytes(ephemeral_.bytes());
    crypto::random_bytes(nonce_);
    ephemeral_public_ = crypto::x25519_public(ephemeral_.bytes());
    commitment_ = commitment(ephemeral_public_, nonce_);
}

ClientHandshake::~ClientHandshake() {
    if (pending_) crypto::wipe(pending_->transcript.data(), pending_->transcript.size());
}

Bytes ClientHandshake::commit_frame() const {
    HandshakeMessage m;
    m.kind = HandshakeMessage::Kind::client_commit;
    m.version = 1;
    m.name = identity_.name();
    m.signing_key.assign(identity_.public_key().begin(), identity_.public_key().end());
    m.commitment.assign(commitment_.begin(), commitment_.end());
    return handshake_frame_of(m);
}

Result<Bytes> ClientHandshake::on_hello(const HandshakeMessage& m) {
    using K = HandshakeMessage::Kind;
    if (m.kind == K::rejected) return Result<Bytes>::failure(error_text(HandshakeError::rejected, m.reason));
    if (m.kind != K::server_hello || pending_) return Result<Bytes>::failure(error_text(HandshakeError::unexpected_message));
    const auto bad_key = [] { return Result<Bytes>::failure(error_text(HandshakeError::bad_key)); };
    if (m.signing_key.size() != 32) return bad_key();
    Key32 server_key;
    std::copy_n(m.signing_key.begin(), 32, server_key.begin());
    if (!decodes_as_point(server_key)) return bad_key();
    if (m.ephemeral_key.size() != 32) return bad_key();
    Key32 server_ephemeral;
    std::copy_n(m.ephemeral_key.begin(), 32, server_ephemeral.begin());
    auto shared = crypto::x25519(ephemeral_.bytes(), server_ephemeral);
    if (!shared) return bad_key();
    const SecretKey32 secret(*shared);
    crypto::wipe(shared->data(), shared->size());

    const ByteView parts[transcript_parts] = {
        identity_.public_key(), commitment_,      text_bytes(identity_.name()), server_key, server_ephemeral,
        m.nonce,                text_bytes(m.name), ephemeral_public_,          nonce_,
    };
    Pending p;
    p.name = m.name;
    p.signing_key = server_key;
    p.transcript = transcript_hash(parts);
    p.keys = derive(secret.view(), p.transcript);
    const auto signature = identity_.sign(p.transcript);
    pending_ = std::move(p);

    HandshakeMessage reveal;
    reveal.kind = K::client_reveal;
    reveal.ephemeral_key.assign(ephemeral_public_.begin(), ephemeral_public_.end());
    reveal.nonce.assign(nonce_.begin(), nonce_.end());
    reveal.signature.assign(signature.begin(), signature.end());
    return handshake_frame_of(reveal);
}

std::variant<Established, std::string> ClientHandshake::on_finish(const HandshakeMessage& m) {
    using K = HandshakeMessage::Kind;
    if (m.kind == K::rejected) return error_text(HandshakeError::rejected, m.reason);
    if (m.kind != K::server_finish || !pending_) return error_text(HandshakeError::unexpected_message);
    if (m.signature.size() != 64) return error_text(HandshakeError::bad_signature);
    if (!decodes_as_point(pending_->signing_key)) return error_text(HandshakeError::bad_key);
    crypto::Signature64 sig;
    std::copy_n(m.signature.begin(), 64, sig.begin());
    if (!canonical_scalar(sig)) return error_text(HandshakeError::bad_signature);
    const auto signed_bytes = server_signed_bytes(pending_->transcript);
    if (!crypto::ed25519_verify(pending_->signing_key, signed_bytes, sig)) return error_text(HandshakeError::bad_signature);
    if (expected_host_.size() != 32 || !std::equal(expected_host_.begin(), expected_host_.end(), pending_->signing_key.begin()))
        return std::string(other_mac);
    Established e{pending_->name, pending_->keys.code,
                  Session(pending_->keys.client_to_server, pending_->keys.server_to_client), pending_->signing_key};
    return e;
}

}  // namespace quillmered::join
