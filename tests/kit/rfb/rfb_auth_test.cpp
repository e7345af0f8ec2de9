// The VNC and Diffie-Hellman password answers and the AES-ECB cipher. Known answers come from
// OpenSSL's own single DES and FIPS-197; the Diffie-Hellman answer is opened by an independent
// Python server (tests/kit/rfb/oracles/ard_open.py).
#include "kit/rfb/rfb_auth.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <sstream>

#include "kit/rfb/big_uint.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

using test::hex;
using test::text;
using test::toHex;

const Bytes kChallenge = hex("00112233445566778899aabbccddeeff");

TEST(VncAuth, AnswersWithDesUnderTheBitReversedPassword) {
    // Reference: `openssl enc -des-ecb -provider legacy` of the challenge under the key
    // 80 40 c0 20 a0 60 e0 10, the bit-reversed bytes 01 02 03 04 05 06 07 08.
    const std::string password("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    auto answer = RFBAuth::vncResponse(kChallenge, password);
    ASSERT_TRUE(answer);
    EXPECT_EQ(toHex(*answer), "5cfcb227f963363f4789a1c7ad05e240");
    // Only the first eight bytes count.
    EXPECT_EQ(*RFBAuth::vncResponse(kChallenge, password + "more"), *answer);
    // 0xF0 becomes the key byte 0x0F: compare with the answer for a key made of 0x0F directly,
    // which is the reversal of 0xF0.
    EXPECT_EQ(*RFBAuth::vncResponse(kChallenge, "\xF0"), *RFBAuth::vncResponse(kChallenge, std::string("\xF0\0\0", 3)));
    EXPECT_NE(*RFBAuth::vncResponse(kChallenge, "\xF0"), *RFBAuth::vncResponse(kChallenge, "\x0F"));
    // An empty password is an all-zero key, not an error.
    EXPECT_EQ(RFBAuth::vncResponse(kChallenge, "")->size(), 16u);
    // A challenge that is not whole DES blocks is a cipher error with its status number.
    auto bad = RFBAuth::vncResponse(hex("0011223344"), "pw");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), RFBError::authFailed("Encryption error -4303"));
}

TEST(VncAuth, SingleDesKnownAnswers) {
    // Key bytes are given after reversal: password byte 0x01 is key byte 0x80.
    struct Case {
        std::string password;
        const char* answer;  // first block, from OpenSSL's legacy single DES
    } cases[] = {
        {std::string("\x01", 1), "e2cd7150e1c35f17"},
        {"", "74f4ae777aa431e8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toHex(text(c.password)));
        auto answer = RFBAuth::vncResponse(kChallenge, c.password);
        ASSERT_TRUE(answer);
        EXPECT_EQ(toHex(*answer).substr(0, 16), c.answer);
    }
}

TEST(AesEcb, KnownAnswerRoundTripAndErrors) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    auto sealed = RFBAuth::aesECB(hex("00112233445566778899aabbccddeeff"), key, true);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(toHex(*sealed), "69c4e0d86a7b0430d8cdb78070b4c55a");  // FIPS-197 appendix C.1

    Bytes data(32);
    crypto::random_bytes(data);
    for (std::size_t keySize : {16u, 24u, 32u}) {
        Bytes k(keySize);
        crypto::random_bytes(k);
        auto encrypted = RFBAuth::aesECB(data, k, true);
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(encrypted->size(), 32u);
        EXPECT_EQ(*RFBAuth::aesECB(*encrypted, k, false), data);
    }
    struct Bad {
        std::size_t dataSize, keySize;
        const char* text;
    } bad[] = {{20, 16, "Encryption error -4303"}, {32, 15, "Encryption error -4310"}};
    for (const auto& b : bad) {
        auto result = RFBAuth::aesECB(Bytes(b.dataSize), Bytes(b.keySize), true);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), RFBError::authFailed(b.text));
    }
}

// A server's Diffie-Hellman values over the 1024-bit SRP prime (an odd 128-byte prime).
struct ArdServer {
    Bytes prime = hex(test::kPrime1024);
    Bytes privateKey = hex("1f2e3d4c5b6a79880123456789abcdef");
    Bytes publicKey() const {
        const BigUInt p = BigUInt::fromBigEndian(prime);
        return BigUInt::modPow(BigUInt(2), BigUInt::fromBigEndian(privateKey), p)->bigEndianBytes(prime.size());
    }
};

