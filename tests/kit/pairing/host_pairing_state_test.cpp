/*
 * Exercises a pairing host's saved state through its JSON document, through a store that keeps the
 * document as one secret item, and through redeeming invites and dropping what has expired. Time
 * is passed in as a value and the dates are offsets from one fixed start, so each expiry check is
 * exact. Redeeming takes an invite out of the ledger and leaves a receipt, by which later attempts
 * are judged. The store has to be loaded before its first save, since loading adds the item that
 * saving replaces.
 */
#include "kit/pairing/host_pairing_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kit/pairing/pairing_state_store.h"
#include "platform/secret_store/file_secret_store.h"
#include "platform/secret_store/memory_secret_store.h"
#include "tests/kit/pairing/pairing_fixtures.h"

namespace qm::pairing {
namespace host_pairing_state_test {

using namespace qm::pairing::testing;
using channel::AccessDuration;
using channel::TrustedPeer;
using Admission = HostPairingState::Admission;

const coding::Date t0{800000000};
coding::Date at(double seconds) { return coding::Date{t0.secondsSinceReference + seconds}; }

// The key is one byte repeated 32 times, so device(1) and device(2) differ in key as well as name,
// and a key's Base64 can be written out in an expected document.
Bytes deviceKey(std::uint8_t n) { return Bytes(32, n); }
TrustedPeer device(std::uint8_t n, coding::Date now = t0) { return TrustedPeer(deviceKey(n), "Phone " + std::to_string(n), now); }

wire::DevicePermissions full() { return {true, true, true, false, false, true, true}; }

std::string documentOf(const HostPairingState& state) { return textOf(*coding::encode(state)); }

Expected<HostPairingState, coding::CodingError> readDocument(std::string_view text) {
    return coding::decode<HostPairingState>(bytesOf(text));
}

HostPairingState fullState() {
    HostPairingState state;
    InviteLedger::Minted minted = state.invites.mint(t0, 300, "menu", {.permissions = full(), .accessDuration = AccessDuration::day});
    state.invites.mint(t0, 100, "command line", {});
    TrustedPeer peer = device(1);
    peer.permissions = full();
    peer.accessExpires = at(3600);
    peer.reach = channel::InviteReach::only({deviceKey(9)});
    state.peers = {peer, device(2)};
    state.administrator = deviceKey(7);
    state.deviceListKey = crypto::SecretBytes(Bytes(32, 0x42));
    state.deviceListLeft = std::set<Bytes>{deviceKey(5)};
    state.deviceListRejoin = DeviceRoster::Rejoin{deviceKey(6), 4};
    // An empty set is not the same value as no set: the first is written as [] and the second is
    // left out, so the round trip has to tell them apart.
    state.lapsed = std::set<Bytes>{};
    state.setGrants(bytesOf(R"({"book":{"cards":[1,2]},"list":"x"})"));
    state.requestDeadlines = {{"0123456789abcdef", at(60)}};
    state.receipts = {{deviceKey(1), minted.record}};
    return state;
}

TEST(HostPairingStateDocument, EmptyStateAndStrictMembers) {
    // These four members are written even when empty and are required on reading; optional ones
    // such as lapsed and grants are left out while unset.
    EXPECT_EQ(documentOf({}), R"({"invites":{"records":[]},"peers":[],"receipts":[],"requestDeadlines":{}})");
    EXPECT_EQ(*readDocument(documentOf({})), HostPairingState{});

    struct Missing {
        const char* member;
        const char* document;
    };
    const Missing missing[] = {
        {"peers", R"({"invites":{"records":[]},"receipts":[],"requestDeadlines":{}})"},
        {"invites", R"({"peers":[],"receipts":[],"requestDeadlines":{}})"},
        {"requestDeadlines", R"({"invites":{"records":[]},"peers":[],"receipts":[],"lapsed":[]})"},
        {"receipts", R"({"invites":{"records":[]},"peers":[],"requestDeadlines":{}})"},
    };
    for (const auto& m : missing) {
        const auto failed = readDocument(m.document);
        ASSERT_FALSE(failed) << m.member;
        EXPECT_EQ(failed.error().kind, coding::ErrorKind::keyNotFound) << m.member;
        EXPECT_EQ(failed.error().pathText(), m.member);
    }
    // One bad element refuses the whole document, with its place.
    const auto badPeer = readDocument(R"({"invites":{"records":[]},"peers":[{"name":"x"}],"receipts":[],"requestDeadlines":{}})");
    ASSERT_FALSE(badPeer);
    EXPECT_EQ(badPeer.error().pathText(), "peers[0].publicKey");
    // Receipts are a flat list of key, record, key, record, so three elements leave the last key
    // without its record.
    const auto oddReceipts = readDocument(R"({"invites":{"records":[]},"peers":[],"receipts":["AQ==",{},"AQ=="],"requestDeadlines":{}})");
    EXPECT_FALSE(oddReceipts);
    EXPECT_FALSE(readDocument(R"({"invites":{"records":[]},"peers":[],"receipts":[],"requestDeadlines":{},"lapsed":["@"]})"));
}

TEST(HostPairingStateDocument, RoundTripsByteForByte) {
    const HostPairingState state = fullState();
    const std::string document = documentOf(state);
    const auto back = readDocument(document);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, state);
    EXPECT_EQ(documentOf(*back), document);
    // Receipts alternate a Base64 key and its record; an empty set stays present.
    EXPECT_NE(document.find(R"("receipts":["AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",{)"), std::string::npos);
    EXPECT_NE(document.find(R"("lapsed":[])"), std::string::npos);
    EXPECT_EQ(back->lapsed, std::set<Bytes>{});
    EXPECT_EQ(back->grants(), bytesOf(R"({"book":{"cards":[1,2]},"list":"x"})"));

