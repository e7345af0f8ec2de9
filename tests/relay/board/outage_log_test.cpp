// What the board's log says while its database is down: the first failure, a count about once a
// minute while failures go on (whatever their texts), and one line when the database is back.
#include "relay/board/outage_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::relay::board {
namespace {

using namespace std::chrono_literals;

TEST(OutageLog, AnOutageIsOneLineACountAMinuteAndOneLineWhenItEnds) {
    std::vector<std::string> lines;
    OutageLog log([&](const std::string& line) { lines.push_back(line); });
    const auto start = OutageLog::Clock::time_point{} + 1000s;
    log.answered(start);
    EXPECT_TRUE(lines.empty());

    // Two texts in turn, twice a second, for two and a half minutes.
    for (int i = 0; i < 300; ++i)
        log.failed(i % 2 ? "cannot connect: refused" : "the database is not reachable", start + i * 500ms);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "note board: the database is not reachable");
    EXPECT_EQ(lines[1], "note board: still failing, 120 more time(s) in 60 s; the latest: the database is not reachable");
    EXPECT_EQ(lines[2], "note board: still failing, 120 more time(s) in 60 s; the latest: the database is not reachable");
    log.answered(start + 151s);
    log.answered(start + 152s);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "note board: the database answers again");

    // The next outage is told at once again.
    log.failed("cannot connect: refused", start + 200s);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "note board: cannot connect: refused");
}

// A server going down fails one connection while another's request, already running, still
// finishes: that answer does not end the outage, nor does one that began before a later failure.
TEST(OutageLog, OnlyWorkBegunAfterTheLatestFailureEndsTheOutage) {
    std::vector<std::string> lines;
    OutageLog log([&](const std::string& line) { lines.push_back(line); });
    const auto start = OutageLog::Clock::time_point{} + 1000s;
    log.failed("cannot connect: refused", start);
    log.answered(start - 10ms);
    log.failed("cannot connect: refused", start + 500ms);
    log.answered(start + 200ms);
    ASSERT_EQ(lines.size(), 1u);
    log.answered(start + 600ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "note board: the database answers again");
}

}  // namespace
}  // namespace qm::relay::board
