// A way onto an executor that its owner can shut. Work that finishes on other threads (a
// channel's events, a connection attempt's end, a helper thread's report) holds the gate
// instead of the executor and posts through it. Once the owner has closed the gate nothing
// more reaches the executor, and close() returns only after a post already on its way has
// been handed over, so the executor may be destroyed right after. The owner closes it when it
// goes; the gate itself lives as long as the last callback holding it.
#pragma once

#include "kit/runtime/executor.h"

#include <functional>
#include <memory>
#include <mutex>

namespace qm::runtime {

class ExecutorGate {
public:
    explicit ExecutorGate(Executor& executor) : executor_(&executor) {}
    ExecutorGate(const ExecutorGate&) = delete;
    ExecutorGate& operator=(const ExecutorGate&) = delete;

    static std::shared_ptr<ExecutorGate> make(Executor& executor) { return std::make_shared<ExecutorGate>(executor); }

    // Runs `work` on the executor, unless closed: then it is dropped (destroyed on the calling
    // thread) and the answer is false. Any thread.
    bool post(std::function<void()> work);
    // Nothing posts after this returns. Any thread but one running a post through this gate.
    void close();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    Executor* executor_;  // none once closed
};

}  // namespace qm::runtime