    HostPairingState without = state;
    without.setGrants(std::nullopt);
    without.lapsed.reset();
    EXPECT_EQ(documentOf(without).find("grants"), std::string::npos);
    EXPECT_EQ(documentOf(without).find("lapsed"), std::string::npos);
}

TEST(HostPairingStateDocument, UnreadableGrantsAreKeptAsideBeforeTheyAreDropped) {
    secret_store::MemorySecretStore secrets;
    TempFolder folder;
    std::vector<std::string> log;
    PairingStateStore store(secrets, folder.path() / "side", [&](std::string_view line) { log.emplace_back(line); });

    // Nothing stored: the empty state, now added.
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, HostPairingState{});
    // Loading an empty store also writes the empty state. A save replaces an existing item and
    // fails without one, so this first write is what lets later saves work.
    EXPECT_EQ(secrets.itemCount(), 1u);

    // Well-formed JSON, but an array where readable grants are an object, so the document as a
    // whole still decodes and only this member is unreadable.
    const std::string unreadable = R"([1,"grant book of a newer version"])";
    std::string document = documentOf({});
    document.insert(1, R"("grants":)" + unreadable + ",");
    const secret_store::ItemKey key{"app.quillmere.host.pairing", "state-v1", {}};
    ASSERT_EQ(secrets.update(key, bytesOf(document)), secret_store::status_success);

    loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->grants());
    // grants() and savedGrants part here: the first has nothing to give, while the second still
    // holds a value, which is encoded as null.
    EXPECT_TRUE(loaded->savedGrants);
    EXPECT_NE(documentOf(*loaded).find(R"("grants":null)"), std::string::npos);

    ASSERT_EQ(store.save(*loaded), secret_store::status_success);
    // The second save of the same state must neither log again nor disturb the side file, which
    // holds the original bytes exactly.
    ASSERT_EQ(store.save(*loaded), secret_store::status_success);
    EXPECT_EQ(log, std::vector<std::string>{"grants: saved state unreadable, kept aside"});
    std::ifstream side(store.sideFile(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(side), {}), unreadable);
    struct stat info {};
    ASSERT_EQ(::stat(store.sideFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Read back, null means no grant book, and the next save leaves the member out.
    loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->savedGrants);
    ASSERT_EQ(store.save(*loaded), secret_store::status_success);
    const auto stored = secrets.read(key);
    EXPECT_EQ(textOf(Bytes(stored.data.view().begin(), stored.data.view().end())).find("grants"), std::string::npos);
    EXPECT_EQ(log.size(), 1u);

    // A refused document and a failing store are reported, never repaired.
    ASSERT_EQ(secrets.update(key, bytesOf(R"({"peers":[]})")), secret_store::status_success);
    const auto refused = store.load();
    ASSERT_FALSE(refused);
    // The error is one of two kinds: a coding error with its path when the document is refused, or
    // the store's own status number when the read fails.
    EXPECT_EQ(std::get<coding::CodingError>(refused.error()).pathText(), "invites");
    secrets.failReads(secret_store::status_io);
    EXPECT_EQ(std::get<std::int32_t>(store.load().error()), secret_store::status_io);
}

