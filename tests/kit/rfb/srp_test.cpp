// SRP-6a: the published 1024-bit SHA-1 vector, client and server agreeing for every candidate
// variant on the 4096-bit SHA-512 group, identification of the variant a client used, refused
// keys and iteration counts, and the variant's printed and JSON forms.
#include "kit/rfb/srp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/crypto/digests.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

using test::hex;
using test::toHex;

// Reads the fixture as pairs of words split by whitespace, so a value may not contain spaces. A
// name that appears twice keeps its last value, and a file that cannot be opened gives an empty
// map, not an error; the caller has to check the count.
std::map<std::string, std::string> appendixB() {
    std::ifstream in(qm::test::sourcePath("tests/kit/rfb/fixtures/rfc5054_appendix_b.txt"));
    std::map<std::string, std::string> values;
    std::string key, value;
    while (in >> key >> value) values[key] = value;
    return values;
}

Bytes bytesOf(const crypto::SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }

TEST(SRP, ReproducesThePublishedVector) {
    auto t = appendixB();
    // The count must be checked before any lookup: operator[] on a missing name inserts an empty
    // string, so a truncated fixture would otherwise feed empty keys into the calculation and fail
    // somewhere less obvious.
    ASSERT_EQ(t.size(), 10u);
    SRPVariant variant;  // RFC 5054: x over "I:P", raw password, k over PAD(g)
    variant.xIdentity = SRPVariant::Identity::username;
    variant.m1Identity = SRPVariant::Identity::username;
    variant.password = SRPVariant::PasswordInput::raw();
    const SRPGroup& group = SRPGroup::rfc5054_1024();
    const Bytes salt = hex(t["s"]);

    // The iteration count is 0 here and below because a raw password is never stretched; with a
    // PBKDF2 variant the client would refuse that count.
    auto v = SRPServer::verifier(group, SRPHash::sha1, variant, t["I"], t["P"], salt, 0);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, BigUInt::fromBigEndian(hex(t["v"])));

    const Bytes a = hex(t["a"]), b = hex(t["b"]);
    // Both private keys come from the vector, which makes A and B reproducible byte for byte. The
    // server's B also depends on k and the verifier, so a wrong padding of g in k would already
    // show up there, before any proof is made.
    SRPClient client(group, SRPHash::sha1, variant, t["I"], t["P"], a);
    EXPECT_EQ(client.A(), hex(t["A"]));
    SRPServer server(group, SRPHash::sha1, variant, t["I"], *v, salt, 0, b);
    EXPECT_EQ(server.B(), hex(t["B"]));

    auto proof = client.respond(salt, server.B(), 0);
    ASSERT_TRUE(proof);
    // K = H(PAD(S)), and S depends on u: both are reproduced when K is.
    const auto expectedK = crypto::sha1(hex(t["S"]));
    EXPECT_EQ(bytesOf(proof->K), Bytes(expectedK.begin(), expectedK.end()));
    // This u is hashed by the test itself, over A followed by B, so it checks the bytes and order
    // of the two public keys. The u used inside the client is covered by the comparison of K
    // above. toHex writes lowercase digits, and the expected text has to match that.
    const auto u = crypto::sha1({client.A(), server.B()});
    EXPECT_EQ(toHex(Bytes(u.begin(), u.end())), "ce38b9593487da98554ed47d70a7ae5f462ef019");

    auto verified = server.verify(client.A(), proof->M1);
    ASSERT_TRUE(verified);
    EXPECT_EQ(bytesOf(verified->K), bytesOf(proof->K));
    EXPECT_TRUE(SRPClient::verifyServer(verified->M2, *proof));
}

