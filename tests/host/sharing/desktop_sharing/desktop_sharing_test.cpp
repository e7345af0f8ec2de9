// The stored forms of remembered computers and linked identities, offer tokens, and which remote
// input may reach this computer at all.
#include "host/sharing/desktop_sharing/desktop_grants.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "kit/wire/mesh_types.h"
#include "kit/wire/wire_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::host::desktop {
namespace {

// Decoding gives either the whole set or no answer, so one bad entry cannot quietly drop a single
// computer.
TEST(DesktopGrants, RoundTripAndAllOrNothing) {
    Grants grants{{"a2V5", Grant{"Studio", "a2V5", true, {2, 7}}}, {"b3RoZXI=", Grant{"Other", "b3RoZXI=", false, {1}}}};
    EXPECT_EQ(decodeGrants(encodeGrants(grants)), grants);
    // An empty object is a valid answer with no grants, unlike the empty text below, which is
    // unreadable.
    EXPECT_EQ(decodeGrants("{}"), Grants{});

    // Each text breaks one rule. 4294967296 is 2^32, one more than the largest 32-bit display id,
    // and must be refused, not wrapped to 0.
    const char* unreadable[] = {
        "",
        "[]",
        "not json",
        R"({"k":{"name":"A","peer":"k","control":false}})",                      // no displays
        R"({"k":{"name":"A","peer":"k","control":"no","displays":[1]}})",        // control not a flag
        R"({"k":{"name":"A","peer":"k","control":false,"displays":[-1]}})",      // not a display id
        R"({"k":{"name":"A","peer":"k","control":false,"displays":[4294967296]}})",
        R"({"k":{"name":"A","peer":"k","control":false,"displays":1}})",
        R"({"k":{"name":"A","peer":"k","control":false,"displays":[1]},"j":{"name":"B"}})",  // one bad grant
        R"({"k":3})",
    };
    for (const auto* text : unreadable) EXPECT_FALSE(decodeGrants(text)) << text;
}

TEST(DesktopGrants, EncodingNeverFailsOnBadText) {
    // A name that is not UTF-8 is stored with a replacement character, so saving never wipes the
    // remembered computers.
    Grants grants{{"k", Grant{std::string("Stu\xff" "dio"), "k", false, {1}}}};
    auto back = decodeGrants(encodeGrants(grants));
    ASSERT_TRUE(back);
    // The byte FF comes back as EF BF BD, which is U+FFFD in UTF-8. The literal is split because
    // \x takes every hex digit that follows and would swallow the d of "dio".
    EXPECT_EQ(back->at("k").name, "Stu\xEF\xBF\xBD" "dio");
}

TEST(DesktopGrants, LinkedKeysAreTextOnly) {
    LinkedKeys keys{{"10.77.1.2", "a2V5"}};
    EXPECT_EQ(decodeLinkedKeys(encodeLinkedKeys(keys)), keys);
    // The first entry is sound, but the number 5 in the second makes the whole text unreadable.
    EXPECT_FALSE(decodeLinkedKeys(R"({"10.77.1.2":"a2V5","10.77.1.3":5})"));
    EXPECT_FALSE(decodeLinkedKeys(R"(["a"])"));
}

// A token is exactly 64 hex digits in either case, so 63 and 65 are refused, as is a "g" in the
// last place.
TEST(DesktopGrants, OfferTokens) {
    EXPECT_TRUE(isOfferToken(std::string(64, 'a')));
    EXPECT_TRUE(isOfferToken(std::string(32, 'F') + std::string(32, '0')));
    EXPECT_FALSE(isOfferToken(std::string(63, 'a')));
    EXPECT_FALSE(isOfferToken(std::string(65, 'a')));
    EXPECT_FALSE(isOfferToken(std::string(63, 'a') + "g"));
    EXPECT_FALSE(isOfferToken(std::string(62, 'a') + "\xc3\xa9"));  // 64 bytes, not all hex digits
}

TEST(DesktopRemoteInput, RangesAndKinds) {
    using namespace wire::msg;
    // NaN answers false to every comparison, so a test such as x < 0 || x > 1 would let it pass;
    // the rows with nan guard against that.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The limits themselves are accepted: 0 and 1 for positions, 10000 either way for scrolling,
    // 16384 bytes of text. The last five kinds are refused even with default values.
    const std::pair<wire::WireMessage, bool> cases[] = {
        {PointerMove{0, 0}, true},
        {PointerMove{1.0, 1.0}, true},
        {PointerMove{1.0001, 0.5}, false},
        {PointerMove{-0.01, 0.5}, false},
        {PointerMove{nan, 0.5}, false},
        {PointerMove{0.5, inf}, false},
        {Scroll{10000, -10000, false}, true},
        {Scroll{10000.5, 0, false}, false},
        {Scroll{0, nan, true}, false},
        {TypeText{std::string(16384, 'x')}, true},
        {TypeText{std::string(16385, 'x')}, false},
        {MouseDown{}, true},
        {KeyUp{}, true},
        {PointerDelta{}, false},
        {Magnify{}, false},
        {ScrollPhased{}, false},
        {Action{}, false},
        {Unlock{}, false},
    };
    for (const auto& [message, accepted] : cases) EXPECT_EQ(acceptsRemoteInput(message), accepted) << message.wireKey();
}

TEST(DesktopLinkedAddress, OverlayAddressesOfLinkedComputersOnly) {
    const std::vector<std::uint8_t> studio(32, 0xab), attic(32, 0x12);
    // Overlay addresses are worked out from the public key, so the expected values are computed
    // here and not written down.
    const auto ipv4 = mesh::MeshConfig::overlayAddress(studio);
    const auto ipv6 = mesh::MeshConfig::overlayAddress6(studio);
    // The matching key stands second, so the search has to go past the first linked computer.
    const std::vector<std::vector<std::uint8_t>> linked{attic, studio};
    struct Row {
        std::string address;
        std::optional<std::string> answer;
    };
    const Row table[] = {
        {ipv4, ipv4},
        {ipv6, ipv4},                            // the overlay IPv6 answers the overlay IPv4
        {"::ffff:" + ipv4, ipv4},                // an IPv4-mapped form of it
        {mesh::MeshConfig::overlayAddress(std::vector<std::uint8_t>(32, 0x55)), std::nullopt},  // not linked
        {"192.168.1.20", std::nullopt},          // a local network address
        {"fe80::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : table) EXPECT_EQ(linkedComputerAddress(row.address, linked), row.answer) << row.address;
    // The same address that matched above gives nothing when no computer is linked.
    EXPECT_EQ(linkedComputerAddress(ipv4, {}), std::nullopt);
}

}  // namespace
}  // namespace qm::host::desktop
