// The STUN lookup: never without "stun", one lookup at a time, a retry a minute after nothing
// resolved, and resolved servers handed to every engine that has none.
#include <gtest/gtest.h>

#include "daemon/net/stun_lookup.h"
#include "tests/daemon/net/workers.h"
#include "tests/daemon/node/fake_node.h"

namespace quillmere_net::daemon {
namespace {

using std::chrono::seconds;

// Drives StunLookup by hand with invented times, a scripted resolver and held workers. attach_at
// both starts a lookup and collects its result, so a result produced by run_all reaches the node
// only at the next attach_at. Time moves only through the Instant passed in, which lets the retry
// delay be checked to the second without waiting.
json::SocketAddress addr(const std::string& t) { return *json::parse_socket_address(t); }

TEST(DaemonStunLookup, ResolvesOnceAndFeedsRebuiltNodes) {
    test::HeldWorkers workers;
    std::vector<std::vector<std::string>> asked;
    // The resolver runs inside the held worker, so asked stays empty until run_all.
    StunLookup lookup(
        [&](const std::vector<std::string>& names) {
            asked.push_back(names);
            return std::vector{addr("127.0.0.1:3478"), addr("[::1]:19302")};
        },
        workers.spawn(), {"stun.one:3478", "stun.two:19302"});
    test::FakeNode node;
    const Instant t0{};

    lookup.attach_at(node, false, t0);
    EXPECT_EQ(workers.started, 0);  // "stun" off: no lookup at all

    lookup.attach_at(node, true, t0);
    EXPECT_EQ(workers.started, 1);
    lookup.attach_at(node, true, t0 + seconds(1));  // still in flight: no second lookup
    EXPECT_EQ(workers.started, 1);
    EXPECT_TRUE(node.stun.empty());

    workers.run_all();
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"stun.one:3478", "stun.two:19302"}}));
    lookup.attach_at(node, true, t0 + seconds(2));
    EXPECT_EQ(node.stun, (std::vector{addr("127.0.0.1:3478"), addr("[::1]:19302")}));
    lookup.attach_at(node, true, t0 + seconds(3));
    EXPECT_EQ(node.stun_sets, 1);  // the engine holds them already

    // A new node starts without servers and gets the two already resolved; the count of started
    // workers stays at 1.
    test::FakeNode rebuilt;
    lookup.attach_at(rebuilt, true, t0 + seconds(4));
    EXPECT_EQ(rebuilt.stun.size(), 2u);
    EXPECT_EQ(workers.started, 1);
}

TEST(DaemonStunLookup, NothingResolvedRetriesAfterAMinute) {
    test::HeldWorkers workers;
    int calls = 0;
    StunLookup lookup(
        [&](const std::vector<std::string>&) -> std::vector<json::SocketAddress> {
            // The first call resolves nothing and the second throws, which covers both ways a
            // lookup can end without servers.
            if (++calls == 2) throw std::runtime_error("resolver broke");
            return {};
        },
        workers.spawn(), {"nowhere.invalid:3478"});
    test::FakeNode node;
    const Instant t0{};
    lookup.attach_at(node, true, t0);
    workers.run_all();
    lookup.attach_at(node, true, t0 + seconds(1));  // empty list collected
    EXPECT_FALSE(lookup.in_flight());
    // The minute counts from when the empty list was collected, at 1 s, so 60 s is one second
    // early and 61 s is due.
    lookup.attach_at(node, true, t0 + seconds(60));
    EXPECT_EQ(workers.started, 1);
    lookup.attach_at(node, true, t0 + seconds(61));
    EXPECT_EQ(workers.started, 2);

    workers.run_all();  // this worker ends without an answer
    lookup.attach_at(node, true, t0 + seconds(62));
    EXPECT_FALSE(lookup.in_flight());
    // The broken worker was noticed at 62 s, so the next try is due at 122 s.
    lookup.attach_at(node, true, t0 + seconds(121));
    EXPECT_EQ(workers.started, 2);
    lookup.attach_at(node, true, t0 + seconds(122));
    EXPECT_EQ(workers.started, 3);
    EXPECT_TRUE(node.stun.empty());
}

TEST(DaemonStunLookup, WithServersNeedsNoLookup) {
    test::FakeNode node;
    auto lookup = StunLookup::with_servers({addr("127.0.0.1:3478")});
    lookup.attach_at(node, true, Instant{});
    EXPECT_EQ(node.stun, std::vector{addr("127.0.0.1:3478")});
    EXPECT_FALSE(lookup.in_flight());
}

TEST(DaemonStunLookup, ResolvesNumericNamesWithoutTheNetwork) {
    // The entry that can't be parsed is left out and the others keep their order. An IPv6 address
    // without brackets is split at its last colon, so "::1:5" is ::1 with port 5.
    const auto got = StunLookup::resolve_names({"127.0.0.1:3478", "not a name", "[::1]:19302", "::1:5"});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text(), "127.0.0.1:3478");
    EXPECT_EQ(got[1].text(), "[::1]:19302");
    EXPECT_EQ(got[2].text(), "[::1]:5");
}

}  // namespace
}  // namespace quillmere_net::daemon
