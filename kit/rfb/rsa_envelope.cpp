/*
 * Builds and parses the packets that fetch a server's RSA key and send it a user name encrypted to
 * that key. On the client's path, keyRequest goes out, keyFromResponse takes the DER bytes from
 * the answer, publicKey imports them and identityPacket seals the name. The other direction
 * mirrors it: ServerKeyPair::generate makes the key, keyResponse frames its spki, and decrypt
 * followed by parseIdentity recovers the name. Length fields are checked apart from the parsers,
 * which expect the bytes that follow the length field. Nothing is kept between calls, and failures
 * come back as RFBError values.
 */
#include "kit/rfb/rsa_envelope.h"

#include "kit/channel/utf8_text.h"
#include "kit/wire/wire_reader.h"
#include "platform/crypto/digests.h"

namespace qm::rfb {
namespace {

using Bytes = RSAEnvelope::Bytes;
using ByteView = RSAEnvelope::ByteView;

// Rewraps the error so that a function with a different result type can return it. Call it only on
// a result that holds an error.
template <class T>
Unexpected<RFBError> failure(const Expected<T, RFBError>& e) {
    return unexpected(e.error());
}

// Writes the length in DER's shortest form: one byte below 0x80, otherwise 0x80 plus the number of
// length bytes, then those bytes, high byte first. 300 is 0x012C and becomes 82 01 2C.
void putDerLength(Bytes& out, std::size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<std::uint8_t>(length >> 16));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

// The content of one DER element with the expected tag.
Expected<Bytes, RFBError> readDer(wire::WireReader& reader, std::uint8_t tag) {
    // Reading moves the reader past the whole element, so calling this again on the same reader
    // yields the next sibling.
    auto found = reader.u8();
    if (!found) return failure(found);
    if (*found != tag) return unexpected(RFBError::protocolError("DER tag"));
    auto first = reader.u8();
    if (!first) return failure(first);
    std::size_t length = *first;
    if (*first >= 0x80) {
        const int count = *first & 0x7F;
        // A first byte of 0x80 would mean BER's indefinite length, which DER forbids. More than
        // three length bytes are refused too, which keeps the length below 16 MiB.
        if (count < 1 || count > 3) return unexpected(RFBError::protocolError("DER length"));
        length = 0;
        for (int i = 0; i < count; ++i) {
            auto b = reader.u8();
            if (!b) return failure(b);
            // 82 01 0F gives count 2, then 0x01, then 0x01 << 8 | 0x0F = 271.
            length = length << 8 | *b;
        }
    }
    return reader.bytes(static_cast<std::ptrdiff_t>(length));
}

}  // namespace

Bytes RSAEnvelope::encode(std::uint16_t authType, std::uint16_t aux, ByteView body) {
    Bytes out;
    // 14 is the four-byte length field plus the ten header bytes. The length field counts only
    // what follows it, hence 10 + body in the next step.
    out.reserve(14 + body.size());
    wire::put32(out, static_cast<std::uint32_t>(10 + body.size()));
    wire::put16(out, version);
    const Bytes m = magic();
    out.insert(out.end(), m.begin(), m.end());
    wire::put16(out, authType);
    wire::put16(out, aux);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes RSAEnvelope::keyRequest() { return encode(0, 0, {}); }

Expected<RSAEnvelope::Packet, RFBError> RSAEnvelope::decode(ByteView data) {
    wire::WireReader reader(data);
    // The version is read to move past it and to notice a packet that ends early; its value is
    // dropped.
    if (auto v = reader.u16(); !v) return failure(v);
    auto m = reader.bytes(4);
    if (!m) return failure(m);
    if (*m != magic()) return unexpected(RFBError::protocolError("Not an RSA1 packet"));
    auto authType = reader.u16();
    if (!authType) return failure(authType);
    auto aux = reader.u16();
    if (!aux) return failure(aux);
    // Whatever follows aux becomes the body, so the caller must pass exactly one packet. An empty
    // body is accepted, as in a key request.
    return Packet{*authType, *aux, reader.rest()};
}

Expected<Done, RFBError> RSAEnvelope::checkLength(std::uint32_t length, std::size_t maxLength) {
    // 10 is the size of version, magic, authType and aux together, the smallest packet decode can
    // accept.
    if (length < 10 || length > maxLength) {
        return unexpected(RFBError::protocolError("RSA1 length " + std::to_string(length)));
    }
    return Done{};
}

Bytes RSAEnvelope::keyResponse(ByteView spki) {
    // Four fixed bytes, the key's u16 length, the key and one closing zero make 7 bytes plus the
    // key. A 294-byte key gives a length field of 301 and 305 bytes in all.
    Bytes rest = {0x00, 0x01, 0x00, 0x00};
    // The length is capped before it is written, so the u16 field and the number of copied bytes
    // agree.
    const std::size_t keyLength = std::min<std::size_t>(spki.size(), 0xFFFF);  // real keys are far smaller
    wire::put16(rest, static_cast<std::uint16_t>(keyLength));
    rest.insert(rest.end(), spki.begin(), spki.begin() + static_cast<std::ptrdiff_t>(keyLength));
    rest.push_back(0x00);
    Bytes out;
    wire::put32(out, static_cast<std::uint32_t>(rest.size()));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

Expected<Done, RFBError> RSAEnvelope::checkKeyResponseLength(std::uint32_t length) {
    // 6 covers the four bytes that keyFromResponse skips and the u16 key length.
    if (length < 6 || length > 16384) {
        return unexpected(RFBError::protocolError("RSA key response length " + std::to_string(length)));
    }
    return Done{};
}

Expected<Bytes, RFBError> RSAEnvelope::keyFromResponse(ByteView data) {
    wire::WireReader reader(data);
    if (auto skipped = reader.skip(4); !skipped) return failure(skipped);
    auto k = reader.u16();
    if (!k) return failure(k);
    // Bytes after the key, such as the closing zero from keyResponse, are left unread.
    return reader.bytes(*k);
}

std::string RSAEnvelope::fingerprint(ByteView der) { return crypto::sha256_hex(der); }

Expected<crypto::RsaPublicKey, RFBError> RSAEnvelope::publicKey(ByteView der) {
    wire::WireReader reader(der);
    auto outer = readDer(reader, 0x30);
    if (!outer) return failure(outer);
    // The next step looks at the first content byte, so an empty sequence has to be refused here.
    if (outer->empty()) return unexpected(RFBError::protocolError("DER truncated"));
    Bytes pkcs1;
    // Both forms start with a SEQUENCE; the first element inside tells them apart. A bare PKCS#1
    // key begins with the modulus, an INTEGER (0x02), while a SubjectPublicKeyInfo begins with the
    // algorithm's own SEQUENCE.
    if ((*outer)[0] == 0x02) {
        // The import wants the PKCS#1 structure with its outer header, so the input is passed on
        // and not the content in outer.
        pkcs1.assign(der.begin(), der.end());
    } else {
        wire::WireReader inner(*outer);
        // Read to step over the algorithm and reach the bit string behind it.
        auto algorithm = readDer(inner, 0x30);
        if (!algorithm) return failure(algorithm);
        auto bits = readDer(inner, 0x03);
        if (!bits) return failure(bits);
        // The first byte of a BIT STRING counts the unused bits at its end. A wrapped DER key is
        // whole bytes, so it must be 0, and it is dropped before the import.
        if (bits->empty() || (*bits)[0] != 0) return unexpected(RFBError::protocolError("Bad RSA key encoding"));
        pkcs1.assign(bits->begin() + 1, bits->end());
    }
    auto key = crypto::RsaPublicKey::fromPkcs1Der(pkcs1);
    if (!key) return unexpected(RFBError::protocolError("Bad RSA key from the computer"));
    return std::move(*key);
}

Bytes RSAEnvelope::spkiFromPkcs1(ByteView pkcs1) {
    static const std::uint8_t algorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                             0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
    // Built from the inside out, because a DER length precedes its content. A 270-byte key gives
    // bit string content of 271 bytes (03 82 01 0F 00, then the key), 275 in all. With the 15
    // algorithm bytes the outer length is 290 (30 82 01 22), and the result is 294 bytes.
    Bytes bitString = {0x03};
    putDerLength(bitString, pkcs1.size() + 1);
    bitString.push_back(0x00);
    bitString.insert(bitString.end(), pkcs1.begin(), pkcs1.end());
    Bytes out = {0x30};
    putDerLength(out, sizeof(algorithm) + bitString.size());
    out.insert(out.end(), std::begin(algorithm), std::end(algorithm));
    out.insert(out.end(), bitString.begin(), bitString.end());
    return out;
}

Bytes RSAEnvelope::identity(std::string_view username) {
    Bytes out;
    // The 7 stands for the inner length field (4) and the closing zeros (3). "anna" gives 11, then
    // 4, the four letters and three zeros: 15 bytes.
    wire::put32(out, static_cast<std::uint32_t>(username.size() + 7));
    wire::put32(out, static_cast<std::uint32_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    out.insert(out.end(), {0x00, 0x00, 0x00});
    return out;
}

Expected<std::string, RFBError> RSAEnvelope::parseIdentity(ByteView block) {
    wire::WireReader reader(block);
    if (auto total = reader.u32(); !total) return failure(total);
    auto n = reader.u32();
    if (!n) return failure(n);
    // Checked before reading, so that a length beyond the block gets its own message. The outer
    // total is not compared, and bytes after the name are ignored.
    if (*n > static_cast<std::uint32_t>(reader.remaining())) return unexpected(RFBError::protocolError("Message too short"));
    auto name = reader.bytes(static_cast<std::ptrdiff_t>(*n));
    if (!name) return failure(name);
    return channel::validUtf8(std::string(name->begin(), name->end()));
}

Expected<Bytes, RFBError> RSAEnvelope::encrypt(ByteView plaintext, const crypto::RsaPublicKey& key) {
    // PKCS#1 v1.5 padding takes at least 11 bytes. With a 2048-bit key 245 bytes of plaintext fit,
    // which leaves 234 for the name after identity's own 11.
    auto sealed = key.encryptPkcs1(plaintext);
    if (!sealed) return unexpected(RFBError::protocolError("RSA encryption failed"));
    return std::move(*sealed);
}

Expected<Bytes, RFBError> RSAEnvelope::identityPacket(std::string_view username, const crypto::RsaPublicKey& serverKey,
                                                      std::size_t zeroTail) {
    auto ciphertext = encrypt(identity(username), serverKey);
    if (!ciphertext) return ciphertext;
    Bytes body = *ciphertext;
    body.resize(body.size() + zeroTail, 0);
    // aux holds the ciphertext's length without the tail, so the receiver can tell where the zeros
    // start. A 256-byte ciphertext with a tail of 128 gives aux 256, a 384-byte body and a length
    // field of 394.
    return encode(2, static_cast<std::uint16_t>(ciphertext->size()), body);
}

Expected<RSAEnvelope::ServerKeyPair, RFBError> RSAEnvelope::ServerKeyPair::generate(int bits) {
    auto key = crypto::RsaPrivateKey::generate(bits);
    if (!key) return unexpected(RFBError::protocolError("RSA key generation failed"));
    // The public half is taken before the key is moved into the result.
    const Bytes pkcs1 = key->publicPkcs1Der();
    if (pkcs1.empty()) return unexpected(RFBError::protocolError("RSA key generation failed"));
    return ServerKeyPair{std::move(*key), spkiFromPkcs1(pkcs1)};
}

Expected<Bytes, RFBError> RSAEnvelope::ServerKeyPair::decrypt(ByteView ciphertext) const {
    auto plain = privateKey.decryptPkcs1(ciphertext);
    if (!plain) return unexpected(RFBError::protocolError("RSA decryption failed"));
    return std::move(*plain);
}

}  // namespace qm::rfb
