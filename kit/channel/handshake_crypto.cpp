/*
 * Builds the byte strings a handshake hashes and signs, and turns the shared secret into session
 * material. The digest from transcriptHash is the salt in deriveKeys and the start of
 * serverSignedBytes, so a change in one transcript part changes the code, both keys and the signed
 * bytes together. Both sides must therefore pass the same parts in the same order. No state is
 * kept between calls.
 */
#include "kit/channel/handshake_crypto.h"

#include <algorithm>

#include "constants/comparison_code.h"
#include "constants/handshake_labels.h"
#include "platform/bytes/byte_order.h"

namespace qm::channel {

using constants::label_bytes;

// The length written before each part fixes where it ends: the parts "ab" and "c" hash differently
// from "a" and "bc", and an empty part still adds four zero bytes.
crypto::Digest32 Handshake::transcriptHash(std::span<const crypto::ByteView, transcriptParts> parts) {
    const auto prefix = label_bytes(constants::handshake_transcript_prefix);
    crypto::Bytes input(prefix.begin(), prefix.end());
    for (crypto::ByteView part : parts) {
        const auto n = static_cast<std::uint32_t>(part.size());
        // Most significant byte first: a part of 300 bytes writes 00 00 01 2C.
        for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(n >> shift));
        input.insert(input.end(), part.begin(), part.end());
    }
    return crypto::sha256(input);
}

std::optional<crypto::SecretBytes> Handshake::deriveKey(std::string_view label, std::size_t byteCount,
                                                        crypto::ByteView sharedSecret, crypto::ByteView salt) {
    crypto::SecretBytes out(byteCount);
    if (!crypto::hkdf_sha256(sharedSecret, salt, label_bytes(label), std::span(out.data(), out.size()))) {
        return std::nullopt;
    }
    return out;
}

crypto::Digest32 Handshake::commitment(crypto::ByteView ephemeralPublicKey, crypto::ByteView nonce,
                                       const Purposes& purposes) {
    crypto::Bytes input(ephemeralPublicKey.begin(), ephemeralPublicKey.end());
    input.insert(input.end(), nonce.begin(), nonce.end());
    auto append = [&](std::string_view tag) {
        const auto bytes = label_bytes(tag);
        input.insert(input.end(), bytes.begin(), bytes.end());
    };
    // The order of these three checks is part of what is hashed, so both sides must keep it. With
    // no purpose set, the digest covers just the key and the nonce.
    if (purposes.invitePairing) append(constants::handshake_invite_tag);
    if (purposes.healthProbe) append(constants::handshake_health_tag);
    if (purposes.desktopSession) append(constants::handshake_desktop_tag);
    return crypto::sha256(input);
}

pairing::PairingCode Handshake::comparisonCode(const std::array<std::uint8_t, 4>& codeValue) {
    const std::uint32_t value = qm::bytes::be32(codeValue.data());
    // The code length's ASCII digits always make a code.
    return *pairing::PairingCode::make(constants::comparison_code_digits(value));
}

std::optional<HandshakeKeys> Handshake::deriveKeys(crypto::ByteView sharedSecret,
                                                   const crypto::Digest32& transcript) {
    // Secret and salt are the same in all three calls; the label is what sets the results apart.
    // Four bytes are what comparisonCode reads: 00 00 01 02 becomes 258.
    auto code = deriveKey(constants::handshake_code_label, 4, sharedSecret, transcript);
    auto c2s = deriveKey(constants::handshake_client_key_label, 32, sharedSecret, transcript);
    auto s2c = deriveKey(constants::handshake_server_key_label, 32, sharedSecret, transcript);
    // One failed derivation drops all three, so a caller never gets a key without its code.
    if (!code || !c2s || !s2c) return std::nullopt;
    std::array<std::uint8_t, 4> codeValue;
    std::copy_n(code->data(), 4, codeValue.begin());
    HandshakeKeys keys{{}, {}, comparisonCode(codeValue)};
    std::copy_n(c2s->data(), 32, keys.c2s.data());
    std::copy_n(s2c->data(), 32, keys.s2c.data());
    return keys;
}

crypto::Bytes Handshake::serverSignedBytes(const crypto::Digest32& transcript) {
    crypto::Bytes out(transcript.begin(), transcript.end());
    const auto suffix = label_bytes(constants::handshake_finish_suffix);
    out.insert(out.end(), suffix.begin(), suffix.end());
    return out;
}

}  // namespace qm::channel
