/*
 * Exercises the mesh configuration from key to file. The first two bytes of a peer's public key
 * determine its overlay address, so add has to refuse peers whose addresses would collide, and the
 * DNS table pairs those addresses with labels made from peer names. Comparing two configurations
 * yields the peers to set and the keys to remove. Saving and loading work on one JSON file, where
 * loadForChange moves an unreadable file aside so that a later save cannot overwrite its contents.
 */
#include "kit/wire/mesh_types.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace qm::mesh {
namespace {

// The first two bytes decide the address; rest makes different keys that share one.
std::vector<std::uint8_t> key(std::uint8_t first, std::uint8_t second, std::uint8_t rest = 7) {
    std::vector<std::uint8_t> k(32, rest);
    k[0] = first;
    k[1] = second;
    return k;
}

MeshPeer peer(std::string name, std::vector<std::uint8_t> publicKey) {
    MeshPeer p;
    p.name = std::move(name);
    p.publicKey = std::move(publicKey);
    return p;
}

TEST(MeshConfig, OverlayAddressesFromKeys) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> v4 = {
        {key(0, 0), "10.77.0.1"},     {key(12, 1), "10.77.12.2"},   {key(255, 253), "10.77.255.254"},
        {key(3, 254), "10.77.3.1"},   {key(3, 255), "10.77.3.2"},   {{9}, "10.77.0.1"},
        {{}, "10.77.0.1"},
    };
    for (const auto& [k, address] : v4) EXPECT_EQ(MeshConfig::overlayAddress(k), address);
    EXPECT_EQ(MeshConfig::overlayAddress6(std::vector<std::uint8_t>(32, 0)), "fd71:6c6d:7265::");
    EXPECT_EQ(MeshConfig::overlayAddress6(key(0xab, 0xcd, 0)), "fd71:6c6d:7265:abcd::");
    EXPECT_EQ(MeshConfig::overlayAddress6(std::vector<std::uint8_t>{1, 2}), "fd71:6c6d:7265:102::");
}

TEST(MeshConfig, DnsLabelsAndTable) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"Lab\u2019s MacBook Pro", "labs-macbook-pro"}, {"B\u00fcro Mac", "b-ro-mac"}, {"****", "device"},
        {"  Mac  ", "mac"},                            {"a\r\nb", "a-b"},             {std::string(70, 'x'), std::string(63, 'x')},
    };
    for (const auto& [name, label] : labels) EXPECT_EQ(MeshConfig::dnsLabel(name), label) << name;

    MeshConfig config;
    // "Mac" and "mac" reduce to the same label, so the later peer gets the suffix -2. The order of
    // peers therefore decides who keeps the plain name.
    config.peers = {peer("Mac", key(1, 1)), peer("mac", key(2, 2)), peer("Phone", key(3, 3))};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"mac.quillmere", "10.77.1.2"}, {"mac-2.quillmere", "10.77.2.3"}, {"phone.quillmere", "10.77.3.4"}};
    EXPECT_EQ(config.dnsTable(), expected);
    EXPECT_EQ(config.hostname(key(2, 2)), "mac-2.quillmere");
    EXPECT_FALSE(config.hostname(key(9, 9)));
}

TEST(MeshConfig, AddKeepsOverlayAddressesApart) {
    MeshConfig config;
    // Three refusals: a key that is not 32 bytes long, a key on the exclusion list, and a key
    // whose address equals that of the own key passed as second argument.
    EXPECT_FALSE(config.add(peer("short", std::vector<std::uint8_t>(31, 1)), std::nullopt, {}));
    EXPECT_FALSE(config.add(peer("other", key(5, 5)), std::nullopt, {key(5, 5)}));
    EXPECT_FALSE(config.add(peer("own twin", key(8, 8, 1)), key(8, 8, 2), {}));
    ASSERT_TRUE(config.add(peer("first", key(4, 4, 1)), std::nullopt, {}));
    // The same first two bytes: the same address under another key.
    EXPECT_FALSE(config.add(peer("clash", key(4, 4, 2)), std::nullopt, {}));
    // The same key replaces its entry in place instead of clashing with its own address.
    ASSERT_TRUE(config.add(peer("renamed", key(4, 4, 1)), std::nullopt, {}));
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0].name, "renamed");
    // Second bytes 0 and 254 both give 10.77.4.1; 253 gives 10.77.4.254.
    EXPECT_TRUE(config.add(peer("wrap", key(4, 0)), std::nullopt, {}));
    EXPECT_FALSE(config.add(peer("wrapped", key(4, 254)), std::nullopt, {}));
    EXPECT_TRUE(config.add(peer("top", key(4, 253)), std::nullopt, {}));
}

