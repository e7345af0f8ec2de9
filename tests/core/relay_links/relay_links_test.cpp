/*
 * Checks which on/off answer replaces another, how relay links change state and queue packets,
 * when answers are sent again, and when an own device may help. RelayLinks is driven through
 * reports such as opening, ready, traffic and closed, and its queries are read back after them.
 * Instants are passed in by the tests, so the 45 s limit and the hourly gaps are checked without
 * waiting.
 */
#include "core/relay_links/relay_links.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/relay_links/answer_rules.h"

namespace quillmere_net {
namespace {

using namespace std::chrono_literals;
using relay_links::Instant;
using relay_links::Key;

// An hour past the zero instant, so t0 differs from a default-constructed Instant.
const Instant t0 = Instant{} + std::chrono::hours(1);

// Keys differ only in their first byte, so equal arguments give equal keys.
Key key_of(std::uint8_t first) {
    Key k{};
    k[0] = first;
    return k;
}

TEST(RelayLinksAnswer, NewerAnswersWinAndRefusalsWinTies) {
    using service::Answer;
    struct Case {
        std::optional<Answer> current;
        Answer offered;
        bool wins;
    };
    // At an equal time of 100 a refusal replaces a yes, while a yes needs 101 to replace that
    // refusal. An empty current answer loses even to one given at 0.
    const Case cases[] = {
        {std::nullopt, {true, 0}, true},
        {Answer{true, 100}, {false, 100}, true},
        {Answer{false, 100}, {true, 100}, false},
        {Answer{false, 100}, {true, 101}, true},
        {Answer{true, 100}, {true, 100}, false},  // identical: never
        {Answer{false, 100}, {false, 100}, false},
        {Answer{true, 100}, {false, 99}, false},
    };
    // The offered answer is the first argument and the current one the second; swapping them
    // reverses the question.
    for (const Case& c : cases) EXPECT_EQ(service::wins(c.offered, c.current), c.wins) << c.offered.at;
}

TEST(RelayLinksAnswer, GivenAnswersAlwaysMoveForward) {
    using service::Answer;
    const auto most = std::numeric_limits<std::uint64_t>::max();
    // The clock, 50, is behind the current answer's 80, so the new answer gets 80 + 1 = 81. With
    // the clock at 90 it is used as it stands.
    EXPECT_EQ(service::given(true, 50, Answer{false, 80}), (Answer{true, 81}));
    EXPECT_EQ(service::given(false, 90, Answer{true, 80}), (Answer{false, 90}));
    EXPECT_EQ(service::given(true, 7, std::nullopt), (Answer{true, 7}));
    // Adding one to the largest value would wrap to 0 and make the newest answer look oldest, so
    // the time stays at the maximum.
    EXPECT_EQ(service::given(false, 5, Answer{true, most}).at, most);
    EXPECT_TRUE(service::wins(service::given(true, 50, Answer{false, 80}), Answer{false, 80}));

    // Takes the later of the clock and the current answer's time, without adding one: 10 against
    // 20 gives 20.
    EXPECT_EQ(service::off_here_at(10, Answer{true, 20}), 20u);
    EXPECT_EQ(service::off_here_at(30, Answer{true, 20}), 30u);
    EXPECT_EQ(service::off_here_at(10, std::nullopt), 10u);
}

TEST(RelayLinksBook, LinkStatesFollowTheReportsForKnownPeersOnly) {
    relay_links::RelayLinks links;
    const Key a = key_of(1), stranger = key_of(9);

    // The second argument tells whether the key is a known peer; reports for a stranger leave no
    // state behind.
    links.opening(stranger, false);
    EXPECT_FALSE(links.is_opening(stranger));
    links.opening(a, true);
    EXPECT_TRUE(links.is_opening(a));
    EXPECT_FALSE(links.ready(stranger, false));
    EXPECT_FALSE(links.is_ready(stranger));

    EXPECT_TRUE(links.ready(a, true));
    EXPECT_FALSE(links.is_opening(a));
    EXPECT_TRUE(links.is_ready(a));
    links.opening(a, true);  // a ready link is not opening again
    EXPECT_FALSE(links.is_opening(a));

    // Packets through the link: only from the link's own peer, only while ready.
    EXPECT_TRUE(links.accepts(a, a));
    EXPECT_FALSE(links.accepts(a, key_of(2)));
    EXPECT_FALSE(links.accepts(a, std::nullopt));
    EXPECT_FALSE(links.accepts(stranger, stranger));

    // A ready link is a path only once traffic came, and for 45 s after the last packet.
    EXPECT_FALSE(links.through_service(a, t0));
    // The limit is exclusive: traffic at t0 still counts at 44 s and no longer at 45 s.
    links.traffic(a, t0);
    EXPECT_TRUE(links.through_service(a, t0 + 44s));
    EXPECT_FALSE(links.through_service(a, t0 + 45s));
    // A second ready report keeps the traffic instant.
    links.ready(a, true);
    EXPECT_EQ(links.last_traffic(a), t0);
}

TEST(RelayLinksBook, ClosingTellsWhetherThePeerWasReachedThroughTheService) {
    relay_links::RelayLinks links;
    const Key a = key_of(1), b = key_of(2);
    links.ready(a, true);
    links.ready(b, true);
    // The limit of 3 covers all peers together. Two packets for a and one for b fill the queue, so
    // b's second packet is refused.
    ASSERT_TRUE(links.queue(a, {1}, 3));
    ASSERT_TRUE(links.queue(b, {2}, 3));
    ASSERT_TRUE(links.queue(a, {3}, 3));
    EXPECT_FALSE(links.queue(b, {4}, 3));
    // Sets the mark that closed() reports and clears, which is why the second close returns false.
    links.mark_used(a);

    EXPECT_TRUE(links.closed(a));
    EXPECT_FALSE(links.closed(a));  // a second close reports nothing
    EXPECT_FALSE(links.is_ready(a));
    auto next = links.next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, b);  // a's packets went with its link
    EXPECT_FALSE(links.next());

