// Finishing a task from code that has no running executor (a check run from the command line, a
// test): the task runs on a manual executor from the calling thread, which waits in real time for
// the work other threads post to it (a network request's answer).
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "kit/runtime/manual_executor.h"
#include "kit/runtime/task.h"

namespace qm::runtime {

// Runs `task` on `executor` until it ends, waiting at most `limit`; none when it did not end.
template <class T>
std::optional<T> runToEnd(ManualExecutor& executor, Task<T> task, std::chrono::milliseconds limit) {
    std::optional<T> result;
    spawn(executor, [](Task<T> task, std::optional<T>& out) -> Task<void> {
        out.emplace(co_await std::move(task));
    }(std::move(task), result));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!result && std::chrono::steady_clock::now() < deadline) {
        if (executor.runReady() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
}

}  // namespace qm::runtime
