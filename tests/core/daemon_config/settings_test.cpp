// The engine settings made from the configuration, and the members and peers merged into it.
#include <gtest/gtest.h>

#include "core/daemon_config/settings.h"
#include "core/keys/key_text.h"
#include "tests/core/daemon_config/peer_fixtures.h"

namespace quillmere_net::daemon {
namespace {

using test::entry;

// A key whose first two bytes are given and whose last byte tells keys on one address apart.
std::string key_text(std::uint8_t b0, std::uint8_t b1, std::uint8_t tail) {
    Key32 k{};
    k[0] = b0;
    k[1] = b1;
    // The last byte takes no part in the overlay address, so two keys that differ only here are
    // different devices on the same address.
    k[31] = tail;
    return keys::hex(k);
}

// The address is 10.77 followed by the first key byte and then the second byte modulo 254, plus 1.
// So 253 gives 254, 254 wraps to 1 and 255 gives 2, and the last part stays within 1 to 254.
// Different second bytes can therefore meet on one address, as 0 and 254 do.
TEST(DaemonSettings, OverlayAddressSkipsZeroAndBroadcast) {
    struct Case {
        std::uint8_t b1;
        std::uint8_t last;
    };
    for (const Case c : {Case{0, 1}, Case{7, 8}, Case{253, 254}, Case{254, 1}, Case{255, 2}}) {
        Key32 k{};
        k[0] = 33;
        k[1] = c.b1;
        EXPECT_EQ(overlay_ipv4(k), (std::array<std::uint8_t, 4>{10, 77, 33, c.last})) << int(c.b1);
    }
}

TEST(DaemonSettings, NodeConfigTakesTheConfiguredValues) {
    DaemonConfig c;
    c.lighthouse = true;
    c.score = 77;
    c.capable = true;
    c.advertise = {"5.6.7.8:9", "not an address", "[2001:db8::1]:10"};
    const keys::NodeKey key(Key32{1, 2, 3});
    const json::SocketAddress listen{false, {0, 0, 0, 0}, 47200};
    // Role names match exactly, including case; a text such as "Never" is not an error but means
    // automatic.
    for (const auto& [role, expected] : {std::pair{"never", config::Role::never}, std::pair{"overseer", config::Role::overseer},
                                         std::pair{"auto", config::Role::automatic}, std::pair{"Never", config::Role::automatic}}) {
        c.role = role;
        EXPECT_EQ(node_config(c, key, listen).candidacy.role, expected) << role;
    }
    const config::NodeConfig n = node_config(c, key, listen);
    EXPECT_EQ(n.private_key.bytes(), key.bytes());
    EXPECT_EQ(n.listen, listen);
    EXPECT_TRUE(n.lighthouse);
    EXPECT_EQ(n.candidacy.score, 77u);
    EXPECT_TRUE(n.candidacy.capable);
    // The unreadable advertise text is skipped, and the two readable ones keep their order.
    ASSERT_EQ(n.advertise.size(), 2u);
    EXPECT_EQ(n.advertise[0].text(), "5.6.7.8:9");
    EXPECT_EQ(n.advertise[1].text(), "[2001:db8::1]:10");
    EXPECT_TRUE(n.stun_servers.empty());
    EXPECT_FALSE(n.streams.has_value());
}

// A bad endpoint, rule or reach key is dropped and the rest of the peer survives. Only an
// unreadable public key costs the whole peer, as the end of the test shows.
TEST(DaemonSettings, PeerSettingsSkipWhatDoesNotRead) {
    PeerEntry p;
    // The space and the newline around the key are trimmed before it is read.
    p.public_key = " " + key_text(1, 2, 3) + "\n";
    p.endpoint = "mac.local:1";
    p.allow = {"tcp:22", "bogus", "udp:1-2"};
    p.reach = std::vector<std::string>{key_text(4, 5, 6), "short", key_text(7, 8, 9)};
    p.own = true;
    p.helper = true;
    auto s = peer_settings(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(keys::hex(s->key), key_text(1, 2, 3));
    EXPECT_FALSE(s->endpoint);
    EXPECT_EQ(s->rules, (std::vector<std::string>{"tcp:22", "udp:1-2"}));
    ASSERT_TRUE(s->reach);
    // "short" is dropped, which leaves two of three keys.
    EXPECT_EQ(s->reach->size(), 2u);
    EXPECT_FALSE(s->own);  // a helper never counts as an own device
    p.helper = false;
    p.reach.reset();
    p.endpoint = "10.1.2.3:4";
    s = peer_settings(p);
    EXPECT_TRUE(s->own);
    // Without a configured list, reach stays unset and does not become an empty list.
    EXPECT_FALSE(s->reach);
    ASSERT_TRUE(s->endpoint);
    EXPECT_EQ(s->endpoint->text(), "10.1.2.3:4");
    p.public_key = "nope";
    EXPECT_FALSE(peer_settings(p));
}

membership::Member member(std::string name, std::string key, bool owner = false) {
    membership::Member m;
    m.name = std::move(name);
    m.key = std::move(key);
    m.owner = owner;
    return m;
}

// Members are merged under one rule: an address has a single holder. A configured peer beats even
// an owner, an owner beats an ordinary member, and two ordinary members on one address both lose,
// since nothing decides between them.
TEST(DaemonSettings, AddMembersResolvesAddressConflicts) {
    DaemonConfig c;
    c.peers = {entry("configured", key_text(9, 9, 0))};
    membership::Member with_ports = member("zed", key_text(1, 1, 0));
    with_ports.ports = {"tcp:22"};
    with_ports.expires = 500;
    const std::vector<membership::Member> members = {
        with_ports,
        member("owner", key_text(2, 2, 1), true),
        member("guest", key_text(2, 2, 2)),
        member("x1", key_text(3, 3, 1)),
        member("x2", key_text(3, 3, 2)),
        member("clash-even-owner", key_text(9, 9, 5), true),
        member("configured again", key_text(9, 9, 0)),
        member("bad", "xyz"),
        member("zed twice", key_text(1, 1, 0)),
        member("alpha", key_text(0, 5, 0)),
    };
    const auto left_out = add_members(c, members);
    // Only members that lost an address conflict are reported, in name order. A key that is
    // already configured, a repeated key and an unreadable key are skipped without a word.
    EXPECT_EQ(left_out, (std::vector<std::string>{"clash-even-owner", "guest", "x1", "x2"}));
    ASSERT_EQ(c.peers.size(), 4u);
    EXPECT_EQ(c.peers[1].name, "alpha");  // sorted by key
    EXPECT_EQ(c.peers[2].name, "zed");
    EXPECT_EQ(c.peers[2].allow, (std::vector<std::string>{"tcp:22"}));
    EXPECT_EQ(c.peers[2].expires_at, 500u);
    EXPECT_FALSE(c.peers[2].reach || c.peers[2].endpoint);
    // An owner of the network is not thereby an own device, so none of the peer flags is set for a
    // merged member.
    EXPECT_EQ(c.peers[3].name, "owner");
    EXPECT_FALSE(c.peers[3].own || c.peers[3].offsite || c.peers[3].lighthouse || c.peers[3].helper);
}

// Here the configured order decides: the first key on an address stays, and a different key on it
// goes, as does a peer on this node's own address. A repeat of the same key is no conflict, and an
// unreadable key has no address to share, so both remain.
TEST(DaemonSettings, DropSharedAddressesKeepsTheFirstHolder) {
    Key32 own{};
    own[0] = 5;
    own[1] = 5;
    DaemonConfig c;
    c.peers = {entry("first", key_text(1, 1, 1)),
               entry("unreadable", "??"),
               entry("same key again", key_text(1, 1, 1)),
               entry("third", key_text(1, 1, 2)),
               entry("on my address", key_text(5, 5, 9)),
               entry("elsewhere", key_text(6, 6, 6))};
    EXPECT_EQ(drop_shared_addresses(c, own), (std::vector<std::string>{"third", "on my address"}));
    ASSERT_EQ(c.peers.size(), 4u);
    EXPECT_EQ(c.peers[1].name, "unreadable");
    EXPECT_EQ(c.peers[3].name, "elsewhere");
}

}  // namespace
}  // namespace quillmere_net::daemon
