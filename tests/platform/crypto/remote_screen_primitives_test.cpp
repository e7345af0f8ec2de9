// The primitives the remote-screen logins and records add to the crypto layer: PBKDF2-HMAC-SHA512
// against OpenSSL's own and stopped from outside, AES-CBC chaining across calls, and the
// digests' published answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/aes_cbc.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/digests.h"
#include "platform/crypto/pbkdf2.h"

namespace qm::crypto {
namespace {

// Holds PBKDF2, AES-CBC, the digests and the hex text to outside answers or to each other. PBKDF2
// is compared with OpenSSL over the same inputs, AES-CBC with itself when the data comes in one
// call or two, and the digests with fixed strings. This helper turns text into the byte vectors
// that the PBKDF2 and digest tests pass in.
std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Pbkdf2, AgreesWithOpenSsl) {
    // SHA-512 gives 64 bytes a block, so a length of 65 needs a second block for one byte. The
    // password of 200 bytes is longer than the 128-byte HMAC block, so HMAC must hash it down
    // first.
    struct Case {
        std::string password, salt;
        std::uint64_t iterations;
        std::size_t length;
    } cases[] = {
        {"password", "salt", 1, 64},
        {"password", "salt", 4096, 128},  // two blocks, as the SRP default derives
        {"", "", 3, 17},                   // empty password and salt, a part block
        {std::string(200, 'k'), "NaCl", 10, 65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        std::vector<std::uint8_t> ours(c.length), theirs(c.length);
        ASSERT_EQ(pbkdf2_hmac_sha512(bytesOf(c.password), bytesOf(c.salt), c.iterations, ours), Pbkdf2Result::ok);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                                    reinterpret_cast<const unsigned char*>(c.salt.data()),
                                    static_cast<int>(c.salt.size()), static_cast<int>(c.iterations), EVP_sha512(),
                                    static_cast<int>(c.length), theirs.data()),
                  1);
        EXPECT_EQ(ours, theirs);
    }
    std::vector<std::uint8_t> out(8);
    // Zero iterations is an error to report, not a request for an empty derivation.
    EXPECT_EQ(pbkdf2_hmac_sha512(bytesOf("p"), bytesOf("s"), 0, out), Pbkdf2Result::failed);
}

TEST(Pbkdf2, StopsWhenCancelledFromAnotherThread) {
    std::atomic<bool> cancel{false};
    // Filled with 0xAA so that the zeros expected at the end can only come from the derivation
    // clearing its output.
    std::vector<std::uint8_t> out(128, 0xAA);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    // The 128 bytes take two blocks of 20 million iterations each, which leaves the stopper time
    // to set the flag while the work is still going on.
    const auto result = pbkdf2_hmac_sha512(bytesOf("pw"), bytesOf("salt"), 20'000'000, out, &cancel);
    // Joined before anything is checked: the thread refers to cancel, and destroying a thread that
    // is still joinable ends the process.
    stopper.join();
    EXPECT_EQ(result, Pbkdf2Result::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(out, std::vector<std::uint8_t>(128, 0));  // nothing half-derived is left behind
}

TEST(AesCbc, ChainCarriesAcrossCalls) {
    std::vector<std::uint8_t> key(16), iv(16), data(96);
    random_bytes(key);
    random_bytes(iv);
    random_bytes(data);
    auto whole = AesCbc::create(true, key, iv);
    auto pieces = AesCbc::create(true, key, iv);
    ASSERT_TRUE(whole && pieces);
    std::vector<std::uint8_t> once(96), split(96);
    ASSERT_TRUE(whole->update(data, once.data()));
    // 32 bytes are two whole AES blocks. The third block must be mixed with the second block's
    // ciphertext, so a second call that began again from the IV would differ from byte 32 on.
    ASSERT_TRUE(pieces->update(std::span(data).first(32), split.data()));
    ASSERT_TRUE(pieces->update(std::span(data).subspan(32), split.data() + 32));
    EXPECT_EQ(once, split);
    auto opener = AesCbc::create(false, key, iv);
    std::vector<std::uint8_t> back(96);
    ASSERT_TRUE(opener->update(once, back.data()));
    EXPECT_EQ(back, data);
    // Only whole 16-byte blocks are taken: 15 bytes are refused, not padded.
    EXPECT_FALSE(opener->update(std::span(data).first(15), back.data()));
    EXPECT_FALSE(AesCbc::create(true, std::span(key).first(15), iv));
    EXPECT_FALSE(AesCbc::create(true, key, std::span(iv).first(8)));
}

TEST(Digests, PublishedAnswers) {
    const auto abc = bytesOf("abc");
    EXPECT_EQ(hex_lower(sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex_lower(md5(abc)), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_lower(sha512(abc)).substr(0, 32), "ddaf35a193617abacc417349ae204131");
    // The list form hashes its parts as one run of bytes, with nothing put between them.
    EXPECT_EQ(sha1({bytesOf("a"), bytesOf("bc")}), sha1(abc));
    EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every byte value in both cases; the appending forms keep what the text held before.
TEST(HexText, EveryByteInEitherCaseAndAppended) {
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint8_t(i);
    const std::string lower = hex_lower(all);
    ASSERT_EQ(lower.size(), 512u);
    EXPECT_EQ(lower.substr(0, 8), "00010203");
    // Byte n starts at character 2n, so this reads from 318 and crosses from 9f to a0, where the
    // high digit turns into a letter and the low one returns to 0.
    EXPECT_EQ(lower.substr(2 * 0x9f, 6), "9fa0a1");
    EXPECT_EQ(lower.substr(504), "fcfdfeff");
    std::string upper = "%";
    append_hex_upper(upper, all);
    // The kept percent sign moves every offset by one, so the last four bytes start at 505, not
    // 504.
    EXPECT_EQ(upper.substr(1, 8), "00010203");
    EXPECT_EQ(upper.substr(1 + 2 * 0x9f, 6), "9FA0A1");
    EXPECT_EQ(upper.substr(505), "FCFDFEFF");
    std::string escaped = "\\x";
    append_hex_lower(escaped, std::uint8_t(0x1b));
    EXPECT_EQ(escaped, "\\x1b");
    EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace qm::crypto
