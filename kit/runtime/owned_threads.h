// Threads that do blocking work for an object living on an executor and report back to it, with
// that object as their owner. Once the owner closes them, nothing they post reaches the executor
// any more (the executor may already be gone), their stop flag is up, and the destructor waits
// for every one of them to end. Work that takes long checks the stop flag where it can.
#pragma once

#include "kit/runtime/executor.h"
#include "kit/runtime/executor_gate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qm::runtime {

class OwnedThreads {
public:
    explicit OwnedThreads(Executor& executor);
    ~OwnedThreads();
    OwnedThreads(const OwnedThreads&) = delete;
    OwnedThreads& operator=(const OwnedThreads&) = delete;

    // Runs `work` on a thread of its own; threads that have ended are joined here. Nothing is
    // started once closed. The owner's thread.
    void start(std::function<void()> work);
    // Runs `work` on the executor, unless closed: then it is dropped and the answer is false, so
    // the caller can undo what only the report would have cleaned up. Any thread.
    bool post(std::function<void()> work);
    // Raised by close(); long work stops at its next look. Any thread.
    const std::atomic<bool>& stopFlag() const { return shared_->stop; }
    // Ends every report to the executor and raises the stop flag; then waits for the threads.
    // The owner's thread; also run by the destructor.
    void close();

    // Threads started and not yet joined (the owner's thread).
    std::size_t running();

private:
    struct Shared {
        explicit Shared(Executor& executor) : gate(executor) {}
        ExecutorGate gate;
        std::atomic<bool> stop{false};
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void reap();

    std::shared_ptr<Shared> shared_;
    std::vector<Worker> workers_;
};

}  // namespace qm::runtime
