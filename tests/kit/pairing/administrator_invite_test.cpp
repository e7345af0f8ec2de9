/*
 * Tests an invite that an administrator signs and a host checks before letting it into its own
 * ledger. make() turns a record, a host key and a deadline into a signed payload; verified() gives
 * back the claim or nothing. registerAdministratorInvite() builds on that check, remembers the
 * deadline under the invite's id to stop replays, and adds the record, after which redeem() treats
 * it like a local invite. Times are offsets from the fixed t0, and keys come from fixed seeds, so
 * each run sees the same keys.
 */
#include "kit/pairing/administrator_invite.h"

#include <gtest/gtest.h>

#include <functional>

#include "constants/pairing_labels.h"
#include "kit/coding/base64.h"
#include "kit/pairing/host_pairing_state.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/pairing/pairing_fixtures.h"

namespace qm::pairing {
namespace administrator_invite_test {

using namespace qm::pairing::testing;
using Claim = AdministratorInvite::Claim;

const coding::Date t0{800000000};
coding::Date at(double seconds) { return coding::Date{t0.secondsSinceReference + seconds}; }

// Different numbers give different key pairs. The tests use 1 for the administrator, 2 for the
// host, 3 for another host and 4 for another administrator.
crypto::SecretKey32 seedOf(std::uint8_t n) {
    crypto::SecretKey32 seed;
    seed.bytes()[0] = n;
    seed.bytes()[31] = 0xA5;
    return seed;
}

Bytes publicOf(const crypto::SecretKey32& seed) {
    const auto key = crypto::ed25519_public(seed.bytes());
    return Bytes(key.begin(), key.end());
}

const crypto::SecretKey32& adminSeed() {
    // Built on the first call, so adminKey() can use it whatever the order in which globals are
    // set up. The reference stays valid for the rest of the run.
    static const auto seed = seedOf(1);
    return seed;
}
const Bytes& adminKey() {
    static const Bytes key = publicOf(adminSeed());
    return key;
}
const Bytes& hostKey() {
    static const Bytes key = publicOf(seedOf(2));
    return key;
}

// A record the administrator may send: made now, open for five minutes, asking for nothing.
InviteLedger::Record plainRecord(std::string id = "0123456789abcdef") {
    InviteLedger::Record record;
    // This record passes as it stands: an id of 16 lower-case hex digits, a hash of 32 bytes, a
    // lifetime of 300 seconds, which is the longest taken, and the origin "command line". Changing
    // one of them too far is enough for a refusal.
    record.id = std::move(id);
    record.secretHash = Bytes(32, 0x11);
    record.createdAt = t0;
    record.expires = at(300);
    record.origin = "command line";
    return record;
}

// Signs raw payload bytes under the invite's context, so a test can shape the payload freely.
AdministratorInvite signRaw(const Bytes& payload, const crypto::SecretKey32& seed = adminSeed()) {
    Bytes message(constants::pairing_label_bytes(constants::administrator_invite_context).begin(),
                  constants::pairing_label_bytes(constants::administrator_invite_context).end());
    // The context comes before the payload, and the checking side has to join them in the same
    // order or the signature fails.
    message.insert(message.end(), payload.begin(), payload.end());
    const auto sig = crypto::ed25519_sign(seed.bytes(), message);
    return {payload, Bytes(sig.begin(), sig.end())};
}

// One way of making and checking an invite; each case changes one thing from the plain one.
struct Case {
    const char* name;
    // Runs on a fresh plain record before signing, so a case lists just what it changes.
    std::function<void(InviteLedger::Record&)> record = [](InviteLedger::Record&) {};
    double deadline = 60;
    // Refusal is the default, so a new case counts as refused until it says otherwise.
    bool accepted = false;
    // madeFor is written into the signed claim, while checkedBy is the key the verifying host
    // gives as its own. Setting them apart shows that an invite for one host is no use to another.
    Bytes madeFor = hostKey();
    Bytes checkedBy = hostKey();
    // This is the key the signature is checked against. Signing is done with adminSeed() in each
    // case.
    Bytes administrator = adminKey();
};

TEST(AdministratorInvite, VerifiesOnlyAPlainCurrentInviteForThisHost) {
    Bytes offCurve(32, 0);
    offCurve[0] = 1;  // the identity point: not a key anyone may sign with
    // The same 31 bytes are used for making and checking, so the two keys are equal and it takes
    // the length check to refuse them.
    const Bytes shortHost(hostKey().begin(), hostKey().end() - 1);
    // A case meant to hit one limit keeps clear of the others. "made 31 s ahead" moves the expiry
    // to 331, so the lifetime is still 300 and the creation date alone is wrong; "made 121 s ago"
    // does the same with 179. The pairs on either side of a limit fix it: a deadline later than
    // now and at most 120 seconds ahead, a creation date from 120 seconds ago to 30 ahead, and a
    // lifetime from 60 to 300 seconds.
    const Case cases[] = {
        {.name = "plain", .accepted = true},
        {.name = "made for another host", .madeFor = publicOf(seedOf(3)), .checkedBy = hostKey()},
        {.name = "checked by another host", .checkedBy = publicOf(seedOf(3))},
        {.name = "another administrator", .administrator = publicOf(seedOf(4))},
        {.name = "administrator key not a point", .administrator = offCurve},
        {.name = "administrator key too short", .administrator = Bytes(adminKey().begin(), adminKey().end() - 1)},
        {.name = "host key of 31 bytes on both sides", .madeFor = shortHost, .checkedBy = shortHost},
        {.name = "deadline now", .deadline = 0},
        {.name = "deadline passed", .deadline = -1},
        {.name = "deadline at the longest", .deadline = 120, .accepted = true},
        {.name = "deadline too far", .deadline = 120.5},
        {.name = "made 31 s ahead", .record = [](auto& r) { r.createdAt = at(31), r.expires = at(331); }},
        {.name = "made 30 s ahead", .record = [](auto& r) { r.createdAt = at(30), r.expires = at(330); }, .accepted = true},
        {.name = "made 120 s ago", .record = [](auto& r) { r.createdAt = at(-120), r.expires = at(180); }, .accepted = true},
        {.name = "made 121 s ago", .record = [](auto& r) { r.createdAt = at(-121), r.expires = at(179); }},
        {.name = "expired", .record = [](auto& r) { r.createdAt = at(-100), r.expires = t0; }},
        {.name = "lifetime 59 s", .record = [](auto& r) { r.expires = at(59); }},
        {.name = "lifetime 60 s", .record = [](auto& r) { r.expires = at(60); }, .accepted = true},
        {.name = "lifetime 301 s", .record = [](auto& r) { r.expires = at(301); }},
        {.name = "origin menu", .record = [](auto& r) { r.origin = "menu"; }},
        {.name = "permissions", .record = [](auto& r) { r.permissions = wire::DevicePermissions{}; }},
        {.name = "access duration", .record = [](auto& r) { r.accessDuration = channel::AccessDuration::never; }},
        {.name = "own device", .record = [](auto& r) { r.ownDevice = true; }},
        {.name = "own device false", .record = [](auto& r) { r.ownDevice = false; }, .accepted = true},
        {.name = "private network", .record = [](auto& r) { r.includePrivateNetwork = true; }},
        {.name = "private network false", .record = [](auto& r) { r.includePrivateNetwork = false; }, .accepted = true},
        {.name = "enrollment key 32 bytes", .record = [](auto& r) { r.enrollmentKey = Bytes(32, 3); }, .accepted = true},
        {.name = "enrollment key 31 bytes", .record = [](auto& r) { r.enrollmentKey = Bytes(31, 3); }},
        {.name = "id upper case", .record = [](auto& r) { r.id = "0123456789ABCDEF"; }},
        {.name = "id 15 characters", .record = [](auto& r) { r.id = "0123456789abcde"; }},
        {.name = "secret hash 31 bytes", .record = [](auto& r) { r.secretHash = Bytes(31, 0x11); }},
        {.name = "other options travel unexamined",
         .record = [](auto& r) { r.supportsRelay = true, r.supportsKnock = true, r.canInvite = true;
                                 r.reach = channel::InviteReach::only({Bytes(32, 9)}); },
         .accepted = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InviteLedger::Record record = plainRecord();
        c.record(record);
        const auto invite = AdministratorInvite::make(record, c.madeFor, at(c.deadline), adminSeed());
        // make() signs bad records as well and doesn't judge them. The refusals in this table
        // therefore come from verified().
        ASSERT_TRUE(invite);
        const auto claim = invite->verified(c.administrator, c.checkedBy, t0);
        EXPECT_EQ(claim.has_value(), c.accepted);
        if (claim) {
            // The claim has to return the record whole, including options that the check doesn't
            // look at.
            EXPECT_EQ(*claim, (Claim{c.madeFor, record, at(c.deadline)}));
        }
    }
}

TEST(AdministratorInvite, RefusesAlteredBytes) {
    const auto invite = *AdministratorInvite::make(plainRecord(), hostKey(), at(60), adminSeed());
    // The untouched invite has to pass first, otherwise the refusals below would prove nothing
    // about the changes.
    ASSERT_TRUE(invite.verified(adminKey(), hostKey(), t0));

    // Within this loop "at" is a byte position and hides the helper of the same name. First,
    // middle and last byte are tried, since the signature covers the whole payload.
    for (std::size_t at : {std::size_t{0}, invite.payload.size() / 2, invite.payload.size() - 1}) {
        auto tampered = invite;
        tampered.payload[at] ^= 0x01;
        EXPECT_FALSE(tampered.verified(adminKey(), hostKey(), t0)) << at;
    }
    auto flipped = invite;
    flipped.signature[10] ^= 0x80;
    EXPECT_FALSE(flipped.verified(adminKey(), hostKey(), t0));
    // An Ed25519 signature is 64 bytes. Growing it to 65 leaves the valid 64 in front, so the
    // length itself has to be checked.
    for (std::size_t size : {63u, 65u, 0u}) {
        auto resized = invite;
        resized.signature.resize(size);
        EXPECT_FALSE(resized.verified(adminKey(), hostKey(), t0)) << size;
    }
    // Signed without the context, the same claim is not this invite.
    const auto sig = crypto::ed25519_sign(adminSeed().bytes(), invite.payload);
    EXPECT_FALSE((AdministratorInvite{invite.payload, Bytes(sig.begin(), sig.end())}.verified(adminKey(), hostKey(), t0)));
    // Signed properly, a payload that is not a claim is refused without error.
    EXPECT_FALSE(signRaw(bytesOf(R"({"hostKey":"AA==","deadline":1})")).verified(adminKey(), hostKey(), t0));
    EXPECT_FALSE(signRaw(bytesOf("not json")).verified(adminKey(), hostKey(), t0));
}

TEST(AdministratorInvite, PayloadLimitIsInclusive) {
    const Bytes json = AdministratorInvite::make(plainRecord(), hostKey(), at(60), adminSeed())->payload;
    ASSERT_LT(json.size(), 2048u);
    for (std::size_t size : {2048u, 2049u}) {
        Bytes padded = json;
        // The spaces keep the JSON valid and its meaning the same, and signRaw() signs the longer
        // bytes anew. Size is then the one difference between the two rounds: 2048 passes and 2049
        // doesn't.
        padded.insert(padded.end() - 1, size - json.size(), ' ');  // spaces before the closing brace
        EXPECT_EQ(signRaw(padded).verified(adminKey(), hostKey(), t0).has_value(), size == 2048) << size;
    }
}

TEST(AdministratorInvite, JSONForms) {
    // The half second shows that a deadline keeps its fraction; it appears below as 800000060.5.
    const auto invite = *AdministratorInvite::make(plainRecord(), hostKey(), at(60.5), adminSeed());
    const std::string text = textOf(*coding::encode(invite));
    // The expected text is put together by hand, which fixes the member names, their order and the
    // lack of spaces.
    EXPECT_EQ(text, R"({"payload":")" + coding::base64Encode(invite.payload) + R"(","signature":")" +
                        coding::base64Encode(invite.signature) + R"("})");
    EXPECT_EQ(*coding::decode<AdministratorInvite>(bytesOf(text)), invite);
    // Both members are required, so an invite with just one of them doesn't decode.
    EXPECT_FALSE(coding::decode<AdministratorInvite>(bytesOf(R"({"payload":"e30="})")));
    EXPECT_FALSE(coding::decode<AdministratorInvite>(bytesOf(R"({"signature":"e30="})")));