    // A removed peer's link closes without a report.
    links.ready(b, true);
    links.mark_used(b);
    // Clears both the used mark and the ready state, so a later close has nothing to report for
    // this peer.
    links.peer_removed(b);
    EXPECT_FALSE(links.used(b));
    EXPECT_FALSE(links.is_ready(b));
}

TEST(RelayLinksSchedule, ResendsDoubleThenGoHourly) {
    relay_links::AnswerSchedule s;
    EXPECT_FALSE(s.due(t0));
    s.start(t0);
    EXPECT_TRUE(s.due(t0));
    std::vector<long> gaps;
    Instant now = t0;
    for (int i = 0; i < 8; ++i) {
        s.sent(now);
        gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(*s.tell_at() - now).count());
        // Each resend is due exactly at tell_at and not a millisecond earlier. The loop then jumps
        // to that instant instead of sleeping.
        EXPECT_FALSE(s.due(*s.tell_at() - 1ms));
        now = *s.tell_at();
    }
    EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 3600, 3600, 3600}));
    // Eight sends were made but the count stops at 6, the first send that is followed by an hourly
    // gap.
    EXPECT_EQ(s.told(), 6u);
    s.start(now);  // a new answer starts over
    s.sent(now);
    EXPECT_EQ(*s.tell_at() - now, 2s);
    s.stop();
    EXPECT_FALSE(s.due(now + 10000s));
}

TEST(RelayLinksHelp, AnOwnDeviceMayHelpThroughAnotherLighthouseWithADirectAddress) {
    using relay_links::PeerView;
    const Key a = key_of(1), l1 = key_of(2), l2 = key_of(3);
    // After the key come the lighthouse flag and the direct-address flag. l1 is a lighthouse
    // without a direct address, so it cannot make help possible; l2 has both.
    std::vector<PeerView> peers = {{a, false, false}, {l1, true, false}};
    EXPECT_FALSE(relay_links::own_device_may_help(a, peers));  // lighthouse without a direct address
    peers.push_back({l2, true, true});
    EXPECT_TRUE(relay_links::own_device_may_help(a, peers));
    EXPECT_FALSE(relay_links::own_device_may_help(l2, peers));  // itself a lighthouse
    EXPECT_FALSE(relay_links::own_device_may_help(key_of(7), peers));  // not a peer
    EXPECT_FALSE(relay_links::own_device_may_help(a, {}));
}

}  // namespace
}  // namespace quillmere_net
