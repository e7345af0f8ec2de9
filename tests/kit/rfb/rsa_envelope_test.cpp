// The RSA step: packet frames, the key response both ways, keys from `openssl genrsa` in both DER
// forms, fingerprints against `sha256sum`, the identity packet opened by `openssl pkeyutl`, and
// the refusals of malformed DER.
#include "kit/rfb/rsa_envelope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/rfb/memory_byte_stream.h"
#include "kit/rfb/rsa_envelope_stream.h"
#include "tests/kit/rfb/rfb_test_support.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/test_env.h"

namespace qm::rfb {
namespace {

using test::hex;
using test::toHex;

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class T>
RFBError thrownBy(boost::asio::awaitable<T> work) {
    try {
        test::runSync(std::move(work));
    } catch (const RFBError& e) {
        return e;
    }
    return RFBError::protocolError("no error");
}

TEST(RSAEnvelope, PacketFrames) {
    EXPECT_EQ(toHex(RSAEnvelope::keyRequest()), "0000000a0100525341310000" "0000");
    const Bytes body = hex("deadbeef");
    const Bytes packet = RSAEnvelope::encode(2, 256, body);
    Bytes rest(packet.begin() + 4, packet.end());
    EXPECT_EQ(*RSAEnvelope::decode(rest), (RSAEnvelope::Packet{2, 256, body}));
    rest[0] = 0x77;  // any version is accepted
    EXPECT_EQ(*RSAEnvelope::decode(rest), (RSAEnvelope::Packet{2, 256, body}));
    rest[2] = 'X';
    EXPECT_EQ(RSAEnvelope::decode(rest).error(), RFBError::protocolError("Not an RSA1 packet"));
    EXPECT_EQ(RSAEnvelope::decode(hex("0100525341310002")).error(), RFBError::protocolError("Message too short"));

    // Through a stream: the length bounds, then the packet.
    MemoryByteStream stream(packet);
    EXPECT_EQ(test::runSync(readEnvelope(stream, packet.size() - 4)), (RSAEnvelope::Packet{2, 256, body}));
    MemoryByteStream shortOne(test::concat({hex("00000009"), Bytes(9)}));
    EXPECT_EQ(thrownBy(readEnvelope(shortOne, 100)), RFBError::protocolError("RSA1 length 9"));
    MemoryByteStream longOne(packet);
    EXPECT_EQ(thrownBy(readEnvelope(longOne, 13)), RFBError::protocolError("RSA1 length 14"));
}

TEST(RSAEnvelope, KeyResponses) {
    auto pair = RSAEnvelope::ServerKeyPair::generate(2048);
    ASSERT_TRUE(pair);
    const Bytes response = RSAEnvelope::keyResponse(pair->spki);
    EXPECT_EQ(Bytes(response.begin() + 4, response.begin() + 8), hex("00010000"));
    MemoryByteStream stream(response);
    EXPECT_EQ(test::runSync(readKeyResponse(stream)), pair->spki);

    struct Case {
        Bytes wire;
        const char* error;  // nullptr: accepted with an empty key
    } cases[] = {
        {test::concat({hex("00000005"), Bytes(5)}), "RSA key response length 5"},
        {test::concat({hex("00004001"), Bytes(16385)}), "RSA key response length 16385"},
        {hex("00000006 00010000 0000"), nullptr},
        {hex("00000006 00010000 0005"), "Message too short"},
    };
    for (const auto& c : cases) {
        MemoryByteStream s(c.wire);
        if (c.error == nullptr) {
            const Bytes key = test::runSync(readKeyResponse(s));
            EXPECT_TRUE(key.empty());
            EXPECT_FALSE(RSAEnvelope::publicKey(key));
        } else {
            EXPECT_EQ(thrownBy(readKeyResponse(s)), RFBError::protocolError(c.error));
        }
    }
}

TEST(RSAEnvelope, OpenSslKeysFingerprintsAndTheIdentityPacket) {
    QM_REQUIRE_PROGRAM("openssl");
    qm::test::TempDir dir;
    const std::string key = dir.file("key.pem"), spki = dir.file("spki.der"), pkcs1 = dir.file("pkcs1.der");
    ASSERT_EQ(qm::test::run({"openssl", "genrsa", "-out", key, "2048"}).exit_status, 0);
    ASSERT_EQ(qm::test::run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", spki}).exit_status, 0);
    ASSERT_EQ(qm::test::run({"openssl", "rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pkcs1})
                  .exit_status,
              0);
    const Bytes spkiDer = readFile(spki), pkcs1Der = readFile(pkcs1);
    auto fromSpki = RSAEnvelope::publicKey(spkiDer);
    auto fromPkcs1 = RSAEnvelope::publicKey(pkcs1Der);
    ASSERT_TRUE(fromSpki);
    ASSERT_TRUE(fromPkcs1);
    EXPECT_TRUE(*fromSpki == *fromPkcs1);
    EXPECT_EQ(RSAEnvelope::spkiFromPkcs1(pkcs1Der), spkiDer);  // our wrapping is OpenSSL's

    const auto digest = qm::test::shell("openssl pkey -pubin -inform DER -in " + spki + " -outform DER | sha256sum");
    EXPECT_EQ(RSAEnvelope::fingerprint(spkiDer), digest.output.substr(0, 64));
    EXPECT_EQ(RSAEnvelope::fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    auto packet = RSAEnvelope::identityPacket("ab", *fromSpki, 384);
    ASSERT_TRUE(packet);
    auto decoded = RSAEnvelope::decode(Bytes(packet->begin() + 4, packet->end()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->authType, 2);
    EXPECT_EQ(decoded->aux, 256);
    ASSERT_EQ(decoded->body.size(), 640u);
    EXPECT_EQ(Bytes(decoded->body.begin() + 256, decoded->body.end()), Bytes(384, 0));
    {
        std::ofstream out(dir.file("cipher"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(decoded->body.data()), 256);
    }
    const auto opened = qm::test::run({"openssl", "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt",
                                       "rsa_padding_mode:pkcs1", "-in", dir.file("cipher"), "-out", dir.file("plain")});
    ASSERT_EQ(opened.exit_status, 0) << opened.output;
    const Bytes plain = readFile(dir.file("plain"));
    EXPECT_EQ(toHex(plain), "00000009000000026162000000");
    EXPECT_EQ(*RSAEnvelope::parseIdentity(plain), "ab");

    // PKCS#1 v1.5 leaves 245 bytes of a 2048-bit key for the block: a longer name is refused.
    auto tooLong = RSAEnvelope::identityPacket(std::string(240, 'x'), *fromSpki, 0);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), RFBError::protocolError("RSA encryption failed"));
}

TEST(RSAEnvelope, ServerSideOpensWhatTheClientSends) {
    auto pair = RSAEnvelope::ServerKeyPair::generate(1024);
    ASSERT_TRUE(pair);
    auto key = RSAEnvelope::publicKey(pair->spki);
    ASSERT_TRUE(key);
    auto packet = RSAEnvelope::identityPacket("z\xC3\xA9", *key, 0);
    ASSERT_TRUE(packet);
    auto decoded = RSAEnvelope::decode(Bytes(packet->begin() + 4, packet->end()));
    auto block = pair->decrypt(decoded->body);
    ASSERT_TRUE(block);
    EXPECT_EQ(*RSAEnvelope::parseIdentity(*block), "z\xC3\xA9");
    EXPECT_EQ(pair->decrypt(Bytes(128, 1)).error(), RFBError::protocolError("RSA decryption failed"));
    // Invalid UTF-8 in a name is replaced, not refused.
    EXPECT_EQ(*RSAEnvelope::parseIdentity(hex("00000008 00000001 ff 000000")), "\xEF\xBF\xBD");
    EXPECT_EQ(RSAEnvelope::parseIdentity(hex("00000008 00000009 ff")).error(),
              RFBError::protocolError("Message too short"));
}

TEST(RSAEnvelope, MalformedKeysAreRefused) {
    struct Case {
        const char* der;
        const char* error;
    } cases[] = {
        {"", "Message too short"},
        {"31 00", "DER tag"},
        {"30 80", "DER length"},
        {"30 84 00000001 00", "DER length"},
        {"30 00", "DER truncated"},
        {"30 05 02 01", "Message too short"},
        {"30 06 30 00 03 02 01 00", "Bad RSA key encoding"},
        {"30 04 30 00 03 00", "Bad RSA key encoding"},
        {"30 06 30 00 04 02 00 00", "DER tag"},
        {"30 06 30 00 03 02 00 30", "Bad RSA key from the computer"},
        {"30 03 02 01 05", "Bad RSA key from the computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        auto key = RSAEnvelope::publicKey(hex(c.der));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), RFBError::protocolError(c.error));
    }
}

}  // namespace
}  // namespace qm::rfb
