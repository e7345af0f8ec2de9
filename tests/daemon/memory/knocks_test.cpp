// "knocks.json": which knocks are kept, which are fresh, and that each is given to a node once.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/keys/key_text.h"
#include "daemon/memory/knocks.h"
#include "tests/daemon/node/fake_node.h"
#include "tests/core/daemon_config/peer_fixtures.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

using test::key_of;
using test::peer;

// Builds one member of "peers" as text. The candidates go in as raw JSON, so a test can pass
// malformed addresses or a long list.
std::string knock(const Key32& key, std::uint64_t sent, const std::string& candidates = R"(["1.2.3.4:5"])") {
    return "\"" + keys::hex(key) + R"(": {"candidates": )" + candidates + R"(, "sent": )" + std::to_string(sent) + "}";
}

// Wraps the members in a whole file and parses it. A parse failure is recorded but the test goes
// on with an empty file, since a fatal ASSERT can't be used in a function that returns a value.
KnockFile file_of(const std::string& members) {
    auto f = KnockFile::parse(R"({"peers": {)" + members + "}}");
    EXPECT_TRUE(f);
    return f.value_or(KnockFile{});
}

// Several words may name one kind, such as "lan" and "host". The match is exact: a capital letter,
// a trailing space or an empty word gives no kind.
TEST(DaemonKnocks, CandidateKindWords) {
    using candidates::CandidateKind;
    const std::pair<const char*, std::optional<CandidateKind>> cases[] = {
        {"lan", CandidateKind::lan}, {"host", CandidateKind::lan}, {"ipv6", CandidateKind::ipv6},
        {"mapped", CandidateKind::mapped}, {"srflx", CandidateKind::reflexive},
        {"reflexive", CandidateKind::reflexive}, {"prflx", CandidateKind::peer_reflexive},
        {"peer-reflexive", CandidateKind::peer_reflexive}, {"configured", CandidateKind::configured},
        {"Host", std::nullopt}, {"lan ", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(candidates::kind_from_word(text), kind) << text;
}

// What can't be used is dropped piece by piece while the rest of the file stays. Of 20 addresses
// the first 16 are kept, so the last one in the table is 10.0.0.16.
TEST(DaemonKnocks, SetKeepsUsableMembersOnly) {
    std::string twenty = "[";
    for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i) + ":1\"";
    twenty += "]";
    Knocks k;
    const Key32 upper_key = key_of(0xAB);
    std::string upper_name = keys::hex(upper_key);
    for (auto& c : upper_name) c = static_cast<char>(std::toupper(c));
    // Five members go in and two entries come out: the second key has no usable address, "nokey"
    // is not a key, and the last two members spell the same key in different case.
    k.set(file_of(knock(key_of(1), 10, twenty) + "," + knock(key_of(2), 10, R"(["mac.local:5", "x"])") + "," +
                  R"("nokey": {"candidates": ["1.1.1.1:1"], "sent": 1},)" + "\"" + upper_name +
                  R"(": {"candidates": ["9.9.9.9:9"], "sent": 1},)" + knock(upper_key, 2, R"(["8.8.8.8:8", "bad", "[::1]:7"])")));
    ASSERT_EQ(k.table().size(), 2u);
    EXPECT_EQ(k.table().at(key_of(1)).addresses.size(), 16u);
    EXPECT_EQ(k.table().at(key_of(1)).addresses.back().text(), "10.0.0.16:1");
    // Upper-case names sort before lower-case ones, so the lower-case spelling comes later and wins.
    EXPECT_EQ(k.table().at(upper_key).sent, 2u);
    // Three candidates were listed and "bad" was dropped, which leaves the IPv4 and the IPv6
    // address.
    EXPECT_EQ(k.table().at(upper_key).addresses.size(), 2u);

    // A member with no "sent" and no candidates fails the whole parse, unlike the bad name above,
    // which costs just its own entry. An object without "peers" is still a valid file.
    EXPECT_FALSE(KnockFile::parse(R"({"peers": {"x": {"candidates": []}}})"));
    EXPECT_TRUE(KnockFile::parse("{}"));
}

// A knock is handed over when it is fresh, its device is configured and the node knows that
// device. apply returns how many were handed over in that call.
TEST(DaemonKnocks, GivesFreshKnocksOfConfiguredPeersOnce) {
    const std::uint64_t now = 10000;
    struct Case {
        std::uint64_t sent;
        bool given;
    };
    // Both ends of the window are inclusive: with now at 10000, a knock may be 900 seconds old
    // (9100) or 60 seconds ahead (10060), and one second more on either side is refused. Each case
    // has its own node and Knocks, so nothing given earlier affects it.
    for (const Case c : {Case{9100, true}, Case{9099, false}, Case{10060, true}, Case{10061, false}}) {
        test::FakeNode node;
        node.add_peer(*peer_settings(peer("a", key_of(1))), {});
        Knocks k;
        k.set(file_of(knock(key_of(1), c.sent)));
        EXPECT_EQ(k.apply(node, {peer("a", key_of(1))}, now), c.given ? 1 : 0) << c.sent;
    }

    test::FakeNode node;
    const std::vector<PeerEntry> peers = {peer("a", key_of(1)), peer("b", key_of(2))};
    node.add_peer(*peer_settings(peers[0]), {});  // b is configured but unknown to the engine
    Knocks k;
    const auto file = file_of(knock(key_of(1), now) + "," + knock(key_of(2), now) + "," + knock(key_of(3), now));
    k.set(file);
    EXPECT_EQ(k.apply(node, {}, now), 0);
    // Three knocks are waiting, but b is missing from the node and the third key is missing from
    // the peers, so one is given.
    EXPECT_EQ(k.apply(node, peers, now), 1);
    EXPECT_EQ(node.peer_candidates.at(key_of(1)), (std::vector<std::string>{"1.2.3.4:5"}));
    EXPECT_FALSE(node.peer_candidates.count(key_of(3)));  // not configured

    // Setting the same knocks again must not make them new: the one already given, with the same
    // "sent", stays given.
    k.set(file);  // the host rewrote the file unchanged
    EXPECT_EQ(k.apply(node, peers, now), 0);
    node.add_peer(*peer_settings(peers[1]), {});
    EXPECT_EQ(k.apply(node, peers, now), 1);  // b's knock was kept for the next try

    // After a rebuild nothing counts as given, so both peers' knocks go out again without the file
    // being read anew.
    k.rebuilt();
    EXPECT_EQ(k.apply(node, peers, now), 2);
    // A later "sent" marks a different knock, so it is given although this key had one before.
    k.set(file_of(knock(key_of(1), now + 1)));  // a new knock of the same device
    EXPECT_EQ(k.apply(node, peers, now), 1);
}

TEST(DaemonKnocks, ReadBoundsAndEmptiesOnBadFiles) {
    qm::test::TempDir dir;
    const std::string path = dir.file("knocks.json");
    Knocks k;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // read opens the file.
    std::ofstream(path) << R"({"peers": {)" << knock(key_of(1), 5) << "}}";
    k.read(path);
    EXPECT_EQ(k.table().size(), 1u);

    // The table held one peer until now. Text that doesn't parse empties it rather than leaving
    // the earlier knocks in force.
    std::ofstream(path) << "{";
    k.read(path);
    EXPECT_TRUE(k.table().empty());

    // A file over 1 MiB is not read at all.
    std::ofstream(path) << R"({"peers": {)" << knock(key_of(1), 5) << "}" << std::string(1024 * 1024, ' ') << "}";
    // The padding is blanks inside the outer object, so the text is still valid JSON and its size
    // is what keeps the peer out.
    k.read(path);
    EXPECT_TRUE(k.table().empty());

    ::unlink(path.c_str());
    // The old file had to be unlinked first, because mkfifo fails on a name that exists. A plain
    // open for reading would wait here for a writer.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    k.read(path);  // a FIFO neither blocks nor counts
    EXPECT_TRUE(k.table().empty());

    // Nor does a link, even to a good knock file: root would send wherever it pointed.
    const std::string elsewhere = dir.file("elsewhere.json");
    std::ofstream(elsewhere) << R"({"peers": {)" << knock(key_of(1), 5) << "}}";
    ::unlink(path.c_str());
    // The target holds a knock that loads from a regular file, so the empty table comes from the
    // link itself.
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    k.read(path);
    EXPECT_TRUE(k.table().empty());
}

}  // namespace
}  // namespace quillmere_net::daemon
