/*
 * Checks the session node in three ways: the JSON configuration built from an identity and
 * options, the events read from JSON texts, and live nodes made with SessionNode::create. The live
 * tests share two helpers, one giving repeatable identities and one giving options that stay on
 * the loopback address. A created node is tested for truth before use, because creation can give
 * nothing, as the port test shows. Where a live node is asked for a path, the expected answer is
 * "none", so no test here depends on a remote peer answering.
 */
#include "kit/session_node/session_node.h"

#include "kit/channel/device_identity.h"
#include "kit/wire/mesh_types.h"
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::mesh {
namespace {

using Event = SessionNode::Event;

// Fills the whole seed with one byte, so the same argument gives the same keys on each run, and
// tests that need two devices pass different bytes.
channel::DeviceIdentity fixedIdentity(std::uint8_t fill) {
    crypto::Key32 seed{};
    seed.fill(fill);
    return channel::DeviceIdentity(crypto::SecretKey32(seed), "Test");
}

// The STUN list is set but empty, which is not the same as leaving it unset: the configuration
// test expects an empty array for the first and no member for the second. The port is left at its
// default.
SessionNode::Options quietOptions() {
    SessionNode::Options options;
    options.listenAddress = "127.0.0.1";
    options.stunServers = std::vector<std::string>{};
    return options;
}

TEST(SessionNode, ConfigurationCarriesOnlyWhatIsGiven) {
    const auto identity = fixedIdentity(7);
    SessionNode::Options bare;
    bare.port = 47021;
    bare.lighthouse = true;
    const auto plain = nlohmann::json::parse(SessionNode::configuration(identity, bare));
    // Comparing the complete set of names makes an unexpected extra member fail too. The listen
    // address and STUN servers are unset in these options, so they must be absent rather than
    // null.
    std::set<std::string> members;
    for (const auto& [key, value] : plain.items()) members.insert(key);
    EXPECT_EQ(members, (std::set<std::string>{"private_key", "listen_port", "streams", "stream_buffer", "lighthouse"}));
    EXPECT_EQ(plain["listen_port"], 47021);
    // This test sets neither the stream buffer nor streams, so both expectations pin default
    // values.
    EXPECT_EQ(plain["stream_buffer"], 524288);
    EXPECT_EQ(plain["streams"], true);

    // The key is the seed's X25519 key as 64 lower-case hexadecimal digits, the same each time.
    const auto expected = crypto::ed25519_seed_to_x25519(identity.privateKey().bytes());
    std::string hex;
    for (auto b : expected) {
        // Room for two digits and the terminating null. The %02x form keeps a leading zero, so
        // byte 0x0a becomes "0a" and 32 bytes give 64 digits.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    EXPECT_EQ(plain["private_key"], hex);
    EXPECT_EQ(nlohmann::json::parse(SessionNode::configuration(identity, bare))["private_key"], hex);

    // Starts from a copy of the bare options, so the members checked below come from the fields
    // set here.
    auto full = bare;
    full.stunServers = std::vector<std::string>{};
    full.listenAddress = "127.0.0.1";
    full.listenBacklog = 8;
    full.advertise = {"10.1.2.3:47021"};
    const auto given = nlohmann::json::parse(SessionNode::configuration(identity, full));
    EXPECT_EQ(given["stun_servers"], nlohmann::json::array());
    EXPECT_EQ(given["listen_address"], "127.0.0.1");
    EXPECT_EQ(given["listen_backlog"], 8);
    EXPECT_EQ(given["advertise"], nlohmann::json::array({"10.1.2.3:47021"}));
}

TEST(SessionNode, EventsFromTheCoresTexts) {
    const std::string peer(64, 'a');
    // The peer text is 64 times the digit a, which decodes to 32 bytes of 0xaa.
    const SessionNode::Bytes peerBytes(32, 0xaa);
    // An empty event means that the text must be passed over without one.
    struct Case {
        std::string text;
        std::optional<Event> event;
    };
    // Absent members fall back to fixed values: a path event without a path reads "none", an
    // unreachable event without peer or reason has both empty, and an incoming event without a
    // port has port 0. Unknown types, a type that is not a string, a root that is not an object
    // and plain non-JSON text give no event.
    const std::vector<Case> cases = {
        {R"({"type":"local_candidates"})", Event{Event::Kind::localCandidatesChanged}},
        {R"({"type":"need_candidates","peer":")" + peer + "\"}", Event{Event::Kind::needCandidates, peerBytes}},
        {R"({"type":"path","peer":")" + peer + "\"}", Event{Event::Kind::path, peerBytes, "none"}},
        {R"({"type":"path","peer":")" + peer + R"(","path":"direct","addr":"1.2.3.4:5","rtt_ms":12.5,"via":null})",
         Event{Event::Kind::path, peerBytes, "direct", "1.2.3.4:5", 12.5}},
        {R"({"type":"unreachable","peer":")" + peer + R"(","reason":"timeout"})",
         Event{Event::Kind::unreachable, peerBytes, "timeout"}},
        {R"({"type":"unreachable"})", Event{Event::Kind::unreachable, {}, ""}},
        {R"({"type":"nat","kind":"symmetric"})", Event{Event::Kind::nat, {}, "symmetric"}},
        {R"({"type":"incoming","port":47020})", Event{Event::Kind::incoming, {}, "", {}, {}, 47020}},
        {R"({"type":"incoming"})", Event{Event::Kind::incoming, {}, "", {}, {}, 0}},
        {R"({"type":"fresh_port"})", std::nullopt},
        {R"({"type":"service"})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"(["type"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionNode::parseEvent(c.text), c.event) << c.text;
}

TEST(SessionNode, NetworkKeysFollowTheIdentity) {
    const auto identity = fixedIdentity(9);
    auto node = SessionNode::create(identity, quietOptions());
    ASSERT_TRUE(node);
    const auto& pub = identity.publicKey();
    // Others know a device by its identity key, so converting that public key must give the same
    // network key that the node derived from the private seed.
    EXPECT_EQ(SessionNode::peerKey(pub), node->publicKey());
    // Lengths 31 and 33 sit on both sides of the accepted 32 bytes.
    EXPECT_FALSE(SessionNode::peerKey(std::vector<std::uint8_t>(31, 1)));
    EXPECT_FALSE(SessionNode::peerKey(std::vector<std::uint8_t>(33, 1)));

    // Keys of the wrong length never reach the core.
    EXPECT_FALSE(node->addPeer(std::vector<std::uint8_t>(31, 1), std::nullopt, false));
    EXPECT_FALSE(node->setCandidates({"1.2.3.4:5"}, std::vector<std::uint8_t>(33, 1)));
    EXPECT_FALSE(node->connect(std::vector<std::uint8_t>(31, 1), 47020));
    EXPECT_FALSE(node->statsJSON(std::vector<std::uint8_t>(31, 1)));
    EXPECT_FALSE(node->sendDatagram(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>(31, 1)));
    // This key has the right length but was not added as a peer, and the answer is "none" rather
    // than a failure.
    EXPECT_EQ(node->path(std::vector<std::uint8_t>(32, 5)), "none");
}

TEST(SessionNode, RelaysAreAddedWithAllTheirEndpoints) {
    auto node = SessionNode::create(fixedIdentity(3), quietOptions());
    ASSERT_TRUE(node);
    const auto relayIdentity = fixedIdentity(4);
    const std::vector<std::uint8_t> identityKey(relayIdentity.publicKey().begin(), relayIdentity.publicKey().end());
    // peerKey gives an empty result for a key of the wrong length, so the dereference relies on
    // the 32-byte key of a real identity.
    const auto key = *SessionNode::peerKey(identityKey);

    // A relay without endpoints is refused. The statistics query that follows shows that the
    // refusal happens before a peer is registered, or that the peer is taken out again.
    EXPECT_FALSE(node->addRelay(RelayMac{identityKey, {}}));
    EXPECT_FALSE(node->statsJSON(key)) << "a refused relay left a peer";
    EXPECT_FALSE(node->addRelay(RelayMac{std::vector<std::uint8_t>(32, 0), {"192.0.2.1:47021"}}));

    ASSERT_TRUE(node->addRelay(RelayMac{identityKey, {"192.0.2.1:47021", "192.0.2.2:47021", "[2001:db8::1]:47021"}}));
    const auto stats = node->statsJSON(key);
    ASSERT_TRUE(stats);
    // Looks for the second endpoint, so keeping just the first of the three would fail. The
    // addresses come from ranges reserved for documentation, so no relay answers and the path
    // stays "none".
    EXPECT_NE(stats->find("192.0.2.2:47021"), std::string::npos) << *stats;
    EXPECT_EQ(node->path(key), "none");
}

TEST(SessionNode, PortInUseGivesNoNode) {
    auto first = SessionNode::create(fixedIdentity(1), quietOptions());
    ASSERT_TRUE(first);
    auto options = quietOptions();
    // The first node is still alive here and holds the port it reports, so the second must fail to
    // bind and creation must give nothing.
    options.port = first->port();
    EXPECT_FALSE(SessionNode::create(fixedIdentity(2), options));
}

TEST(SessionNode, LocalCandidatesAreAddresses) {
    auto options = quietOptions();
    // Clears the loopback restriction that the helper sets, so this node listens on its default
    // address.
    options.listenAddress.reset();
    auto node = SessionNode::create(fixedIdentity(5), options);
    ASSERT_TRUE(node);
    node->addMappedCandidate("198.51.100.7:40000");
    const auto candidates = node->localCandidates();
    // Searches the list instead of comparing it whole, since the other candidates depend on the
    // network interfaces of the machine.
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), "198.51.100.7:40000"), candidates.end());
}

}  // namespace
}  // namespace qm::mesh
