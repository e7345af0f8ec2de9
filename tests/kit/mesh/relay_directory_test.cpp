/*
 * Checks which relay endpoints are accepted, how introductions are merged into a directory, and
 * how the directory is kept in the settings. The merge test builds up one directory step by step,
 * so its expectations depend on the order of the calls. Merging reports whether anything changed,
 * and both its lists keep the newest entries in front. The storage test then takes a directory
 * through a save and a load.
 */
#include "kit/mesh/relay_directory.h"
#include "platform/settings/settings_store.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

namespace qm::mesh {
namespace relay_directory_test {

using Key = std::vector<std::uint8_t>;

// Keys are told apart by their fill byte. 32 is the valid size, and the tests pass 31 or 33 to get
// a malformed key.
Key key(std::uint8_t fill, std::size_t size = 32) { return Key(size, fill); }

TEST(RelayDirectory, EndpointRules) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"198.51.100.7:47021", true},
        {"[2001:db8::1]:47021", true},
        {"2001:db8::1:47021", true},  // the last colon separates the port
        {"198.51.100.7:+47021", true},
        {"198.51.100.7", false},
        {"198.51.100.7:", false},
        {"198.51.100.7:0", false},
        {"198.51.100.7:65536", false},
        {"relay.example:47021", false},
        // Addresses no other device can use for this computer's relays.
        {"127.0.0.1:47021", false},
        {"[::1]:47021", false},
        {"0.0.0.0:47021", false},
        {"169.254.3.4:47021", false},
        {"[fe80::1]:47021", false},
        {"224.0.0.251:5353", false},
        {"[ff02::1]:47021", false},
        {"10.77.1.2:47021", false},
        {"[fd71:6c6d:7265::1]:47021", false},
        {"[::ffff:127.0.0.1]:47021", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(RelayDirectory::validEndpoint(text), valid) << text;
    // The bracketed address with its colon takes 23 characters, then come 40 zeros and a 1, which
    // makes 64. The leading zeros leave the port at 1, so only the length is unusual.
    const std::string sixtyFour = "[2001:db8:0:0:0:0:0:1]:" + std::string(64 - 23 - 1, '0') + "1";
    ASSERT_EQ(sixtyFour.size(), 64u);
    EXPECT_TRUE(RelayDirectory::validEndpoint(sixtyFour));
    EXPECT_FALSE(RelayDirectory::validEndpoint("0" + sixtyFour));
}

TEST(RelayDirectory, MergePutsIntroductionsFirstAndDropsWhatIsMalformed) {
    const Key own = key(0xee);
    RelayDirectory directory;
    // The last argument says whether relay-for keys are accepted; the introduced relays are merged
    // either way.
    ASSERT_TRUE(directory.merge({{{key(1), {"198.51.100.1:1"}}}, {}}, own, true));
    // Bad keys, our own key and a relay with only unusable endpoints change nothing; the older
    // entry for key 1 keeps its endpoint.
    EXPECT_FALSE(directory.merge({{{key(2, 31), {"198.51.100.2:1"}}, {key(3, 33), {"198.51.100.3:1"}},
                                   {own, {"198.51.100.4:1"}}, {key(1), {"127.0.0.1:1", "nohost:1"}}},
                                  {key(4, 31), own}},
                                 own, true));
    EXPECT_EQ(directory.relays, (std::vector<RelayMac>{{key(1), {"198.51.100.1:1"}}}));
    EXPECT_TRUE(directory.relayFor.empty());

    // Six valid endpoints keep the first four valid ones.
    ASSERT_TRUE(directory.merge({{{key(5), {"bad", "198.51.100.5:1", "198.51.100.5:2", "198.51.100.5:3",
                                            "198.51.100.5:4", "198.51.100.5:5", "198.51.100.5:6"}}},
                                 {}},
                                own, true));
    // "bad" does not use up one of the four places. The new relay is at the front, ahead of the
    // older entry for key 1.
    EXPECT_EQ(directory.relays.front().endpoints,
              (std::vector<std::string>{"198.51.100.5:1", "198.51.100.5:2", "198.51.100.5:3", "198.51.100.5:4"}));
    EXPECT_FALSE(directory.merge({{directory.relays.front()}, {}}, own, true)) << "the same again changes nothing";

    // Ten introduced relays leave the first eight, in their order, and no older entry.
    RelayIntroductions ten;
    for (std::uint8_t i = 10; i < 20; ++i) ten.relays.push_back({key(i), {"198.51.100.9:" + std::to_string(i)}});
    ASSERT_TRUE(directory.merge(ten, own, true));
    // Keys 10 to 17 stay. Keys 18 and 19 are over the limit, and the earlier entries for keys 5
    // and 1 are pushed out.
    ASSERT_EQ(directory.relays.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(directory.relays[i].identityKey, key(std::uint8_t(10 + i)));

    // Relay-for keys only when accepted; newest first, duplicates moved to the front.
    EXPECT_FALSE(directory.merge({{}, {key(30), key(31)}}, own, false));
    EXPECT_TRUE(directory.relayFor.empty());
    ASSERT_TRUE(directory.merge({{}, {key(30), key(31)}}, own, true));
    ASSERT_TRUE(directory.merge({{}, {key(31), key(32)}}, own, true));
    // The list was 30, 31. Merging 31, 32 puts those two first in their given order, and 30
    // follows; 31 appears once.
    EXPECT_EQ(directory.relayFor, (std::vector<Key>{key(31), key(32), key(30)}));
}

TEST(RelayDirectory, StoredAsDataInTheSettings) {
    test::TempDir dir;
    settings::SettingsStore store(dir.file("settings.json"), settings::SettingsStore::Sharing::thisProcess,
                                  [](const std::string&) {});
    // Settings with nothing stored load as an empty directory, not as an error.
    EXPECT_EQ(RelayDirectory::load(store), RelayDirectory{});
    RelayDirectory directory;
    directory.relays = {{key(1), {"198.51.100.1:47021", "[2001:db8::1]:47021"}}};
    directory.relayFor = {key(2)};
    directory.save(store);
    EXPECT_EQ(RelayDirectory::load(store), directory);
    // The content is the same valid encoding as before, but stored as a string value and not as
    // data, so only the type can make the load come back empty.
    store.set(RelayDirectory::settingsKey, settings::Value(std::string(RelayDirectory::encode(directory))));
    EXPECT_EQ(RelayDirectory::load(store), RelayDirectory{}) << "a text value reads as nothing";
    // In turn: relayFor is missing, a relay has no endpoints, the top level is an array, and the
    // text is cut short. Each one fails as a whole, with no partial directory.
    for (const char* bad : {R"({"relays":[]})", R"({"relays":[{"identityKey":"AQ=="}],"relayFor":[]})", "[]", "{"}) {
        EXPECT_FALSE(RelayDirectory::decode(bad)) << bad;
    }
}

}  // namespace relay_directory_test
}  // namespace qm::mesh
