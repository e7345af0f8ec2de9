// The RSA step of the high-performance login: the "RSA1" packet frame, the key request and the
// server's key response, importing and fingerprinting its RSA key, and the user name encrypted to
// it (PKCS#1 v1.5). The server's side (key pair, key response writer, identity reader) lets a test
// peer play the server. Values and pure functions: any thread. The stream readers are in
// rsa_envelope_stream.h.
//
// Envelope: u32 length of the rest (10 + body), u16 version 0x0100 (not checked on reading),
// "RSA1", u16 authType (0 key request, 2 encrypted identity), u16 aux, body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/rfb_error.h"
#include "platform/crypto/rsa.h"

namespace qm::rfb {

struct RSAEnvelope {
    using Bytes = std::vector<std::uint8_t>;
    using ByteView = std::span<const std::uint8_t>;

    static constexpr std::uint16_t version = 0x0100;
    static Bytes magic() { return {0x52, 0x53, 0x41, 0x31}; }

    struct Packet {
        std::uint16_t authType = 0;
        std::uint16_t aux = 0;
        Bytes body;
        friend bool operator==(const Packet&, const Packet&) = default;
    };

    // The server's key pair. Its decryption answers like a padding oracle: for test peers only.
    struct ServerKeyPair {
        crypto::RsaPrivateKey privateKey;
        Bytes spki;  // the public key as a DER SubjectPublicKeyInfo

        static Expected<ServerKeyPair, RFBError> generate(int bits);
        Expected<Bytes, RFBError> decrypt(ByteView ciphertext) const;
    };

    static Bytes encode(std::uint16_t authType, std::uint16_t aux, ByteView body);
    // 00 00 00 0A 01 00 52 53 41 31 00 00 00 00
    static Bytes keyRequest();
    // The bytes after the length field.
    static Expected<Packet, RFBError> decode(ByteView data);
    // Checks a length field read from the stream: 10 to maxLength.
    static Expected<Done, RFBError> checkLength(std::uint32_t length, std::size_t maxLength);

    // The server's key response for a SubjectPublicKeyInfo of at most 65,535 bytes.
    static Bytes keyResponse(ByteView spki);
    // Checks the key response's length field: 6 to 16,384.
    static Expected<Done, RFBError> checkKeyResponseLength(std::uint32_t length);
    // The key's DER bytes from the bytes after the length field.
    static Expected<Bytes, RFBError> keyFromResponse(ByteView data);

    // SHA-256 of the DER bytes as 64 lower-case hex digits.
    static std::string fingerprint(ByteView der);
    // A SubjectPublicKeyInfo or a bare PKCS#1 RSAPublicKey.
    static Expected<crypto::RsaPublicKey, RFBError> publicKey(ByteView der);
    // Wraps a PKCS#1 RSAPublicKey in a SubjectPublicKeyInfo (rsaEncryption, NULL parameter).
    static Bytes spkiFromPkcs1(ByteView pkcs1);

    // u32 n + 7, u32 n, the user name's n UTF-8 bytes, 00 00 00.
    static Bytes identity(std::string_view username);
    // The user name of a decrypted identity block (invalid UTF-8 replaced by U+FFFD).
    static Expected<std::string, RFBError> parseIdentity(ByteView block);
    static Expected<Bytes, RFBError> encrypt(ByteView plaintext, const crypto::RsaPublicKey& key);
    // The envelope with authType 2, aux the ciphertext's length, and the ciphertext followed by
    // `zeroTail` zero bytes.
    static Expected<Bytes, RFBError> identityPacket(std::string_view username, const crypto::RsaPublicKey& serverKey,
                                                    std::size_t zeroTail);

    RSAEnvelope() = delete;
};

}  // namespace qm::rfb
