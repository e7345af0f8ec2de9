/*
 * Feeds counters to the replay window and checks which it takes: new ones ahead of the newest or
 * at most `window_size` behind it, each once, and none from `reject_after_messages` up. A table
 * covers the edges, a long stream the steady state.
 */
#include <gtest/gtest.h>

#include "core/wg/replay_window.h"

namespace quillmere_net::wg {
namespace {

constexpr std::uint64_t W = ReplayWindow::window_size;

struct Step {
    std::uint64_t counter;
    bool accepted;
};

// Each row is fed to a fresh window in order; each step states whether it is accepted.
TEST(WgReplayWindow, ClassicTable) {
    // With W + 100 the newest, 100 is exactly W behind and still taken, while 99 is one too far.
    // Counters 5 and 5 + 64 * blocks differ by a whole turn of the blocks, so a bit left from the
    // first would refuse the second.
    const std::vector<std::pair<const char*, std::vector<Step>>> table = {
        {"in order", {{0, true}, {1, true}, {2, true}, {3, true}}},
        {"duplicates", {{0, true}, {0, false}, {5, true}, {5, false}, {4, true}, {4, false}}},
        {"out of order inside the window", {{10, true}, {7, true}, {9, true}, {8, true}, {7, false}}},
        {"far behind", {{W + 100, true}, {99, false}, {100, true}, {100, false}}},
        {"far ahead then old", {{1, true}, {1'000'000, true}, {2, false}, {1'000'000 - W, true},
                                {1'000'000 - W - 1, false}}},
        {"window wrap clears stale bits",
         {{5, true}, {5 + 64 * ReplayWindow::blocks, true}, {5 + 64 * ReplayWindow::blocks, false},
          {5 + 64 * (ReplayWindow::blocks - 1), true}}},
        {"jump by exactly one block", {{63, true}, {127, true}, {64, true}, {63, false}}},
        {"counter limit", {{reject_after_messages - 1, true}, {reject_after_messages, false},
                           {~std::uint64_t{0}, false}, {reject_after_messages - 2, true}}},
    };
    for (const auto& [name, steps] : table) {
        ReplayWindow w;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // check() must not mark the counter, or the accept() after it would see a duplicate.
            EXPECT_EQ(w.check(steps[i].counter), steps[i].accepted) << name << " step " << i;
            EXPECT_EQ(w.accept(steps[i].counter), steps[i].accepted) << name << " step " << i;
        }
    }
}

// Every counter of a long, shuffled-within-the-window stream is accepted exactly once.
TEST(WgReplayWindow, LongReorderedStreamAcceptsEachCounterOnce) {
    ReplayWindow w;
    std::uint64_t accepted = 0;
    for (std::uint64_t base = 0; base < 100'000; base += 16) {
        // The body sees k from 15 down to 0, so each group arrives backwards.
        for (std::uint64_t k = 16; k-- > 0;) accepted += w.accept(base + k);
        accepted += w.accept(base + 3);  // a duplicate of each group
    }
    // 6250 groups of 16; the duplicates add nothing.
    EXPECT_EQ(accepted, 100'000u);
}

}  // namespace
}  // namespace quillmere_net::wg
