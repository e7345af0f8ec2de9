/*
 * Checks the ledger that mints, redeems, prunes and cancels invites, and the keys derived from an
 * invite's secret. Minting hands out the secret and keeps its SHA-256 digest in the record;
 * redeeming compares against that digest and, on success, takes the record away. Dates are passed
 * in, so expiry is tested at the exact moment. Digests and derived keys are compared with what
 * openssl and a Python program compute, so a mistake shared by the code and its own helpers would
 * still show.
 */
#include "kit/pairing/invite_ledger.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "constants/pairing_labels.h"
#include "kit/coding/base64.h"
#include "kit/mesh/peer_key.h"
#include "kit/pairing/enrollment_identity.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/pairing/pairing_fixtures.h"

namespace qm::pairing {
namespace {

using namespace qm::pairing::testing;
using channel::AccessDuration;
using Kind = InviteLedger::Redemption::Kind;

const coding::Date t0{800000000};

coding::Date at(double seconds) { return coding::Date{t0.secondsSinceReference + seconds}; }

wire::DevicePermissions full() { return {true, true, true, false, false, true, true}; }

InviteLedger::Minted mintIn(InviteLedger& ledger, std::string origin, double lifetime = 300,
                            InviteLedger::MintOptions options = {}) {
    return ledger.mint(t0, lifetime, std::move(origin), options);
}

TEST(InviteLedger, MintClampsLifetimesAndKeepsFiveOpen) {
    InviteLedger ledger;
    // Lifetimes are held between 60 and 300 seconds: 10 becomes 60, 1000 becomes 300, and 123.5
    // passes unchanged.
    for (auto [lifetime, kept] : {std::pair{10.0, 60.0}, {1000.0, 300.0}, {300.0, 300.0}, {60.0, 60.0}, {123.5, 123.5}}) {
        const auto minted = mintIn(ledger, "command line", lifetime);
        EXPECT_EQ(minted.record.expires, at(kept)) << lifetime;
        EXPECT_EQ(minted.record.createdAt, t0);
    }
    ledger.records.clear();
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(mintIn(ledger, "command line").record.id);
    ASSERT_EQ(ledger.records.size(), 5u);
    // New records go to the back and the oldest leaves from the front, so the sixth mint pushes
    // out ids[0].
    EXPECT_EQ(ledger.records.front().id, ids[1]);
    EXPECT_EQ(ledger.records.back().id, ids[5]);

    // A window invite replaces any earlier one from either window; other origins stay.
    const auto setup = mintIn(ledger, "setup");
    const auto menu = mintIn(ledger, "menu");
    std::size_t windowRecords = 0;
    for (const auto& r : ledger.records) windowRecords += r.origin == "menu" || r.origin == "setup";
    EXPECT_EQ(windowRecords, 1u);
    EXPECT_EQ(ledger.records.back().id, menu.record.id);
    // The setup invite pushed out ids[1] to keep five, and the menu invite took the setup invite's
    // place. Four command-line records and one window record remain; a plain sixth entry would
    // have cost another command-line record.
    EXPECT_EQ(ledger.records.size(), 5u);
    (void)setup;
}

TEST(InviteLedger, MintedRecordFields) {
    InviteLedger ledger;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto minted = mintIn(ledger, "command line");
        EXPECT_TRUE(InviteLedger::isValidID(minted.record.id)) << minted.record.id;
        EXPECT_EQ(minted.secret.size(), 32u);
        // The set outlives the ledger's limit of five, so all 20 ids are compared, not just those
        // still stored.
        seen.insert(minted.record.id);
    }
    EXPECT_EQ(seen.size(), 20u);

    struct Case {
        const char* what;
        InviteLedger::MintOptions options;
        bool own;
    };
    wire::DevicePermissions noFiles = full();
    noFiles.setFiles(false);
    wire::DevicePermissions withConsole = full();
    withConsole.setConsole(true);
    // The own-device mark is kept when access does not end and any permissions given do not fall
    // short: taking files away loses the mark, adding the console does not. Where it is lost, it
    // is left absent, not stored as false.
    const Case cases[] = {
        {"own device, no duration", {.ownDevice = true}, true},
        {"own device for a day", {.accessDuration = AccessDuration::day, .ownDevice = true}, false},
        {"own device forever", {.accessDuration = AccessDuration::never, .ownDevice = true}, true},
        {"own device without files", {.permissions = noFiles, .ownDevice = true}, false},
        {"own device with full access", {.permissions = withConsole, .ownDevice = true}, true},
        {"not own", {.permissions = full()}, false},
    };
    for (const auto& c : cases) {
        const auto minted = mintIn(ledger, "command line", 300, c.options);
        EXPECT_EQ(minted.record.ownDevice, c.own ? std::optional<bool>(true) : std::nullopt) << c.what;
    }
    const auto bare = mintIn(ledger, "command line", 300, {.canInvite = true});
    // canInvite by itself is dropped; it is kept below, where a reach, a relay and the private
    // network are asked for as well.
    EXPECT_FALSE(bare.record.canInvite);
    EXPECT_FALSE(bare.record.includePrivateNetwork);
    EXPECT_FALSE(bare.record.supportsRelay);
    const auto reaching = mintIn(ledger, "command line", 300,
                                 {.includePrivateNetwork = true, .supportsRelay = true, .reach = channel::InviteReach::all(), .canInvite = true});
    EXPECT_EQ(reaching.record.canInvite, true);
    EXPECT_EQ(reaching.record.includePrivateNetwork, true);
    EXPECT_EQ(reaching.record.supportsRelay, true);
    EXPECT_FALSE(reaching.record.supportsKnock);