    const std::string claim = textOf(invite.payload);
    EXPECT_NE(claim.find(R"("hostKey":")" + coding::base64Encode(hostKey()) + "\""), std::string::npos) << claim;
    EXPECT_NE(claim.find(R"("deadline":800000060.5)"), std::string::npos) << claim;
    EXPECT_NE(claim.find(R"("id":"0123456789abcdef")"), std::string::npos) << claim;

    // The claim is read by member name, whatever the order and spacing it was signed with.
    const std::string reordered = R"({ "deadline" : 800000060, "record" : )" + textOf(*coding::encode(plainRecord())) +
                                  R"(, "hostKey" : ")" + coding::base64Encode(hostKey()) + "\" }";
    // The signature is checked over the bytes as received. If the claim were encoded again before
    // the check, this order and spacing would be lost and the signature would fail.
    const auto claimOf = signRaw(bytesOf(reordered)).verified(adminKey(), hostKey(), t0);
    ASSERT_TRUE(claimOf);
    EXPECT_EQ(claimOf->deadline, at(60));
    EXPECT_EQ(claimOf->record, plainRecord());
}

// Checks an invite with a separate Ed25519 implementation, so that a mistake shared by our own
// signing and checking would show. The arguments are the file, then administrator key, host key
// and context in hex. It prints the verdict, and on a second line whether the host matches, the
// deadline and the id. That line is printed even if the signature is bad.
constexpr std::string_view signatureChecker = R"(
import sys, json, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
admin, host, context = (bytes.fromhex(x) for x in sys.argv[2:5])
invite = json.load(open(sys.argv[1]))
payload = base64.b64decode(invite["payload"], validate=True)
signature = base64.b64decode(invite["signature"], validate=True)
try:
    Ed25519PublicKey.from_public_bytes(admin).verify(signature, context + payload)
    print("ok")
