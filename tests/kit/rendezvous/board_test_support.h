// What the board tests share: running one of a board's tasks to its end, and secrets as hex.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "kit/mesh/service_knocks.h"
#include "kit/runtime/run_to_end.h"
#include "kit/runtime/task.h"

namespace qm::rendezvous::board_test {

// Runs `task` on a private executor until it ends, waiting at most `limit` for a board whose
// answers come from a thread of its own.
template <class T>
T await(runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    runtime::ManualExecutor executor;
    auto result = runtime::runToEnd(executor, std::move(task), limit);
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

inline std::string toHex(std::span<const std::uint8_t> bytes) { return mesh::hexKey(bytes); }

}  // namespace qm::rendezvous::board_test