TEST(SRP, ClientAndServerAgreeForEveryCandidate) {
    const SRPGroup& group = SRPGroup::rfc5054_4096();
    const Bytes salt = hex("0102030405060708090a0b0c0d0e0f10");
    // The ASSERT lines leave the whole test, not just one round, so the first variant that breaks
    // one hides those after it. The trace adds the variant's description to each failure message,
    // as the values alone would not tell the rounds apart.
    for (const SRPVariant& variant : SRPVariant::candidates()) {
        SCOPED_TRACE(variant.description());
        auto v = SRPServer::verifier(group, SRPHash::sha512, variant, "alice", "correct horse", salt, 3);
        ASSERT_TRUE(v);
        SRPServer server(group, SRPHash::sha512, variant, "alice", *v, salt, 3);
        SRPClient client(group, SRPHash::sha512, variant, "alice", "correct horse");
        // A 4096-bit number takes 4096 / 8 = 512 bytes. No private key is passed in this test, so
        // the length must hold for whatever A comes out, including one with a zero leading byte.
        ASSERT_EQ(client.A().size(), 512u);
        auto proof = client.respond(server.salt(), server.B(), server.iterations());
        ASSERT_TRUE(proof);
        // A SHA-512 digest has 64 bytes. The interleaved form hashes two halves separately and
        // merges the digests, which gives 2 * 64 = 128 bytes.
        EXPECT_EQ(proof->K.size(), variant.sessionKey == SRPVariant::SessionKey::interleave ? 128u : 64u);
        auto verified = server.verify(client.A(), proof->M1);
        ASSERT_TRUE(verified);
        EXPECT_EQ(bytesOf(verified->K), bytesOf(proof->K));
        EXPECT_TRUE(SRPClient::verifyServer(verified->M2, *proof));
        Bytes forged = verified->M2;
        // One flipped bit in a copy of the right answer is the smallest possible forgery, so a
        // comparison that skipped the first byte would be caught.
        forged[0] ^= 1;
        auto refused = SRPClient::verifyServer(forged, *proof);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), SRPError::of(SRPError::Kind::serverProofMismatch));

        // A wrong password gives a proof the server refuses.
        SRPClient wrong(group, SRPHash::sha512, variant, "alice", "wrong horse");
        // The client cannot tell that its password is wrong: respond succeeds, and only the
        // server's check of M1 reveals it. The server object has already accepted one proof by
        // now, so this also shows that an earlier success does not carry over to the next call.
        auto wrongProof = wrong.respond(server.salt(), server.B(), 3);
        ASSERT_TRUE(wrongProof);
        auto wrongVerified = server.verify(wrong.A(), wrongProof->M1);
        ASSERT_FALSE(wrongVerified);
        EXPECT_EQ(wrongVerified.error(), SRPError::of(SRPError::Kind::clientProofMismatch));
    }
}

TEST(SRP, InterleavedKeyIsFortyBytesWithSha1) {
    SRPVariant variant;
    variant.sessionKey = SRPVariant::SessionKey::interleave;
    variant.password = SRPVariant::PasswordInput::raw();
    const SRPGroup& group = SRPGroup::rfc5054_1024();
    // The default variant leaves the identity out of both x and M1, so an empty user name is
    // enough here. The expected key length follows from SHA-1's 20-byte digest, taken twice: 2 *
    // 20 = 40.
    auto v = SRPServer::verifier(group, SRPHash::sha1, variant, "", "pw", hex("aa"), 0);
    SRPServer server(group, SRPHash::sha1, variant, "", *v, hex("aa"), 0);
    SRPClient client(group, SRPHash::sha1, variant, "", "pw");
    auto proof = client.respond(hex("aa"), server.B(), 0);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->K.size(), 40u);
    EXPECT_TRUE(server.verify(client.A(), proof->M1));
}

// The server keeps one verifier, made for its own variant, and identify tries the candidates
// against the client's M1. That can succeed only for candidates whose x equals the one behind the
// verifier; the others need the password again to be checked.
TEST(SRP, ServerIdentifiesTheVariantAClientUsed) {
    const SRPGroup& group = SRPGroup::rfc5054_1024();
    const Bytes salt = hex("5a17");
    const SRPVariant serverVariant = SRPVariant::specDefault();
    auto v = SRPServer::verifier(group, SRPHash::sha1, serverVariant, "bob", "pw", salt, 2);
    SRPServer server(group, SRPHash::sha1, serverVariant, "bob", *v, salt, 2);
    const auto& candidates = SRPVariant::candidates();

    SRPClient second(group, SRPHash::sha1, candidates[1], "bob", "pw");
    auto proof = second.respond(salt, server.B(), 2);
    ASSERT_TRUE(proof);
    auto verified = server.verify(second.A(), proof->M1);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), SRPError::of(SRPError::Kind::clientProofMismatch));
    // The result has two layers: the outer one fails when the client's key is refused, the inner
    // one is empty when the key is fine but no candidate fits. Both must be tested before the
    // variant is read.
    auto found = server.identify(second.A(), proof->M1, candidates);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->variant, candidates[1]);
    // The M2 that comes with the match is built for the client's variant, so the client accepts it
    // and the login can finish although verify refused the same proof.
    EXPECT_TRUE(SRPClient::verifyServer((*found)->M2, *proof));

    // A client that stretched to 64 bytes has another x: no candidate of this server matches.
    SRPClient eighth(group, SRPHash::sha1, candidates[7], "bob", "pw");
    auto other = eighth.respond(salt, server.B(), 2);
    ASSERT_TRUE(other);
    auto none = server.identify(eighth.A(), other->M1, candidates);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

