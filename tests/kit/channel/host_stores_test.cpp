/*
 * Checks the JSON forms of peers, invite reach and access durations, then drives the invite, login
 * and password stores against an in-memory secret store. The fixture keeps a handle on the secret
 * store it passes to the object under test, so a test can read the raw item, plant a damaged one
 * or make writes fail. Items are keyed by service name plus the Mac's UUID text, and both sides
 * must build the same key. Some checks compare whole JSON strings, so a renamed field or changed
 * key order fails them.
 */
#include "kit/channel/credential_store.h"
#include "kit/pairing/invite_key_store.h"
#include "kit/channel/trusted_peer.h"
#include "platform/secret_store/memory_secret_store.h"

#include <gtest/gtest.h>

namespace qm::channel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
Expected<T, coding::CodingError> decodeText(std::string_view json) {
    return coding::decode<T>(text(json));
}

TEST(TrustedPeer, JsonFormAndIdentity) {
    const Bytes key(32, 7);
    TrustedPeer peer(key, "Anna's phone", coding::Date{1000});
    // Keys come out in alphabetical order, the date as a plain number with a decimal, and the 32
    // key bytes as base64.
    EXPECT_EQ(str(*coding::encode(peer)), R"({"name":"Anna's phone","pairedAt":1000.0,"publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="})");

    // The largest unsigned 32-bit value must survive the round trip; one more, 4294967296, is
    // rejected below.
    peer.removalsSeen = 4294967295u;
    peer.reach = InviteReach::only({Bytes{1, 2}});
    peer.permissions = wire::DevicePermissions::networkOnly();
    auto back = coding::decode<TrustedPeer>(*coding::encode(peer));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, peer);

    // Identity ignores the name while equality includes it, so a renamed peer keeps its id but
    // compares unequal.
    TrustedPeer renamed = peer;
    renamed.name = "Other name";
    EXPECT_EQ(renamed.id(), peer.id());
    EXPECT_FALSE(renamed == peer);

    // Holds the required fields without braces, so each case can append its own; "AQID" is bytes
    // 1, 2, 3. A null optional reads as absent and an unknown key is ignored.
    const std::string base = R"("publicKey":"AQID","name":"x","pairedAt":5)";
    auto withNull = decodeText<TrustedPeer>("{" + base + R"(,"ownDevice":null,"extra":1})");
    ASSERT_TRUE(withNull);
    EXPECT_FALSE(withNull->ownDevice);
    EXPECT_FALSE(decodeText<TrustedPeer>(R"({"publicKey":"AQID","name":"x"})"));
    EXPECT_FALSE(decodeText<TrustedPeer>("{" + base + R"(,"removalsSeen":4294967296})"));
    EXPECT_FALSE(decodeText<TrustedPeer>("{" + base + R"(,"removalsSeen":-1})"));
    EXPECT_FALSE(decodeText<TrustedPeer>("{" + base + R"(,"canInvite":"yes"})"));
}

TEST(TrustedPeer, InviteReachAndAccessDuration) {
    EXPECT_EQ(*decodeText<InviteReach>(R"({"all":{}})"), InviteReach::all());
    EXPECT_EQ(*decodeText<InviteReach>(R"({"all":{"x":1}})"), InviteReach::all());
    // An empty device list means no device at all and must not collapse into "all".
    auto none = decodeText<InviteReach>(R"({"devices":{"_0":[]}})");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, InviteReach::only({}));
    EXPECT_FALSE(*none == InviteReach::all());
    // Exactly one case key is allowed: none and two both give the same key-count error.
    for (auto bad : {R"({})", R"({"all":{},"devices":{"_0":[]}})"}) {
        auto result = decodeText<InviteReach>(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error().description, coding::invalidKeyCountText);
    }
    EXPECT_EQ(str(*coding::encode(InviteReach::only({Bytes{1}}))), R"({"devices":{"_0":["AQ=="]}})");

    EXPECT_EQ(AccessDurations::fromRawValue(0), AccessDuration::never);
    // Raw values are seconds, and 7200 matches no case: the lookup gives nullopt, while decoding
    // reports corrupted data.
    EXPECT_EQ(AccessDurations::fromRawValue(7200), std::nullopt);
    EXPECT_EQ(*decodeText<AccessDuration>("86400"), AccessDuration::day);
    auto bad = decodeText<AccessDuration>("7200");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, coding::ErrorKind::dataCorrupted);
    // A week is 7 × 86400 = 604800 seconds after the start; "never" has no deadline.
    EXPECT_EQ(AccessDurations::deadline(AccessDuration::week, coding::Date{0})->secondsSinceReference, 604800);
    EXPECT_EQ(AccessDurations::deadline(AccessDuration::never, coding::Date{0}), std::nullopt);
    EXPECT_EQ(AccessDurations::displayText(AccessDuration::day), "24 hours");
}

class StoresTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each starts with an empty store and its
    // own Mac id.
    std::shared_ptr<secret_store::MemorySecretStore> store = std::make_shared<secret_store::MemorySecretStore>();
    coding::Uuid mac = coding::Uuid::random();
};

TEST_F(StoresTest, InviteKeysLiveUntilTheyExpire) {
    InviteKeyStore invites("app.quillmere.invites", store);
    // The four members left as {} do not appear in the stored JSON checked below.
    InviteKeyStore::Pending pending{"0011223344556677", Bytes(32, 9), coding::Date{100}, {}, {}, {}, {}};
    ASSERT_TRUE(invites.save(pending, mac));
    const auto raw = store->read({"app.quillmere.invites", mac.text(), {}});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data.data()), raw.data.size()),
              R"({"expires":100.0,"id":"0011223344556677","secret":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk="})");
    EXPECT_EQ(invites.load(mac, coding::Date{99}), pending);
    // Expiry equal to now is already expired, and reading it removes it.
    EXPECT_EQ(invites.load(mac, coding::Date{100}), std::nullopt);
    EXPECT_EQ(store->itemCount(), 0u);

    // An item that is not JSON reads as nothing and stays.
    const Bytes junk = text("not json");
    store->write({"app.quillmere.invites", mac.text(), {}}, junk);
    EXPECT_EQ(invites.load(mac, coding::Date{0}), std::nullopt);
    EXPECT_EQ(store->itemCount(), 1u);

    // A failed save keeps what was stored.
    store->failWrites(-34);
    auto failed = invites.save(pending, mac);
    ASSERT_FALSE(failed);
    EXPECT_EQ(std::get<KeychainError>(failed.error()).status, -34);
    store->failWrites(0);
    // The 8 junk bytes are still there, so the failed save neither replaced nor removed them.
    EXPECT_EQ(store->read({"app.quillmere.invites", mac.text(), {}}).data.size(), junk.size());
}

TEST_F(StoresTest, SavedMacFromInvite) {
    pairing::PairingInvite invite;
    invite.macKey = Bytes(32, 1);
    // The first address becomes the main one and is not repeated among the remote endpoints. "no
    // colon" has no port and is dropped, and the IPv6 address loses its brackets.
    invite.addresses = {"192.168.1.5:47020", "[fd00::1]:47020", "no colon", "203.0.113.9:5000"};
    auto saved = savedMacFromInvite(invite, mac);
    EXPECT_EQ(saved.id, mac);
    EXPECT_EQ(saved.name, "Computer");
    EXPECT_EQ(saved.address, "192.168.1.5");
    EXPECT_EQ(saved.port, 47020);
    EXPECT_EQ(saved.pendingInviteKey, Bytes(32, 1));
    EXPECT_FALSE(saved.hostPublicKey);
    const std::vector<reach::ReachableEndpoint> expected = {
        {"fd00::1", 47020, reach::ReachableEndpoint::Kind::lan},
        {"203.0.113.9", 5000, reach::ReachableEndpoint::Kind::publicAddress}};
    EXPECT_EQ(saved.remoteEndpoints, expected);

    // Without addresses the main address is empty but the port still falls back to 47020.
    pairing::PairingInvite studio;
    studio.macName = "Studio";
    studio.macKey = Bytes(32, 1);
    auto bare = savedMacFromInvite(studio, mac);
    EXPECT_EQ(bare.name, "Studio");
    EXPECT_EQ(bare.address, "");
    EXPECT_EQ(bare.port, 47020);
    EXPECT_EQ(bare.remoteEndpoints, std::vector<reach::ReachableEndpoint>{});
}