TEST(MeshConfig, ChangesFromAnOldConfiguration) {
    MeshConfig old;
    auto a = peer("a", key(1, 1));
    auto b = peer("b", key(2, 2));
    b.isLighthouse = true;
    auto c = peer("c", key(3, 3));
    old.peers = {a, b, c};
    MeshConfig now;
    auto renamed = a;
    renamed.name = "A";
    auto demoted = b;
    demoted.isLighthouse = false;
    auto fresh = peer("d", key(4, 4));
    now.peers = {renamed, demoted, fresh};
    // A new name alone causes no change. The demoted lighthouse is in both lists, so removals have
    // to be applied before updates or it would end up missing. Vanished peers come ahead of
    // demoted ones in remove.
    const auto changes = now.changes(old);
    ASSERT_EQ(changes.update.size(), 2u);
    EXPECT_EQ(changes.update[0], demoted);
    EXPECT_EQ(changes.update[1], fresh);
    EXPECT_EQ(changes.remove, (std::vector<std::vector<std::uint8_t>>{c.publicKey, b.publicKey}));
}

TEST(MeshConfig, FileRoundTripAndUnreadableFileSetAside) {
    test::TempDir dir;
    const std::string path = dir.file("mesh.json");
    MeshConfig config;
    auto p = peer("Pocket", key(1, 2));
    p.endpoint = "192.0.2.1:47021";
    p.candidates = std::vector<std::string>{"192.0.2.1:47021"};
    p.candidatesUpdated = coding::Date{12.5};
    config.peers = {p, peer("Mac", key(3, 4))};
    config.hostedRelay = false;
    // save returns something truthy on failure, so false means the file was written.
    ASSERT_FALSE(config.save(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(MeshConfig::load(path), config);

    // Compact, Base64 keys, absent optional members left out.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // No value in this configuration contains a space, so one found here could come only from
    // formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["peers"][0]["candidatesUpdated"], 12.5);
    EXPECT_FALSE(json["peers"][1].contains("endpoint"));
    EXPECT_EQ(json["peers"][1]["publicKey"], "AwQHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");

    // Null optional members read as absent; unknown members are ignored.
    const auto lenient = MeshConfig::decode(R"({"peers":[{"name":"x","publicKey":"AQI=","isLighthouse":true,"endpoint":null,"new":1}]})");
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->peers[0].endpoint);
    // In turn: isLighthouse missing, peers not an array, peers missing, hostedRelay not a boolean,
    // cut-off JSON, and a key that is not Base64.
    for (const char* bad : {R"({"peers":[{"name":"x","publicKey":"AQI="}]})", R"({"peers":{}})", R"({"hostedRelay":true})",
                            R"({"peers":[],"hostedRelay":"yes"})", "{", R"({"peers":[{"name":"x","publicKey":"!","isLighthouse":true}]})"}) {
        EXPECT_FALSE(MeshConfig::decode(bad)) << bad;
    }

    std::ofstream(path, std::ios::trunc) << "{not json";
    // load hides the damage behind a default configuration; loadIfReadable reports it by returning
    // nothing.
    EXPECT_EQ(MeshConfig::load(path), MeshConfig{});
    EXPECT_FALSE(MeshConfig::loadIfReadable(path));
    // A file set aside earlier is already in the way and gets replaced by the newer unreadable
    // one.
    std::ofstream(path + ".unreadable") << "older";
    const auto forChange = MeshConfig::loadForChange(path);
    ASSERT_TRUE(forChange);
    EXPECT_EQ(*forChange, MeshConfig{});
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ifstream aside(path + ".unreadable");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), {}), "{not json");
    ASSERT_FALSE(forChange->save(path));
    EXPECT_EQ(MeshConfig::loadIfReadable(path), MeshConfig{});

    // A file that does not exist is a fresh start, while having no path at all is a failure for
    // loading and saving alike.
    EXPECT_EQ(MeshConfig::loadForChange(dir.file("none.json")), MeshConfig{});
    EXPECT_FALSE(MeshConfig::loadForChange(std::nullopt));
    EXPECT_TRUE(config.save(std::nullopt));
}

}  // namespace
}  // namespace qm::mesh