TEST(SRP, RefusesDegeneratePublicValues) {
    const SRPGroup& group = SRPGroup::rfc5054_1024();
    const auto variant = SRPVariant::specDefault();
    SRPClient client(group, SRPHash::sha1, variant, "u", "p");
    const Bytes N = group.N.bigEndianBytes(128);
    // Twice a 1024-bit number needs 1025 bits, which no longer fit in 128 bytes. The minimal form
    // is therefore used, and it is 129 bytes long.
    const Bytes twoN = (group.N + group.N).minimalBigEndianBytes();
    // The zero key, N and 2N are all 0 modulo N, and the empty key is refused with them. Such a
    // public value would fix the shared secret without the password, so a test for plain zero
    // alone would not be enough.
    for (const Bytes& key : {Bytes{}, Bytes(128, 0), N, twoN}) {
        auto proof = client.respond(hex("01"), key, 1);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error(), SRPError::of(SRPError::Kind::badServerKey));
    }
    auto v = SRPServer::verifier(group, SRPHash::sha1, variant, "u", "p", hex("01"), 1);
    SRPServer server(group, SRPHash::sha1, variant, "u", *v, hex("01"), 1);
    for (const Bytes& key : {Bytes(128, 0), N}) {
        // The proof is just 20 zero bytes, the length of a SHA-1 digest. It could not match
        // either, so expecting badClientKey and not clientProofMismatch shows that the key is
        // judged first.
        auto verified = server.verify(key, Bytes(20));
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), SRPError::of(SRPError::Kind::badClientKey));
        auto identified = server.identify(key, Bytes(20), SRPVariant::candidates());
        ASSERT_FALSE(identified);
        EXPECT_EQ(identified.error(), SRPError::of(SRPError::Kind::badClientKey));
    }
    // Extra leading zeros change nothing: the key is reduced and padded again.
    const std::vector<std::uint8_t> fixedA = hex("0badc0de");
    // The same client answers both calls, so its A is the same in each and the four zero bytes in
    // front of B are the only difference between the two M1 values.
    SRPClient fixed(group, SRPHash::sha1, variant, "u", "p", fixedA);
    Bytes padded(4, 0);
    padded.insert(padded.end(), server.B().begin(), server.B().end());
    EXPECT_EQ(fixed.respond(hex("01"), server.B(), 1)->M1, fixed.respond(hex("01"), padded, 1)->M1);
}

TEST(SRP, IterationCountsAndCancellation) {
    const SRPGroup& group = SRPGroup::rfc5054_1024();
    SRPClient client(group, SRPHash::sha1, SRPVariant::specDefault(), "u", "p");
    // The verifier 5 belongs to no password. This test never calls verify, and the server is here
    // only to supply a B that the client will accept.
    SRPServer server(group, SRPHash::sha1, SRPVariant::specDefault(), "u", BigUInt(5), hex("01"), 1);
    // These are the nearest values outside the accepted range of 1 to 20,000,000, and the error
    // carries the refused count.
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{20'000'001}}) {
        auto proof = client.respond(hex("01"), server.B(), bad);
        ASSERT_FALSE(proof);
        EXPECT_EQ(proof.error(), SRPError::badIterationsError(bad));
    }
    EXPECT_TRUE(client.respond(hex("01"), server.B(), 1));
    // The largest count is allowed; a login that asks it can be stopped from another thread.
    std::atomic<bool> cancel{true};
    // The flag is set before the call, so the test does not sit through twenty million rounds.
    // Getting cancelled and not an iterations error also proves that this count is within the
    // range.
    auto stopped = client.respond(hex("01"), server.B(), 20'000'000, &cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), SRPError::of(SRPError::Kind::cancelled));
    // The raw password does not look at the count.
    SRPVariant raw;
    raw.password = SRPVariant::PasswordInput::raw();
    SRPClient rawClient(group, SRPHash::sha1, raw, "u", "p");
    EXPECT_TRUE(rawClient.respond(hex("01"), server.B(), 0));
    EXPECT_TRUE(rawClient.respond(hex("01"), server.B(), 99'000'000));
}