    // The digest an outside tool computes of the secret.
    TempFolder folder;
    // The secret is written as raw bytes, so the digest covers the same 32 bytes the ledger
    // hashed; base64 ends its output with a line break, hence the added one below.
    const auto file = folder.write("secret", textOf(reaching.secret));
    const auto digest = qm::test::shell("openssl dgst -sha256 -binary '" + file.string() + "' | base64");
    ASSERT_EQ(digest.exit_status, 0) << digest.output;
    EXPECT_EQ(digest.output, coding::base64Encode(reaching.record.secretHash) + "\n");
}

TEST(InviteLedger, RedeemOutcomes) {
    InviteLedger ledger;
    const auto a = mintIn(ledger, "command line", 300);
    const auto b = mintIn(ledger, "command line", 100);
    Bytes wrong = a.secret;
    // The last byte differs by one bit, so a comparison that stopped early would accept it.
    wrong[31] ^= 1;

    EXPECT_EQ(ledger.redeem("fedcba9876543210", a.secret, t0).kind, Kind::unknown);
    // A wrong secret leaves the record, and the right one still works afterwards.
    EXPECT_EQ(ledger.redeem(a.record.id, wrong, at(1)).kind, Kind::wrongSecret);
    EXPECT_EQ(ledger.redeem(a.record.id, Bytes(31, 0), at(1)).kind, Kind::wrongSecret);
    EXPECT_EQ(ledger.records.size(), 2u);
    const auto accepted = ledger.redeem(a.record.id, a.secret, at(2));
    EXPECT_EQ(accepted, (InviteLedger::Redemption{Kind::accepted, a.record}));
    // Accepting removed the record, so a second use of the right secret finds nothing; recognising
    // a retry is left to the receipts that HostPairingState keeps beside the ledger.
    EXPECT_EQ(ledger.redeem(a.record.id, a.secret, at(3)).kind, Kind::unknown);

    // At exactly its expiry a record is expired everywhere, and redeeming removes it.
    EXPECT_EQ(ledger.outstanding(at(99.999)).size(), 1u);
    EXPECT_TRUE(ledger.outstanding(at(100)).empty());
    EXPECT_EQ(ledger.redeem(b.record.id, b.secret, at(100)).kind, Kind::expired);
    EXPECT_TRUE(ledger.records.empty());

    const auto c = mintIn(ledger, "command line", 60);
    const auto d = mintIn(ledger, "command line", 120);
    // Pruning at 60 takes c, whose expiry is exactly 60, and leaves d at 120.
    ledger.prune(at(60));
    ASSERT_EQ(ledger.records.size(), 1u);
    EXPECT_EQ(ledger.records[0].id, d.record.id);
    const auto before = ledger;
    ledger.cancel(c.record.id);
    EXPECT_EQ(ledger, before);
    ledger.cancel(d.record.id);
    EXPECT_TRUE(ledger.records.empty());

    // A digest that agrees with the stored one in all but its last byte is still wrong.
    const auto e = mintIn(ledger, "command line");
    for (std::size_t differing : {0u, 16u, 31u}) {
        InviteLedger::Record& stored = ledger.records.back();
        const auto real = crypto::sha256(e.secret);
        // The digest is restored on each pass before a single bit is flipped, so just one byte
        // differs every time. The record is still there to edit because a wrong secret does not
        // remove it.
        stored.secretHash.assign(real.begin(), real.end());
        stored.secretHash[differing] ^= 0x80;
        EXPECT_EQ(ledger.redeem(e.record.id, e.secret, t0).kind, Kind::wrongSecret) << differing;
    }
}

TEST(InviteLedger, JSONRoundTripsWithAbsentFields) {
    InviteLedger ledger;
    mintIn(ledger, "command line");
    mintIn(ledger, "menu", 300,
           {.includePrivateNetwork = true, .supportsKnock = true, .permissions = full(),
            .accessDuration = AccessDuration::week, .reach = channel::InviteReach::only({Bytes(32, 3)}), .canInvite = true});
    ledger.records[0].ownDevice = false;  // read back from a document, false is kept as false
    const auto json = coding::encode(ledger);
    ASSERT_TRUE(json);
    const auto back = coding::decode<InviteLedger>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ledger);
    const std::string text = textOf(*json);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // An id alone is not a record, and the records member itself is required even when the ledger
    // is empty.
    EXPECT_FALSE(coding::decode<InviteLedger>(bytesOf(R"({"records":[{"id":"0123456789abcdef"}]})")));
    EXPECT_FALSE(coding::decode<InviteLedger>(bytesOf("{}")));
}

