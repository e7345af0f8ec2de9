#include "kit/console_history/scrollback.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>

namespace qm::console_history {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes run(std::uint8_t from, std::size_t count) {
    Bytes out(count);
    std::iota(out.begin(), out.end(), from);
    return out;
}

TEST(ConsoleScrollback, TrimsInBatchesAndAnswersFromWhatIsHeld) {
    ConsoleScrollback empty(8);
    EXPECT_EQ(empty.since(0), std::make_pair(std::uint64_t(0), Bytes{}));

    ConsoleScrollback s(8);
    s.append(run(0, 10));  // within 8 + 8/4
    EXPECT_EQ(s.bytes().size(), 10u);
    EXPECT_EQ(s.start(), 0u);
    s.append(run(10, 1));
    EXPECT_EQ(s.bytes(), run(3, 8));
    EXPECT_EQ(s.start(), 3u);
    EXPECT_EQ(s.total(), 11u);
    EXPECT_EQ(s.since(0), std::make_pair(std::uint64_t(3), run(3, 8)));
    EXPECT_EQ(s.since(5), std::make_pair(std::uint64_t(5), run(5, 6)));
    EXPECT_EQ(s.since(11), std::make_pair(std::uint64_t(11), Bytes{}));
    EXPECT_EQ(s.since(99), std::make_pair(std::uint64_t(11), Bytes{}));

    ConsoleScrollback none(0);
    none.append(run(0, 5));
    none.append(run(0, 1));
    EXPECT_TRUE(none.bytes().empty());
    EXPECT_EQ(none.total(), 6u);
    EXPECT_EQ(none.since(0), std::make_pair(std::uint64_t(6), Bytes{}));
}

TEST(ConsoleScrollback, ReplayMatchesTheLiveStreamAtTheSameOffsets) {
    // What a viewer attached from the start recorded, against what a late one gets replayed.
    ConsoleScrollback s(524288);
    Bytes live;
    for (std::size_t i = 0; i < 700; ++i) {
        const Bytes chunk(1000 + i % 97, static_cast<std::uint8_t>(i));
        s.append(chunk);
        live.insert(live.end(), chunk.begin(), chunk.end());
        ASSERT_LE(s.bytes().size(), 524288u + 131072u);
    }
    const auto [from, data] = s.since(0);
    EXPECT_EQ(from, s.total() - data.size());
    EXPECT_GE(data.size(), 524288u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), live.begin() + static_cast<std::ptrdiff_t>(from)));
}

TEST(ConsoleReceiver, ShowsNewBytesOnceAndMarksGaps) {
    using D = ConsoleReceiver::Delivery;
    ConsoleReceiver r;
    EXPECT_EQ(r.accept(0, run(0, 3)), D(ConsoleReceiver::Show{run(0, 3)}));
    EXPECT_EQ(r.received(), 3u);
    EXPECT_EQ(r.accept(0, run(0, 6)), D(ConsoleReceiver::Show{run(3, 3)}));
    EXPECT_EQ(r.received(), 6u);
    EXPECT_EQ(r.accept(2, run(2, 2)), D(ConsoleReceiver::Nothing{}));
    EXPECT_EQ(r.accept(10, run(10, 2)), D(ConsoleReceiver::GapThenShow{run(10, 2)}));
    EXPECT_EQ(r.received(), 12u);
    EXPECT_EQ(r.accept(12, {}), D(ConsoleReceiver::Nothing{}));
    EXPECT_EQ(r.accept(20, {}), D(ConsoleReceiver::GapThenShow{}));
    EXPECT_EQ(r.received(), 20u);
    r.reset();
    EXPECT_EQ(r.accept(0, run(0, 4)), D(ConsoleReceiver::Show{run(0, 4)}));
}

TEST(ConsoleReceiver, ChunkPastTheLastOffsetIsIgnored) {
    ConsoleReceiver r;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(r.accept(max - 1, run(0, 2)), ConsoleReceiver::Delivery(ConsoleReceiver::Nothing{}));
    EXPECT_EQ(r.received(), 0u);
    // Ending exactly at 2^64 - 1 is still a chunk.
    EXPECT_EQ(r.accept(max - 1, run(0, 1)), ConsoleReceiver::Delivery(ConsoleReceiver::GapThenShow{run(0, 1)}));
    EXPECT_EQ(r.received(), max);
}

}  // namespace
}  // namespace qm::console_history
