// What the board tests share: running one of a board's tasks to its end, and secrets as hex.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "kit/mesh/service_knocks.h"
#include "kit/runtime/manual_executor.h"
#include "kit/runtime/task.h"

namespace qm::rendezvous::board_test {

// Runs `task` on a private executor until it ends; for boards whose steps never wait.
template <class T>
T await(runtime::Task<T> task) {
    runtime::ManualExecutor executor;
    std::optional<T> result;
    runtime::spawn(executor, [](runtime::Task<T> task, std::optional<T>& out) -> runtime::Task<void> {
        out.emplace(co_await std::move(task));
    }(std::move(task), result));
    while (!result && executor.runReady() > 0) {
    }
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

inline std::string toHex(std::span<const std::uint8_t> bytes) { return mesh::hexKey(bytes); }

}  // namespace qm::rendezvous::board_test
