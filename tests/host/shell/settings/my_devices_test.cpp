// The My Devices page on tables: the three sections, the three passes for phones, the icon rules
// and the list's height.
#include "host/shell/settings/my_devices.h"
#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

#include <map>

namespace qm::host::views {
namespace {

// Fills the whole 32-byte key with one repeated byte, so the first byte alone tells peers apart.
// World's maps look peers up by that byte, so peers within one test need different numbers.
mesh::MeshPeer peer(std::string name, std::uint8_t key) {
    mesh::MeshPeer p;
    p.name = std::move(name);
    p.publicKey = KeyBytes(32, key);
    return p;
}

// The inputs of myDevicesSections, backed by maps a test can fill or change after construction,
// since the callbacks read them at call time. Those callbacks capture this object's address: a
// copied or moved World would still read the maps of the one it came from.
struct World {
    std::map<std::uint8_t, bool> computer;
    std::map<std::uint8_t, std::string> owner;
    std::map<std::uint8_t, mesh::DeviceHealth> health;
    MyDevicesFacts facts;

    World() {
        facts.displayName = "Studio";
        facts.networkRunning = true;
        // A key missing from the map reads as false, so a peer is a computer here only when a test
        // says so. The phones test relies on this for keys 4 and 5.
        facts.isComputer = [this](const mesh::MeshPeer& p) { return computer[p.publicKey[0]]; };
        facts.memberOwner = [this](const KeyBytes& k) -> std::optional<std::string> {
            auto found = owner.find(k[0]);
            return found == owner.end() ? std::nullopt : std::optional(found->second);
        };
        facts.health = [this](const KeyBytes& k) -> std::optional<mesh::DeviceHealth> {
            auto found = health.find(k[0]);
            return found == health.end() ? std::nullopt : std::optional(found->second);
        };
        // Ignores the key it is given: whichever device a connection goes through is called
        // "Office".
        facts.nameForKey = [](const std::string&) { return std::optional<std::string>("Office"); };
    }
};

TEST(MyDevicesPage, OnlyThisMacWithoutOtherDevices) {
    World world;
    const auto sections = myDevicesSections(world.facts);
    EXPECT_EQ(sections.thisMac.name, "Studio");
    EXPECT_EQ(sections.thisMac.detail, "This Mac");
    EXPECT_EQ(sections.thisMac.icon, "desktopcomputer");
    EXPECT_TRUE(sections.thisMac.online);
    EXPECT_FALSE(sections.thisMac.interactive);
    EXPECT_TRUE(sections.computers.empty());
    EXPECT_TRUE(sections.phones.empty());
}

TEST(MyDevicesPage, ComputerStatusRows) {
    World world;
    world.facts.peers = {peer("MacBook Air", 1), peer("Den", 2), peer("Attic", 3)};
    world.computer = {{1, true}, {2, true}, {3, true}};
    // Peer 1 is reached through another device, whose key "ff" is resolved by nameForKey, giving
    // "Through Office". Peer 2 has a reason for being unreachable, which picks its tooltip. Peer 3
    // has no health entry at all and gets the general tooltip.
    world.health[1] = {"device", "ff", std::nullopt};
    world.health[2] = {"none", std::nullopt, "no-address"};
    auto sections = myDevicesSections(world.facts);
    ASSERT_EQ(sections.computers.size(), 3u);
    const auto& online = sections.computers[0];
    EXPECT_EQ(online.detail, "Through Office");
    EXPECT_EQ(online.icon, "laptopcomputer");
    EXPECT_TRUE(online.online && online.interactive);
    EXPECT_EQ(online.tooltip, "View " + wording::givenName("MacBook Air") + "\u2019s screen");
    ASSERT_TRUE(online.computer);
    EXPECT_EQ(online.computer->name, "MacBook Air");
    EXPECT_EQ(sections.computers[1].detail, "Offline");
    EXPECT_EQ(sections.computers[1].tooltip, "No address is known for it: it may be off or asleep.");
    EXPECT_FALSE(sections.computers[1].interactive);
    EXPECT_EQ(sections.computers[1].icon, "desktopcomputer");
    EXPECT_EQ(sections.computers[2].tooltip, "This computer isn\u2019t reachable on the private network right now.");

    // The health entries stay as they were, so this shows that the network being off outweighs
    // them: even peer 1 loses its detail, its click and its computer.
    world.facts.networkRunning = false;
    sections = myDevicesSections(world.facts);
    for (const auto& row : sections.computers) {
        EXPECT_EQ(row.detail, "Private network off");
        EXPECT_FALSE(row.interactive);
        EXPECT_FALSE(row.computer);
    }
}

TEST(MyDevicesPage, PhonesComeFromThreePassesWithoutDuplicates) {
    World world;
    world.facts.peers = {peer("Anna\u2019s iPad", 4), peer("Phone on the network", 5)};
    // These fingerprints tie a network member to the trusted and connected lists. "fp-anna" is in
    // all three sources yet yields one row, the "mesh:" one, while "fp-net" is in neither list and
    // gets "Direct" from its health.
    world.owner = {{4, "fp-anna"}, {5, "fp-net"}};
    world.health[5] = {"direct", std::nullopt, std::nullopt};
    // "IPAD mini" in capitals still expects the iPad icon, so the name is matched without regard
    // to case.
    world.facts.trusted = {{"fp-anna", "Anna\u2019s iPad"}, {"fp-bob", "Bob"}, {"fp-carl", "IPAD mini"}};
    world.facts.connected = {{"c1", "fp-anna", "Anna\u2019s iPad"}, {"c2", "fp-bob", "Bob"}, {"c3", "fp-guest", "Guest"},
                             {"c4", "fp-guest", "Guest"}};
    auto phones = myDevicesSections(world.facts).phones;
    struct Row {
        std::string idStart, name, detail, icon;
        bool online;
    } expected[] = {
        {"mesh:", "Anna\u2019s iPad", "Connected", "ipad", true},  // member, no health: by its connection
        {"mesh:", "Phone on the network", "Direct", "iphone", true},
        {"trusted:fp-bob", "Bob", "Connected", "iphone", true},
        {"trusted:fp-carl", "IPAD mini", "Offline", "ipad", false},
        {"live:c3", "Guest", "Connected", "iphone", true},  // connected twice: one row
    };
    // Must stop the test on a mismatch: the loop below indexes expected by the phones' count and
    // would run past its end.
    ASSERT_EQ(phones.size(), std::size(expected));
    for (std::size_t i = 0; i < phones.size(); ++i) {
        // Compares just the start of the id, as the table leaves open what follows "mesh:".
        EXPECT_EQ(phones[i].id.rfind(expected[i].idStart, 0), 0u) << phones[i].id;
        EXPECT_EQ(phones[i].name, expected[i].name);
        EXPECT_EQ(phones[i].detail, expected[i].detail) << phones[i].name;
        EXPECT_EQ(phones[i].icon, expected[i].icon) << phones[i].name;
        EXPECT_EQ(phones[i].online, expected[i].online) << phones[i].name;
        EXPECT_FALSE(phones[i].interactive);
    }
    // Off the private network, a member phone falls back to its connection.
    world.facts.networkRunning = false;
    // Phone 5 still has its "direct" health and was never in the connected list, so it turns from
    // "Direct" to "Offline" because the network is off.
    world.facts.connected.clear();
    phones = myDevicesSections(world.facts).phones;
    EXPECT_EQ(phones[1].detail, "Offline");
    EXPECT_FALSE(phones[1].online);
}

TEST(MyDevicesPage, IconsAndListHeight) {
    // The name is decisive first: "my LAPTOP" stays a laptop at score 100. Otherwise the score
    // counts for this computer alone, with the border between 89 (laptop) and 90 (desktop);
    // another computer with score 10 is still a desktop.
    struct Row {
        std::string name;
        bool thisMac;
        unsigned score;
        std::string icon;
    } rows[] = {
        {"MacBook Air", false, 100, "laptopcomputer"}, {"Studio", false, 100, "desktopcomputer"},
        {"Studio", true, 89, "laptopcomputer"},        {"Studio", true, 90, "desktopcomputer"},
        {"Studio", false, 10, "desktopcomputer"},      {"my LAPTOP", true, 100, "laptopcomputer"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(computerIconName(row.name, row.thisMac, row.score), row.icon) << row.name << " " << row.score;
    // An empty list has no height rather than zero; 120 fits under the limit of 400 and is kept,
    // 900 is cut to 400.
    EXPECT_EQ(devicesListHeight(0, 400), std::nullopt);
    EXPECT_EQ(devicesListHeight(120, 400), 120);
    EXPECT_EQ(devicesListHeight(900, 400), 400);
}

}  // namespace
}  // namespace qm::host::views