// The enrollment identity and its network key, as an independent implementation computes them:
// HKDF-SHA256 of the secret, the Ed25519 public key of that seed, then u = (1 + y) / (1 - y) mod p.
constexpr std::string_view enrollmentChecker = R"(
import sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
label = bytes.fromhex(sys.argv[1])
p = 2**255 - 19
for secret_hex in sys.argv[2:]:
    seed = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=label).derive(bytes.fromhex(secret_hex))
    public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    y = int.from_bytes(public, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow((1 - y) % p, p - 2, p) % p
    print(public.hex(), u.to_bytes(32, "little").hex())
)";

// The program gets the label and then the secrets in hex and prints one line per secret, in order,
// which the loop below reads back in step. It clears the top bit of the public key before the
// conversion, because that bit is the sign of x and not part of y.
TEST(EnrollmentIdentity, MatchesAnIndependentDerivationAndConversion) {
    if (const auto missing = pythonCryptographyMissing(); !missing.empty()) GTEST_SKIP() << missing;
    InviteLedger ledger;
    std::vector<InviteLedger::Minted> minted;
    std::vector<std::string> args{hexOf(constants::pairing_label_bytes(constants::invite_enrollment_label))};
    for (int i = 0; i < 4; ++i) {
        minted.push_back(mintIn(ledger, "command line"));
        args.push_back(hexOf(minted.back().secret));
    }
    TempFolder folder;
    const std::string output = runPython(folder, enrollmentChecker, args);
    std::istringstream lines(output);
    for (const auto& m : minted) {
        std::string publicHex, networkHex;
        lines >> publicHex >> networkHex;
        const auto identity = enrollmentIdentity(m.secret);
        ASSERT_TRUE(identity);
        EXPECT_EQ(hexOf(identity->publicKey()), publicHex);
        EXPECT_EQ(identity->name(), "Enrollment");
        EXPECT_FALSE(identity->invitePairing || identity->healthProbe || identity->desktopSession);
        ASSERT_TRUE(m.record.enrollmentKey);
        // The record holds the converted network key, not the signing key, and minting has already
        // filled it in.
        EXPECT_EQ(hexOf(*m.record.enrollmentKey), networkHex);
    }
    // The same secret gives the same identity each time, so two holders of it can derive the
    // identity separately.
    EXPECT_EQ(enrollmentIdentity(minted[0].secret)->publicKey(), enrollmentIdentity(minted[0].secret)->publicKey());
    EXPECT_NE(enrollmentIdentity(minted[0].secret)->publicKey(), enrollmentIdentity(minted[1].secret)->publicKey());
}

TEST(PeerKey, AgreesWithLibsodiumAndRefusesNonKeys) {
    for (int i = 0; i < 1000; ++i) {
        crypto::Key32 seed{};
        crypto::random_bytes(seed);
        const auto identity = crypto::ed25519_public(seed);
        const auto expected = crypto::ed25519_public_to_x25519(identity);
        ASSERT_TRUE(expected);
        EXPECT_EQ(mesh::SessionNodeKeys::peerKey(identity), expected);
    }
    const auto good = crypto::ed25519_public(crypto::Key32{9});
    // One byte short and one byte long: the key must be exactly 32 bytes, and a longer input is
    // not cut down.
    Bytes shorter(good.begin(), good.end() - 1), longer(good.begin(), good.end());
    longer.push_back(0);
    EXPECT_FALSE(mesh::SessionNodeKeys::peerKey(shorter));
    EXPECT_FALSE(mesh::SessionNodeKeys::peerKey(longer));
    // y = 2 is not on the curve; the identity point (y = 1) has small order.
    Bytes notOnCurve(32, 0), identityPoint(32, 0);
    // Encodings are little-endian, so the first byte alone sets y to 2 or 1.
    notOnCurve[0] = 2;
    identityPoint[0] = 1;
    EXPECT_FALSE(mesh::SessionNodeKeys::peerKey(notOnCurve));
    EXPECT_FALSE(mesh::SessionNodeKeys::peerKey(identityPoint));
}

}  // namespace
}  // namespace qm::pairing