TEST(SRP, ValidatesTheServersGroup) {
    const SRPGroup& group = SRPGroup::rfc5054_4096();
    Bytes N = group.N.bigEndianBytes(512);
    Bytes leadingZeros(3, 0);
    leadingZeros.insert(leadingZeros.end(), N.begin(), N.end());
    EXPECT_TRUE(SRPClient::validateGroup(N, hex("05"), group));
    // Both numbers are compared by value: three zero bytes before N and one before the generator
    // change nothing. The next line keeps N right and changes only the generator, which is enough
    // for a refusal.
    EXPECT_TRUE(SRPClient::validateGroup(leadingZeros, hex("0005"), group));
    EXPECT_FALSE(SRPClient::validateGroup(N, hex("02"), group));
    // Flipping this bit keeps N odd and 512 bytes long, so neither parity nor length gives the
    // change away.
    N.back() ^= 2;
    auto bad = SRPClient::validateGroup(N, hex("05"), group);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), SRPError::of(SRPError::Kind::badGroup));
    EXPECT_EQ(SRPGroup::rfc5054_1024().byteLength, 128);
    EXPECT_EQ(group.byteLength, 512);
}

TEST(SRPVariant, PrintedAndJsonForms) {
    EXPECT_EQ(SRPVariant::specDefault().description(), "x:empty,m1:empty,k:padG,pw:pbkdf2-128,K:hashPaddedS");
    SRPVariant other;
    other.xIdentity = SRPVariant::Identity::username;
    other.kPadsG = false;
    other.password = SRPVariant::PasswordInput::raw();
    other.sessionKey = SRPVariant::SessionKey::interleave;
    EXPECT_EQ(other.description(), "x:username,m1:empty,k:rawG,pw:raw,K:interleave");
    // Plain auto makes a copy, so the extra variant is added to a local list. It brings the raw
    // password and the interleaved key together with a username in x and an unpadded g.
    auto all = SRPVariant::candidates();
    all.push_back(other);
    for (const SRPVariant& v : all) {
        auto back = SRPVariant::fromJson(v.toJson());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, v) << v.toJson();
    }
    // The text is compared exactly, so the alphabetical order of the keys and the absence of
    // spaces are part of what is checked.
    EXPECT_EQ(SRPVariant::specDefault().toJson(),
              R"({"kPadsG":true,"m1Identity":"empty","password":{"pbkdf2SHA512":{"dkLen":128}},)"
              R"("sessionKey":"hashPaddedS","xIdentity":"empty"})");
    // A null error means that only the refusal matters and the wording is free. The rows cover two
    // password kinds at once, none at all, a missing field, an unknown identity, the number 1 in
    // place of true, and an array in place of an object.
    struct Bad {
        const char* json;
        const char* error;
    } bad[] = {
        {R"({"xIdentity":"empty","m1Identity":"empty","kPadsG":true,"password":{"raw":{},"pbkdf2SHA512":{"dkLen":1}},"sessionKey":"hashS"})",
         "Invalid number of keys found, expected one."},
        {R"({"xIdentity":"empty","m1Identity":"empty","kPadsG":true,"password":{},"sessionKey":"hashS"})",
         "Invalid number of keys found, expected one."},
        {R"({"xIdentity":"empty","m1Identity":"empty","kPadsG":true,"password":{"raw":{}}})", nullptr},
        {R"({"xIdentity":"nobody","m1Identity":"empty","kPadsG":true,"password":{"raw":{}},"sessionKey":"hashS"})", nullptr},
        {R"({"xIdentity":"empty","m1Identity":"empty","kPadsG":1,"password":{"raw":{}},"sessionKey":"hashS"})", nullptr},
        {"[1,2]", nullptr},
    };
    for (const auto& b : bad) {
        auto result = SRPVariant::fromJson(b.json);
        ASSERT_FALSE(result) << b.json;
        if (b.error != nullptr) {
            EXPECT_EQ(result.error(), b.error);
        }
    }
    EXPECT_EQ(srpHashFromRaw("sha512"), SRPHash::sha512);
    EXPECT_EQ(rawValue(SRPHash::sha1), "sha1");
    EXPECT_FALSE(srpHashFromRaw("md5"));
}

TEST(SRPMath, ConstantTimeEqual) {
    // All bytes are zero on both sides, so only the lengths, 19 and 20, can make these unequal.
    EXPECT_FALSE(SRPMath::constantTimeEqual(Bytes(19), Bytes(20)));
    EXPECT_TRUE(SRPMath::constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(SRPMath::constantTimeEqual(hex("0102"), hex("0102")));
    EXPECT_FALSE(SRPMath::constantTimeEqual(hex("0102"), hex("0103")));
    EXPECT_EQ(SRPMath::random(33).size(), 33u);
    // Two honest 16-byte draws are equal with a chance of 1 in 2^128, so a failure here means a
    // generator that repeats itself.
    EXPECT_NE(SRPMath::random(16), SRPMath::random(16));
}

}  // namespace
}  // namespace qm::rfb
