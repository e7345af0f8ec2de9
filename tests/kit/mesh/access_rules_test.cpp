/*
 * Pins down two kinds of text around a mesh device: the port rules a user types and the
 * description of how the device is reached. Rules go from free text through normalize or parse to
 * a canonical "protocol:ports" form, which summary then turns into a readable line. Health values
 * hold a route, an optional device id and an optional hint; routeText and hintText choose wording
 * from them, and the JSON codec carries them. Expected strings are compared exactly, so a change
 * of wording or punctuation has to be made here too.
 */
#include "kit/mesh/access_rules.h"
#include "kit/mesh/device_health.h"

#include <gtest/gtest.h>

namespace qm::mesh {
namespace {

TEST(MeshAccessRules, NormalizesOneRule) {
    // A missing protocol becomes tcp, case and outer blanks go, leading zeros are removed and a
    // range with equal ends shrinks to one port: "any:8765-8765" gives "any:8765". Ports run from
    // 0 to 65535, and a number too long for an integer is refused rather than wrapped.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"22", "tcp:22"},
        {" \tUDP:0053 ", "udp:53"},
        {"any:8765-8765", "any:8765"},
        {"5900-5910", "tcp:5900-5910"},
        {"tcp:0", "tcp:0"},
        {"TCP:65535", "tcp:65535"},
        {"tcp:65536", std::nullopt},
        {"tcp:90-80", std::nullopt},
        {"tcp:80-", std::nullopt},
        {"tcp:-80", std::nullopt},
        {"tcp:80-90-100", std::nullopt},
        {"icmp:1", std::nullopt},
        {"tcp::80", std::nullopt},
        {"tcp:", std::nullopt},
        {":80", std::nullopt},
        {"tcp:+80", std::nullopt},
        {"tcp:8 0", std::nullopt},
        {"tcp:99999999999999999999", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [rule, expected] : cases) EXPECT_EQ(MeshAccessRules::normalize(rule), expected) << rule;
}

TEST(MeshAccessRules, ParsesALineOfRules) {
    using List = std::vector<std::string>;
    // Duplicates are dropped after normalizing and the first occurrence keeps its place.
    EXPECT_EQ(MeshAccessRules::parse("22, 22 udp:53"), (List{"tcp:22", "udp:53"}));
    EXPECT_EQ(MeshAccessRules::parse("tcp:22\nany:5900-5910,udp:53"), (List{"tcp:22", "any:5900-5910", "udp:53"}));
    // One bad rule refuses the whole line, whereas a line without rules is a valid empty list.
    EXPECT_EQ(MeshAccessRules::parse("22,x"), std::nullopt);
    EXPECT_EQ(MeshAccessRules::parse(""), List{});
    EXPECT_EQ(MeshAccessRules::parse(" ,, , \n"), List{});
    // CR-LF is no separator: "22\r" is no rule.
    EXPECT_EQ(MeshAccessRules::parse("22\r\n23"), std::nullopt);
}

TEST(MeshAccessRules, SummarizesByProtocol) {
    EXPECT_EQ(MeshAccessRules::summary({}), "Everything");
    EXPECT_EQ(MeshAccessRules::summary({"any:53"}), "TCP+UDP 53");
    EXPECT_EQ(MeshAccessRules::summary({"tcp:22", "tcp:5900-5910", "any:8765", "udp:5353"}),
              "TCP 22, 5900\u20135910 \u00b7 TCP+UDP 8765 \u00b7 UDP 5353");
    // Groups appear in the order their protocol is first met, and later rules join the existing
    // group: udp:3 goes behind udp:1, ahead of TCP.
    EXPECT_EQ(MeshAccessRules::summary({"udp:1", "tcp:2", "udp:3"}), "UDP 1, 3 \u00b7 TCP 2");
    // Unreadable rules are left out, but the list was not empty, so the result must not read
    // "Everything".
    EXPECT_EQ(MeshAccessRules::summary({"garbage", ":"}), "");
}

TEST(DeviceHealth, RouteTexts) {
    // Knows one id, so "cd" exercises the fallback for a device whose name cannot be found.
    const auto names = [](const std::string& id) -> std::optional<std::string> {
        if (id == "ab") return "Office Mac";
        return std::nullopt;
    };
    struct Case {
        DeviceHealth health;
        std::string text;
    };
    const Case cases[] = {
        {{"direct", {}, {}}, "Direct"},
        {{"device", "ab", {}}, "Through Office Mac"},
        {{"device", "cd", {}}, "Through another of your devices"},
        {{"device", {}, {}}, "Through another of your devices"},
        {{"service", {}, {}}, "Through Quillmere\u2019s relay"},
        {{"relay", {}, {}}, "Through a relay"},
        {{"none", {}, {}}, "Not connected"},
        {{"trying", {}, {}}, "Not connected"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.health.routeText(names), c.text) << c.health.route;
    // "trying" counts as connected here although its route text is "Not connected"; the two
    // methods treat that value differently.
    EXPECT_TRUE((DeviceHealth{"trying", {}, {}}.isConnected()));
    EXPECT_FALSE((DeviceHealth{"none", {}, {}}.isConnected()));
    EXPECT_EQ(DeviceHealth::fromPath("Direct").route, "none");
    // A bare "device" names no device to go through and falls back to "none". Matching is
    // case-sensitive, as "Direct" shows.
    EXPECT_EQ(DeviceHealth::fromPath("device").route, "none");
    EXPECT_EQ(DeviceHealth::fromPath("relay"), (DeviceHealth{"relay", {}, {}}));
}

TEST(DeviceHealth, HintTexts) {
    const std::string firewall = "Its addresses don\u2019t answer directly: a firewall on its network may block Quillmere.";
    const std::string asleep =
        "Its addresses don\u2019t answer: it may be off or asleep, or a firewall on its network blocks Quillmere.";
    // The wording for "no-answer" depends on the route: with "relay" or "device" the text leaves
    // out that the device may be off or asleep, with "direct" or "none" it includes it.
    EXPECT_EQ((DeviceHealth{"relay", {}, "no-answer"}.hintText()), firewall);
    EXPECT_EQ((DeviceHealth{"device", {}, "no-answer"}.hintText()), firewall);
    EXPECT_EQ((DeviceHealth{"direct", {}, "no-answer"}.hintText()), asleep);
    EXPECT_EQ((DeviceHealth{"none", {}, "no-answer"}.hintText()), asleep);
    EXPECT_EQ((DeviceHealth{"none", {}, "trying"}.hintText()), "Looking for a way to reach it.");
    EXPECT_EQ((DeviceHealth{"none", {}, "ports"}.hintText()),
              "A router changes the port for every connection, so they can\u2019t connect directly.");
    EXPECT_EQ((DeviceHealth{"none", {}, "Trying"}.hintText()), std::nullopt);
    EXPECT_EQ((DeviceHealth{"none", {}, {}}.hintText()), std::nullopt);
}

TEST(DeviceHealth, JsonForm) {
    const auto text = [](std::string_view s) { return coding::Bytes(s.begin(), s.end()); };
    // The route is the one required member; a hint alone does not decode.
    EXPECT_FALSE(coding::decode<DeviceHealth>(text(R"({"hint":"trying"})")).has_value());
    const auto plain = coding::decode<DeviceHealth>(text(R"({"route":"none"})"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, (DeviceHealth{"none", {}, {}}));
    const auto encoded = coding::encode(*plain);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(std::string(encoded->begin(), encoded->end()), R"({"route":"none"})");
    // Null reads the same as an absent member, and the order of members does not matter.
    const auto full = coding::decode<DeviceHealth>(text(R"({"through":null,"hint":"ports","route":"device"})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*full, (DeviceHealth{"device", {}, "ports"}));
}

}  // namespace
}  // namespace qm::mesh
