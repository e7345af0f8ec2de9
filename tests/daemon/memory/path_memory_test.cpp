// "paths.json": ageing, refreshing, forgetting removed peers, and the private-file rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/keys/key_text.h"
#include "daemon/memory/path_memory.h"
#include "tests/daemon/node/fake_node.h"
#include "tests/core/daemon_config/peer_fixtures.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

using test::key_of;

// The key has to be real hex because the entries are matched by key; the name plays no part in
// these tests.
PeerEntry peer(const Key32& key) {
    PeerEntry p;
    p.name = "p";
    p.public_key = keys::hex(key);
    return p;
}

using test::addr;

// update_at returns true when the entries changed. The steps share one memory and one node, so
// each starts from what the step before left behind.
TEST(DaemonPathMemory, UpdateAgesRefreshesAndForgets) {
    const std::uint64_t now = 1'000'000;
    test::FakeNode node;
    const std::vector<PeerEntry> peers = {peer(key_of(1)), peer(key_of(2))};
    PathMemory m;

    // An entry lives for less than a day: at 86399 seconds it is kept and nothing changes, at
    // 86400 it is dropped and the call reports a change.
    m.entries[key_of(2)] = {addr("2.2.2.2:2"), now - 86399};
    EXPECT_FALSE(m.update_at(node, peers, now));
    m.entries[key_of(2)].seen = now - 86400;
    EXPECT_TRUE(m.update_at(node, peers, now));
    EXPECT_TRUE(m.entries.empty());

    node.paths[key_of(1)] = Path::direct(addr("1.1.1.1:1"), std::chrono::milliseconds(5));
    EXPECT_TRUE(m.update_at(node, peers, now));
    EXPECT_EQ(m.entries.at(key_of(1)), (Remembered{addr("1.1.1.1:1"), now}));
    // While the address stays the same, "seen" moves forward once it is 600 seconds old. At 599
    // the entry is left as it was, so there is nothing new to save.
    EXPECT_FALSE(m.update_at(node, peers, now + 599));
    EXPECT_TRUE(m.update_at(node, peers, now + 600));
    EXPECT_EQ(m.entries.at(key_of(1)).seen, now + 600);
    node.paths[key_of(1)] = Path::direct(addr("1.1.1.1:9"));
    EXPECT_TRUE(m.update_at(node, peers, now + 601));  // another address is taken at once

    // A "seen" in the future counts as age 0; a peer no longer configured is forgotten.
    m.entries[key_of(2)] = {addr("2.2.2.2:2"), now + 5000};
    // The entry is dated 4399 seconds after this call's time. Plain unsigned subtraction would
    // wrap to a huge age and drop it, which would return true here.
    EXPECT_FALSE(m.update_at(node, peers, now + 601));
    EXPECT_TRUE(m.update_at(node, {peers[0]}, now + 601));
    EXPECT_FALSE(m.entries.count(key_of(2)));

    // Relayed paths are not remembered.
    node.paths[key_of(1)] = Path::through_service();
    // An empty memory shows that the relayed path adds nothing; the older one still holds a direct
    // address for this peer.
    PathMemory fresh;
    EXPECT_FALSE(fresh.update_at(node, peers, now));
}

// Saves two entries, loads them into a second memory and hands that one to a new node.
TEST(DaemonPathMemory, SurvivesARestartAndIsGivenToTheNewNode) {
    qm::test::TempDir dir;
    const std::string path = dir.file("paths.json");
    PathMemory m;
    m.entries[key_of(2)] = {addr("[2001:db8::2]:2"), 7};
    m.entries[key_of(1)] = {addr("1.1.1.1:1"), 8};
    ASSERT_TRUE(m.save(path));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The text is compared byte for byte: members come in key order, though key 2 was inserted
    // first, and there are no blanks between them.
    EXPECT_EQ(text, "{\"" + keys::hex(key_of(1)) + R"(":{"addr":"1.1.1.1:1","seen":8},")" + keys::hex(key_of(2)) +
                        R"(":{"addr":"[2001:db8::2]:2","seen":7}})");
    const PathMemory back = PathMemory::load(path);
    EXPECT_EQ(back.entries, m.entries);

    test::FakeNode node;
    node.add_peer(*peer_settings(peer(key_of(1))), {});
    // Entries for peers the node lacks are passed over, so key 2 is not handed on although it was
    // loaded.
    back.apply(node);
    ASSERT_EQ(node.remembered.size(), 1u);  // the engine knows only the first peer
    EXPECT_EQ(node.remembered[0].second.text(), "1.1.1.1:1");
}

TEST(DaemonPathMemory, LoadDropsBadMembersAndRefusesUnsafeFiles) {
    qm::test::TempDir dir;
    const std::string path = dir.file("paths.json");
    // This is the short array form, address then time, which load accepts as well as the object
    // form.
    const std::string good_member = "\"" + keys::hex(key_of(1)) + R"(": ["1.1.1.1:1", 3])";
    // A name of 63 digits is one short of a key. That member is dropped and the good one beside it
    // still loads.
    std::ofstream(path) << "{" << good_member << ",\"" << std::string(63, 'a') << R"(": {"addr": "2.2.2.2:2", "seen": 1}})";
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(PathMemory::load(path).entries.size(), 1u);

    ::chmod(path.c_str(), 0644);
    // The contents are those that just loaded, so the wider mode alone makes load refuse them.
    EXPECT_TRUE(PathMemory::load(path).entries.empty());
    ::chmod(path.c_str(), 0600);
    // Rewriting an existing file keeps its mode, so 0600 still holds and the contents decide. An
    // address that can't be parsed discards the whole file, the good member included.
    std::ofstream(path) << "{" << good_member << R"(, "x": {"addr": "host:1", "seen": 1}})";
    EXPECT_TRUE(PathMemory::load(path).entries.empty());
}

// The result follows the order of the configuration, 3 then 1, not the order of the keys. Peer 2
// is reached through another device and is left out.
TEST(DaemonPathMemory, KnownPathsListsDirectPathsInPeerOrder) {
    test::FakeNode node;
    DaemonConfig config;
    config.peers = {peer(key_of(3)), peer(key_of(1)), peer(key_of(2))};
    node.paths[key_of(1)] = Path::direct(addr("1.1.1.1:1"));
    node.paths[key_of(3)] = Path::direct(addr("3.3.3.3:3"));
    node.paths[key_of(2)] = Path::through_device(key_of(9));
    const auto list = known_paths(node, config);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, key_of(3));
    EXPECT_EQ(list[1].second.text(), "1.1.1.1:1");
}

}  // namespace
}  // namespace quillmere_net::daemon