TEST(ArdAuth, PythonServerOpensTheCredentials) {
    QM_REQUIRE_PROGRAM("python3");
    ArdServer server;
    struct Case {
        std::string user, password;
        std::string userSeen, passwordSeen;  // hex as the server reads them, "-" for empty
    } cases[] = {
        // 63 bytes fill the field up to byte 62 with the zero at 63; a 64th byte is cut off.
        {std::string(63, 'u'), std::string(64, 'p'), toHex(text(std::string(63, 'u'))), toHex(text(std::string(63, 'p')))},
        {"ab", "", "6162", "-"},
        {"\xc3\xa9t\xc3\xa9", "pass word", "c3a974c3a9", toHex(text("pass word"))},
    };
    std::vector<std::string> argv = {"python3", qm::test::sourcePath("tests/kit/rfb/oracles/ard_open.py"),
                                     toHex(server.prime), toHex(server.privateKey)};
    std::vector<Bytes> keys;
    for (const auto& c : cases) {
        auto answer = RFBAuth::ardResponseAndKey(2, server.prime, server.publicKey(), c.user, c.password);
        ASSERT_TRUE(answer) << answer.error().text;
        ASSERT_EQ(answer->response.size(), 256u);
        argv.push_back(toHex(answer->response));
        keys.push_back(answer->wrapKey);
    }
    const auto opened = qm::test::run(argv);
    if (opened.exit_status == 3) GTEST_SKIP() << opened.output;
    ASSERT_EQ(opened.exit_status, 0) << opened.output;
    std::istringstream lines(opened.output);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string userHex, passwordHex, keyHex;
        lines >> userHex >> passwordHex >> keyHex;
        EXPECT_EQ(userHex, cases[i].userSeen) << i;
        EXPECT_EQ(passwordHex, cases[i].passwordSeen) << i;
        EXPECT_EQ(keyHex, toHex(keys[i])) << i;
    }
}

TEST(ArdAuth, FixedExponentFixesOurValueButNotTheFiller) {
    ArdServer server;
    const Bytes x = hex("0123456789");
    auto first = RFBAuth::ardResponseAndKey(2, server.prime, server.publicKey(), "user", "pw", x);
    auto second = RFBAuth::ardResponseAndKey(2, server.prime, server.publicKey(), "user", "pw", x);
    ASSERT_TRUE(first && second);
    const Bytes ours(first->response.begin() + 128, first->response.end());
    EXPECT_EQ(ours, BigUInt::modPow(BigUInt(2), BigUInt::fromBigEndian(x), BigUInt::fromBigEndian(server.prime))
                        ->bigEndianBytes(128));
    EXPECT_EQ(Bytes(second->response.begin() + 128, second->response.end()), ours);
    EXPECT_EQ(first->wrapKey, second->wrapKey);
    EXPECT_NE(Bytes(first->response.begin(), first->response.begin() + 128),
              Bytes(second->response.begin(), second->response.begin() + 128));
}

TEST(ArdAuth, RefusesKeysThatWouldExposeThePassword) {
    ArdServer server;
    const BigUInt p = BigUInt::fromBigEndian(server.prime);
    Bytes even = server.prime;
    even.back() ^= 1;
    const Bytes small = hex("f7");  // an odd one-byte modulus
    struct Case {
        const char* name;
        std::uint16_t g;
        Bytes prime, serverKey;
    } cases[] = {
        {"zero server value", 2, server.prime, Bytes(128, 0)},
        {"server value one", 2, server.prime, BigUInt(1).bigEndianBytes(128)},
        {"server value p - 1", 2, server.prime, (p - BigUInt(1)).bigEndianBytes(128)},
        {"server value p", 2, server.prime, server.prime},
        {"server value above p", 2, server.prime, Bytes(128, 0xff)},
        {"even prime", 2, even, server.publicKey()},
        {"zero prime", 2, Bytes(128, 0), server.publicKey()},
        {"prime under 128 bytes", 2, small, hex("05")},
        {"generator one", 1, server.prime, server.publicKey()},
        {"generator zero", 0, server.prime, server.publicKey()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = RFBAuth::ardResponse(c.g, c.prime, c.serverKey, "user", "secret");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), RFBError::authFailed("Bad key from the computer"));
    }
}

}  // namespace
}  // namespace qm::rfb
