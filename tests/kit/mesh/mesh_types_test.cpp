/*
 * Checks how IPv6 addresses are written as text and how the mesh records are read from and written
 * to JSON. Two small helpers turn literals into the byte vectors that the calls take, and
 * everything runs in memory.
 */
#include "kit/wire/mesh_types.h"

#include <gtest/gtest.h>

namespace qm::mesh {
namespace {

// Splits each group high byte first, so 0xfd71 gives fd, 71 and 0x0a gives 00, 0a. Eight groups
// make the 16 bytes of an address.
std::vector<std::uint8_t> addr(std::initializer_list<unsigned> groups) {
    std::vector<std::uint8_t> out;
    for (unsigned g : groups) {
        out.push_back(static_cast<std::uint8_t>(g >> 8));
        out.push_back(static_cast<std::uint8_t>(g));
    }
    return out;
}
coding::Bytes text(std::string_view s) { return coding::Bytes(s.begin(), s.end()); }

TEST(WireMeshIPv6String, CompressesTheFirstLongestZeroRun) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {
        {addr({0xfd71, 0x6c6d, 0x7265, 0, 0, 0, 0, 1}), "fd71:6c6d:7265::1"},
        {addr({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {addr({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {addr({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {addr({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},  // a single zero group stays
        {addr({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},     // first of two equal runs
        {addr({1, 0, 0, 2, 0, 0, 0, 4}), "1:0:0:2::4"},       // the longer run wins
        {addr({0xABCD, 0x0a, 0, 0, 0, 0, 0, 0}), "abcd:a::"},
        {{1, 2, 3}, "::"},
        {{}, "::"},
    };
    for (const auto& c : cases) EXPECT_EQ(MeshConfig::ipv6String(c.bytes), c.text);
    // The prefix alone is shorter than an address, so it gives "::" like the other wrong sizes;
    // padded with zeros to 16 bytes it is written out.
    EXPECT_EQ(MeshConfig::ipv6String(overlayIPv6Prefix) , "::");
    std::vector<std::uint8_t> withPrefix(overlayIPv6Prefix.begin(), overlayIPv6Prefix.end());
    withPrefix.resize(16);
    EXPECT_EQ(MeshConfig::ipv6String(withPrefix), "fd71:6c6d:7265::");
}

TEST(WireMeshRecords, OptionalMembersAndRequiredOnes) {
    // The unknown member "x" is ignored and a null endpoint counts as absent. "AAEC" is base64 for
    // the bytes 0, 1, 2.
    auto peer = coding::decode<MeshPeer>(text(R"({"name":"n","publicKey":"AAEC","isLighthouse":false,"endpoint":null,"x":1})"));
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->publicKey, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_FALSE(peer->endpoint || peer->candidates || peer->candidatesUpdated);
    auto written = coding::encode(*peer);
    // Absent members are left out instead of being written as null, and the names come out in
    // alphabetical order.
    EXPECT_EQ(std::string(written->begin(), written->end()), R"({"isLighthouse":false,"name":"n","publicKey":"AAEC"})");
    // The same record without isLighthouse is refused, so that member has no default.
    EXPECT_FALSE(coding::decode<MeshPeer>(text(R"({"name":"n","publicKey":"AAEC"})")));
    EXPECT_FALSE(coding::decode<RelayIntroductions>(text(R"({"relays":[]})")));
    // This is the largest unsigned 64-bit value, 2^64 - 1, and it must decode without overflowing.
    auto answer = coding::decode<ServiceAnswer>(text(R"({"allowed":true,"at":18446744073709551615})"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isDated());
    EXPECT_FALSE((ServiceAnswer{true, 1}.isDated()));
}

}  // namespace
}  // namespace qm::mesh
