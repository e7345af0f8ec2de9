/*
 * Checks the ordering of on/off answers by their time: which of two wins, what time a new answer
 * gets, and when an off takes effect here. These are calls on plain values, with no state kept
 * between them.
 */
#include "core/service_answer/answer.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmere_net {
namespace {

TEST(ServiceAnswer, NewerAnswersWinAndRefusalsWinTies) {
    using service::Answer;
    struct Case {
        std::optional<Answer> current;
        Answer offered;
        bool wins;
    };
    // At time 100 a refusal beats a yes; the yes has to come at 101 to win again.
    const Case cases[] = {
        {std::nullopt, {true, 0}, true},
        {Answer{true, 100}, {false, 100}, true},
        {Answer{false, 100}, {true, 100}, false},
        {Answer{false, 100}, {true, 101}, true},
        {Answer{true, 100}, {true, 100}, false},  // identical: never
        {Answer{false, 100}, {false, 100}, false},
        {Answer{true, 100}, {false, 99}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(service::wins(c.offered, c.current), c.wins) << c.offered.at;
}

TEST(ServiceAnswer, GivenAnswersAlwaysMoveForward) {
    using service::Answer;
    const auto most = std::numeric_limits<std::uint64_t>::max();
    // A clock at 50 lags behind 80, so the answer is stamped 81 and wins over the one it replaces.
    EXPECT_EQ(service::given(true, 50, Answer{false, 80}), (Answer{true, 81}));
    EXPECT_EQ(service::given(false, 90, Answer{true, 80}), (Answer{false, 90}));
    EXPECT_EQ(service::given(true, 7, std::nullopt), (Answer{true, 7}));
    // The time stays at the maximum, as one more would wrap to 0.
    EXPECT_EQ(service::given(false, 5, Answer{true, most}).at, most);
    EXPECT_TRUE(service::wins(service::given(true, 50, Answer{false, 80}), Answer{false, 80}));

    EXPECT_EQ(service::off_here_at(10, Answer{true, 20}), 20u);
    EXPECT_EQ(service::off_here_at(30, Answer{true, 20}), 30u);
    EXPECT_EQ(service::off_here_at(10, std::nullopt), 10u);
}

}  // namespace
}  // namespace quillmere_net