TEST(HostPairingStateDocument, SavesThroughTheFileStore) {
    TempFolder folder;
    secret_store::FileSecretStore secrets(folder.path() / "secrets");
    PairingStateStore store(secrets, folder.path() / "secrets");
    ASSERT_TRUE(store.load());
    const HostPairingState state = fullState();
    ASSERT_EQ(store.save(state), secret_store::status_success);
    EXPECT_EQ(*store.load(), state);
    // A save before any load finds no item to replace.
    TempFolder other;
    secret_store::FileSecretStore empty(other.path());
    EXPECT_EQ(PairingStateStore(empty, other.path()).save(state), secret_store::status_item_not_found);
}

TEST(HostPairingStateRedeem, NewExistingAndRetry) {
    HostPairingState state;
    const auto a = state.invites.mint(t0, 300, "menu", {.permissions = full(), .accessDuration = AccessDuration::day});
    Bytes otherSecret = a.secret;
    otherSecret[0] ^= 1;

    // Wrong lengths are refused before anything is touched.
    state.receipts[deviceKey(8)] = a.record;
    // A receipt that has already run out serves as a marker: it must outlive the refused lengths,
    // which shows they return before any pruning, and be gone after the first real redemption.
    state.receipts[deviceKey(8)].expires = t0;
    for (std::size_t length : {31u, 33u}) EXPECT_FALSE(state.redeem(a.record.id, Bytes(length, 1), device(1), at(1)));
    EXPECT_EQ(state.receipts.size(), 1u);

    EXPECT_EQ(state.redeem(a.record.id, a.secret, device(1), at(1)), Admission::newPeer);
    EXPECT_FALSE(state.receipts.contains(deviceKey(8)));  // pruned on the way
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].permissions, full());
    // A day runs from the moment of redemption, not of minting: 1 + 86400 seconds after t0.
    EXPECT_EQ(state.peers[0].accessExpires, at(1 + 86400));
    EXPECT_FALSE(state.peers[0].ownDevice);
    EXPECT_TRUE(state.wasRedeemed(a.record.id));

    // The ledger record is used up by now, so this succeeds through the receipt, which needs the
    // same invite, the same secret and the same device. The next two calls each change one of
    // these.
    EXPECT_EQ(state.redeem(a.record.id, a.secret, device(1), at(2)), Admission::retry);
    EXPECT_FALSE(state.redeem(a.record.id, otherSecret, device(1), at(2)));
    EXPECT_FALSE(state.redeem(a.record.id, a.secret, device(2), at(2)));
    EXPECT_FALSE(state.redeem(a.record.id, a.secret, device(1), at(300)));  // the receipt lapsed with the invite
    // wasRedeemed is given no time; it turns false because the refused call above has already
    // removed the lapsed receipt.
    EXPECT_FALSE(state.wasRedeemed(a.record.id));

    // Forgetting a device drops its receipt too.
    const auto b = state.invites.mint(t0, 300, "command line", {});
    EXPECT_EQ(state.redeem(b.record.id, b.secret, device(3), at(1)), Admission::newPeer);
    // Without the receipt the same call can no longer count as a retry, and the record itself was
    // consumed by the first redemption.
    state.forget(deviceKey(3));
    EXPECT_FALSE(state.redeem(b.record.id, b.secret, device(3), at(2)));
}