TEST_F(StoresTest, CredentialsRoundTripAndSurviveAFailedSave) {
    CredentialStore credentials("app.quillmere.credentials", store);
    const CredentialStore::Credentials login{"anna", "s3cret"};
    ASSERT_TRUE(credentials.save(login, mac));
    EXPECT_EQ(credentials.load(mac), login);
    const auto raw = store->read({"app.quillmere.credentials", mac.text(), {}});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data.data()), raw.data.size()),
              R"({"password":"s3cret","username":"anna"})");

    store->failWrites(-34);
    EXPECT_FALSE(credentials.save({"anna", "new"}, mac));
    store->failWrites(0);
    // Still "s3cret": the failed save of "new" left the old login whole.
    EXPECT_EQ(credentials.load(mac), login);

    // An undecodable item loads as nothing but is not deleted; only the explicit remove clears it.
    store->write({"app.quillmere.credentials", mac.text(), {}}, text("garbage"));
    EXPECT_EQ(credentials.load(mac), std::nullopt);
    EXPECT_EQ(store->itemCount(), 1u);
    credentials.remove(mac);
    EXPECT_EQ(store->itemCount(), 0u);
}

// Returns a chosen status, 0 meaning presence confirmed, and records how often and with what
// reason it was asked. The reason is copied because a string_view need not outlive the call.
struct ScriptedPresence : PresenceVerifier {
    std::int32_t answer = 0;
    int asked = 0;
    std::string lastReason;
    std::int32_t verify(std::string_view reason) override {
        ++asked;
        lastReason = reason;
        return answer;
    }
};

TEST_F(StoresTest, ProtectedPasswordsNeedPresence) {
    auto presence = std::make_shared<ScriptedPresence>();
    AuthenticatedPasswordStore passwords("app.quillmere.passwords", store, presence);
    // The outer result tells success from refusal, the inner optional tells whether a password
    // exists; here the load succeeds with nothing found.
    EXPECT_EQ(*passwords.load(mac, "Unlock"), std::nullopt);
    EXPECT_EQ(presence->asked, 0);  // nothing stored: no question

    // An empty password is a stored value, distinct from none, and neither saving nor contains()
    // asks for presence.
    ASSERT_TRUE(passwords.save("", mac));
    EXPECT_TRUE(passwords.contains(mac));
    EXPECT_EQ(presence->asked, 0);
    EXPECT_EQ(*passwords.load(mac, "Unlock the Mac"), std::optional<std::string>(""));
    EXPECT_EQ(presence->lastReason, "Unlock the Mac");

    presence->answer = -128;
    auto refused = passwords.load(mac, "Unlock");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, -128);

    // The default verifier on Linux refuses, so the password never comes out unprotected.
    AuthenticatedPasswordStore plain("app.quillmere.passwords", store);
    auto denied = plain.load(mac, "Unlock");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().status, RefusingPresenceVerifier::refusedStatus);

    // The scripted answer is still -128, yet removal goes through.
    passwords.remove(mac);
    EXPECT_FALSE(passwords.contains(mac));
}

TEST_F(StoresTest, LegacyServiceIsClearedUnlessItIsOurOwn) {
    const Bytes secret = text("pw");
    store->write({"old.service", "A", {}}, secret);
    store->write({"old.service", "B", {}}, secret);
    store->write({"app.quillmere.passwords", mac.text(), {}}, secret);
    // The last argument names the legacy service, cleared on construction. Here it equals the
    // current service, so all three items stay; with "old.service" both of its accounts go,
    // leaving 3 - 2 = 1.
    AuthenticatedPasswordStore same("app.quillmere.passwords", store, nullptr, "app.quillmere.passwords");
    EXPECT_EQ(store->itemCount(), 3u);
    AuthenticatedPasswordStore moved("app.quillmere.passwords", store, nullptr, "old.service");
    EXPECT_EQ(store->itemCount(), 1u);
    EXPECT_TRUE(moved.contains(mac));
}

}  // namespace
}  // namespace qm::channel
