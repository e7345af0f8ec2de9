// The pairing state's peers brought into line with the courier's access list, and the courier's
// saved state kept in the pairing document.
#include <gtest/gtest.h>

#include "kit/pairing/host_pairing_grants.h"
#include "tests/kit/grants/grants_fixtures.h"

namespace qm::pairing {
namespace {

using grants::test::at;
using grants::test::Bytes;

const Bytes issuer(32, 0xA1);
const Bytes otherIssuer(32, 0xA2);

grants::Access accessFor(const Bytes& device, std::string name, std::optional<coding::Date> expires = std::nullopt) {
    grants::Access a;
    a.subject = grants::Subject{std::move(name), device, std::nullopt};
    a.permissions = wire::DevicePermissions::networkOnly();
    a.expires = expires;
    a.grants = {"g"};
    a.issuer = issuer;
    return a;
}

HostPairingState stateWith(std::vector<channel::TrustedPeer> peers) {
    HostPairingState s;
    s.peers = std::move(peers);
    return s;
}

channel::TrustedPeer granted(const Bytes& key, std::string name) {
    channel::TrustedPeer p(key, std::move(name), at(-100));
    p.permissions = wire::DevicePermissions::networkOnly();
    p.grantedBy = issuer;
    return p;
}

TEST(HostPairingGrants, ApplyGrants) {
    const Bytes direct(32, 1), phone(32, 2), tablet(32, 3), gone(32, 4);
    channel::TrustedPeer paired(direct, "Paired", at(-500));
    HostPairingState state = stateWith({paired, granted(phone, "Phone"), granted(gone, "Gone")});

    auto changes = applyGrants(state,
                               {accessFor(direct, "Renamed"), accessFor(phone, "Phone"), accessFor(tablet, "Tablet", at(60)),
                                accessFor(Bytes(31, 5), "Short"), accessFor(Bytes(32, 6), "Lapsed", at())},
                               {}, at());
    // The directly paired device is left alone; the new one is added; the uncovered one removed.
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(changes.added[0].publicKey, tablet);
    EXPECT_EQ(changes.added[0].pairedAt, at());
    EXPECT_EQ(changes.added[0].accessExpires, at(60));
    EXPECT_EQ(changes.added[0].grantedBy, issuer);
    EXPECT_FALSE(changes.added[0].grantSuspended || changes.added[0].reach || changes.added[0].canInvite ||
                 changes.added[0].ownDevice || changes.added[0].removalsSeen);
    EXPECT_TRUE(changes.changed.empty());
    ASSERT_EQ(changes.removed.size(), 1u);
    EXPECT_EQ(changes.removed[0].publicKey, gone);
    ASSERT_EQ(state.peers.size(), 3u);
    EXPECT_EQ(state.peers[0], paired);

    // The same list again changes nothing.
    EXPECT_TRUE(applyGrants(state, {accessFor(direct, "Renamed"), accessFor(phone, "Phone"), accessFor(tablet, "Tablet", at(60))},
                            {}, at())
                    .isEmpty());

    // Suspending and lifting: one changed pair each, the flag present then absent.
    auto suspended = applyGrants(state, {accessFor(phone, "Phone"), accessFor(tablet, "Tablet", at(60))}, {phone}, at());
    ASSERT_EQ(suspended.changed.size(), 1u);
    EXPECT_EQ(suspended.changed[0].second.grantSuspended, std::optional<bool>(true));
    auto lifted = applyGrants(state, {accessFor(phone, "Phone"), accessFor(tablet, "Tablet", at(60))}, {}, at());
    ASSERT_EQ(lifted.changed.size(), 1u);
    EXPECT_FALSE(lifted.changed[0].second.grantSuspended.has_value());

    // A second entry for the same device updates what the first made; an expiry equal to now lapses.
    auto twice = applyGrants(state, {accessFor(phone, "Phone"), accessFor(phone, "Phone 2"), accessFor(tablet, "Tablet", at(60))},
                             {}, at(60));
    ASSERT_EQ(twice.changed.size(), 1u);
    EXPECT_EQ(twice.changed[0].second.name, "Phone 2");
    ASSERT_EQ(twice.removed.size(), 1u);
    EXPECT_EQ(twice.removed[0].publicKey, tablet);

    // An empty list removes every grant peer, never a paired one.
    auto none = applyGrants(state, {}, {}, at());
    EXPECT_EQ(none.removed.size(), 1u);
    ASSERT_EQ(state.peers.size(), 1u);
    EXPECT_EQ(state.peers[0].publicKey, direct);
}

TEST(HostPairingGrants, SavedCourierInTheDocument) {
    HostPairingState state;
    EXPECT_FALSE(savedCourier(state));
    grants::GrantCourier courier(std::nullopt, grants::test::Device(1).key, "Alpha", at());
    setSavedCourier(state, courier.saved());
    ASSERT_TRUE(savedCourier(state));
    EXPECT_EQ(*savedCourier(state), courier.saved());
    setSavedCourier(state, std::nullopt);
    EXPECT_FALSE(state.savedGrants);
    state.setGrants(grants::test::asBytes(R"({"not":"a courier"})"));
    EXPECT_FALSE(savedCourier(state));
}

}  // namespace
}  // namespace qm::pairing