TEST(HostPairingStateRedeem, KnownPeersAndOwnDevices) {
    HostPairingState state;
    TrustedPeer known = device(1);
    known.permissions = full();
    known.accessExpires = at(5000);
    known.ownDevice = true;
    known.fromDeviceList = true;
    known.grantedBy = deviceKey(9);
    known.reach = channel::InviteReach::all();
    known.canInvite = true;
    known.issuedGrants = std::vector<std::string>{"g"};
    state.peers = {known};
    state.lapsed = std::set<Bytes>{deviceKey(1)};

    // A record without permissions keeps them, and the access time and own-device mark.
    const auto plain = state.invites.mint(t0, 300, "command line", {});
    // The incoming device carries a pairing date of at(10), but the known peer keeps its own date,
    // as the comparison below shows.
    EXPECT_EQ(state.redeem(plain.record.id, plain.secret, device(1, at(10)), at(1)), Admission::existingPeer);
    TrustedPeer expected = known;
    // Redeeming clears these four marks, while permissions, expiry, ownDevice, issuedGrants and
    // the rest of the known peer must stay equal.
    expected.fromDeviceList.reset();
    expected.grantedBy.reset();
    expected.reach.reset();
    expected.canInvite.reset();
    EXPECT_EQ(state.peers[0], expected);
    EXPECT_EQ(state.lapsed, std::set<Bytes>{});

    // With permissions, they replace the peer's and the own-device mark goes.
    wire::DevicePermissions viewOnly;
    viewOnly.setScreen(true);
    const auto limited = state.invites.mint(t0, 300, "command line", {.permissions = viewOnly, .accessDuration = AccessDuration::hour});
    state.peers[0].initialPrivateNetworkGrant = true;
    EXPECT_EQ(state.redeem(limited.record.id, limited.secret, device(1), at(2)), Admission::existingPeer);
    EXPECT_EQ(state.peers[0].permissions, viewOnly);
    // An hour counted from this redemption at 2 gives 3602, which replaces the later at(5000)
    // instead of extending it.
    EXPECT_EQ(state.peers[0].accessExpires, at(3602));
    EXPECT_FALSE(state.peers[0].ownDevice);
    EXPECT_FALSE(state.peers[0].initialPrivateNetworkGrant);
    EXPECT_EQ(state.peers[0].pairedAt, t0);

    // A new device on an own-device invite that never ends is marked as the owner's.
    state.deviceListLeft = std::set<Bytes>{deviceKey(4)};
    state.deviceListRejoin = DeviceRoster::Rejoin{deviceKey(4), 1};
    const auto own = state.invites.mint(t0, 300, "setup", {.accessDuration = AccessDuration::never, .ownDevice = true});
    EXPECT_EQ(state.redeem(own.record.id, own.secret, device(2), at(3)), Admission::newPeer);
    EXPECT_EQ(state.peers.back().ownDevice, true);
    EXPECT_FALSE(state.peers.back().accessExpires);
    EXPECT_FALSE(state.deviceListLeft);
    EXPECT_FALSE(state.deviceListRejoin);
}

TEST(HostPairingStateExpiry, RemoveExpiredAndNextExpiry) {
    HostPairingState state;
    EXPECT_FALSE(state.nextExpiry());
    TrustedPeer hour = device(1);
    hour.accessExpires = at(3600);
    state.peers = {hour, device(2)};
    state.invites.mint(t0, 300, "command line", {});
    // The earliest date wins across peers, invites, deadlines and receipts: min(3600, 300) is 300,
    // then 100 with the deadline, then 50 with the receipt. A peer without an expiry does not
    // count.
    EXPECT_EQ(state.nextExpiry(), at(300));
    state.requestDeadlines["0123456789abcdef"] = at(100);
    EXPECT_EQ(state.nextExpiry(), at(100));
    InviteLedger::Record receipt = state.invites.records[0];
    receipt.expires = at(50);
    state.receipts[deviceKey(2)] = receipt;
    EXPECT_EQ(state.nextExpiry(), at(50));

    // The limit is inclusive: the deadline at exactly 100 goes, as does the receipt at 50, while
    // the invite at 300 stays. No peer has run out yet, so lapsed is not even created.
    state.removeExpired(at(100));
    EXPECT_TRUE(state.receipts.empty());
    EXPECT_TRUE(state.requestDeadlines.empty());
    EXPECT_EQ(state.invites.records.size(), 1u);
    EXPECT_EQ(state.peers.size(), 2u);
    EXPECT_FALSE(state.lapsed);
    EXPECT_EQ(state.nextExpiry(), at(300));

    state.removeExpired(at(3600));
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].publicKey, deviceKey(2));
    // A peer removed for its expiry leaves its key in lapsed, which is created on this first use.
    // Device 2 has no expiry and stays.
    EXPECT_EQ(state.lapsed, std::set<Bytes>{deviceKey(1)});
    EXPECT_TRUE(state.invites.records.empty());
    EXPECT_FALSE(state.nextExpiry());
}

}  // namespace host_pairing_state_test
}  // namespace qm::pairing