except Exception:
    print("bad")
claim = json.loads(payload)
print(base64.b64decode(claim["hostKey"]) == host, float(claim["deadline"]), claim["record"]["id"])
)";

TEST(AdministratorInvite, SignatureVerifiedIndependently) {
    // Without Python and its cryptography package the test is skipped with the reason, not failed.
    if (const auto missing = pythonCryptographyMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const auto invite = *AdministratorInvite::make(plainRecord(), hostKey(), at(60), adminSeed());
    TempFolder folder;
    const auto file = folder.write("invite.json", textOf(*coding::encode(invite)));
    const std::string context = hexOf(constants::pairing_label_bytes(constants::administrator_invite_context));
    // The script turns the deadline into a float, so it prints 800000060.0 whether or not the JSON
    // spells out a fraction.
    EXPECT_EQ(runPython(folder, signatureChecker, {file.string(), hexOf(adminKey()), hexOf(hostKey()), context}),
              "ok\nTrue 800000060.0 0123456789abcdef");
    // Under another administrator's key the same bytes don't verify there either.
    EXPECT_EQ(runPython(folder, signatureChecker, {file.string(), hexOf(publicOf(seedOf(4))), hexOf(hostKey()), context}),
              "bad\nTrue 800000060.0 0123456789abcdef");
}

// ---- Registration on the target host ----

struct Registration : ::testing::Test {
    // This is the target host's side, which holds the public key of its administrator and gets
    // invites by registration.
    HostPairingState state;
    InviteLedger adminLedger;  // where the administrator mints

    // The framework builds a new fixture for each test, so each starts with an administrator set
    // and nothing registered.
    Registration() { state.administrator = adminKey(); }

    // The deadline counts from t0, not from the moment of registration, and the invite is made for
    // hostKey(). Tests for another host change the key passed to the registration instead.
    AdministratorInvite inviteFor(const InviteLedger::Record& record, double deadline = 60) {
        return *AdministratorInvite::make(record, hostKey(), at(deadline), adminSeed());
    }
};

TEST_F(Registration, RegisteredInviteIsRedeemedLikeAnyOther) {
    // Minting gives a record and a secret. The signed invite is built from the record alone, and
    // the secret comes up again when the phone redeems.
    const InviteLedger::Minted minted = adminLedger.mint(t0, 300, "command line", {});
    ASSERT_TRUE(state.registerAdministratorInvite(inviteFor(minted.record), hostKey(), at(5)));
    EXPECT_EQ(state.invites.records, std::vector{minted.record});
    EXPECT_EQ(state.requestDeadlines, (std::map<std::string, coding::Date>{{minted.record.id, at(60)}}));
    // The remembered deadline at 60 comes before the invite's own expiry at 300, so it is the next
    // moment at which something runs out.
    EXPECT_EQ(state.nextExpiry(), at(60));

    const channel::TrustedPeer phone(Bytes(32, 8), "Phone", at(10));
    EXPECT_EQ(state.redeem(minted.record.id, minted.secret, phone, at(10)), HostPairingState::Admission::newPeer);
    EXPECT_TRUE(state.wasRedeemed(minted.record.id));
    // The size has to be right before the first element is read. Permissions and access expiry are
    // unset because the record asked for neither.
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_FALSE(state.peers[0].permissions);
    EXPECT_FALSE(state.peers[0].accessExpires);
}

TEST_F(Registration, RefusalsChangeNothing) {
    const auto record = plainRecord();
    struct Refusal {
        const char* name;
        std::function<void(HostPairingState&)> prepare;
        AdministratorInvite invite;
        Bytes host;
    };
    // The first two entries change the host's state, the third the key it is checked with, and the
    // rest the invite. A deadline of 121 is one second past the longest taken.
    const Refusal refusals[] = {
        {"no administrator", [](auto& s) { s.administrator.reset(); }, inviteFor(record), hostKey()},
        {"another administrator", [](auto& s) { s.administrator = publicOf(seedOf(4)); }, inviteFor(record), hostKey()},
        {"another host", [](auto&) {}, inviteFor(record), publicOf(seedOf(3))},
        {"expired deadline", [](auto&) {}, inviteFor(record, 0), hostKey()},
        {"deadline too far", [](auto&) {}, inviteFor(record, 121), hostKey()},
        {"tampered", [](auto&) {}, [&] { auto i = inviteFor(record); i.payload[5] ^= 1; return i; }(), hostKey()},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Each case works on its own copy, so changes made by prepare don't reach the next one.
        HostPairingState s = state;
        s.requestDeadlines["ffffffffffffffff"] = at(-1);  // passed, but only a registration prunes it
        r.prepare(s);
        // Taken after prepare, so the comparison sees only what the registration did. Comparing
        // the whole state also catches a deadline pruned or remembered on the way to a refusal.
        const HostPairingState before = s;
        EXPECT_FALSE(s.registerAdministratorInvite(r.invite, r.host, t0));
        EXPECT_EQ(s, before);
    }
}

TEST_F(Registration, ReplaysAreRefusedWhileTheDeadlineStands) {
    const auto invite = inviteFor(plainRecord(), 60);
    ASSERT_TRUE(state.registerAdministratorInvite(invite, hostKey(), t0));
    const HostPairingState registered = state;
    // At 30 the claim would still verify, with its deadline at 60 and its creation 30 seconds
    // back. The remembered id is what refuses it.
    EXPECT_FALSE(state.registerAdministratorInvite(invite, hostKey(), at(30)));
    EXPECT_EQ(state, registered);
    // Another claim for the same invite id, with a fresh deadline, is a replay as well.
    EXPECT_FALSE(state.registerAdministratorInvite(inviteFor(plainRecord(), 100), hostKey(), at(30)));
    // The second claim, with its deadline at 100, would pass the check as well, so this shows that
    // replays are matched by invite id and not by payload or signature.
    EXPECT_EQ(state.invites.records.size(), 1u);
    // Once the deadline has passed the claim no longer verifies.
    EXPECT_FALSE(state.registerAdministratorInvite(invite, hostKey(), at(60)));
}

TEST_F(Registration, PrunesDeadlinesAndLedgerBeforeInserting) {
    // An entry whose deadline is exactly now goes, and one a second ahead stays. That fits the
    // check, which refuses a claim at its deadline: an id is forgotten no sooner than its claim
    // stops verifying. Moving one of the two limits alone could open a gap for replays.
    state.requestDeadlines = {{"aaaaaaaaaaaaaaaa", at(-1)}, {"bbbbbbbbbbbbbbbb", at(0)}, {"cccccccccccccccc", at(1)}};
    // Minted from 10 to 7 seconds before t0 for 300 seconds each, so the four are still open at
    // t0.
    for (int i = 0; i < 4; ++i) state.invites.mint(at(-10 + i), 300, "command line", {});
    InviteLedger::Record old = plainRecord("dddddddddddddddd");
    old.createdAt = at(-400), old.expires = at(-100);  // expired: pruned before the insert
    // Put at the front, where the oldest record is expected.
    state.invites.records.insert(state.invites.records.begin(), old);

    const auto record = plainRecord();
    ASSERT_TRUE(state.registerAdministratorInvite(inviteFor(record), hostKey(), t0));
    EXPECT_EQ(state.requestDeadlines,
              (std::map<std::string, coding::Date>{{"cccccccccccccccc", at(1)}, {record.id, at(60)}}));
    // Four open invites and the new one make five; the expired record no longer counts.
    ASSERT_EQ(state.invites.records.size(), 5u);
    EXPECT_EQ(state.invites.records.back(), record);
    EXPECT_EQ(std::count(state.invites.records.begin(), state.invites.records.end(), old), 0);

    // A sixth open invite pushes out the oldest.
    const auto first = state.invites.records.front();
    ASSERT_TRUE(state.registerAdministratorInvite(inviteFor(plainRecord("0000000000000001")), hostKey(), t0));
    // Five is the most the ledger keeps. The new invite is taken and an old one gives way, instead
    // of the registration being refused.
    EXPECT_EQ(state.invites.records.size(), 5u);
    EXPECT_EQ(std::count(state.invites.records.begin(), state.invites.records.end(), first), 0);
}

}  // namespace administrator_invite_test
}  // namespace qm::pairing
