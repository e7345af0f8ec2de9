#include "kit/runtime/executor_gate.h"

namespace qm::runtime {

bool ExecutorGate::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        // Posting under the lock: close() cannot return, and the executor go, while a post is on its way.
        if (executor_) {
            executor_->post(std::move(work));
            return true;
        }
    }
    return false;  // `work` goes with this frame, outside the lock
}

void ExecutorGate::close() {
    std::lock_guard lock(mutex_);
    executor_ = nullptr;
}

bool ExecutorGate::closed() const {
    std::lock_guard lock(mutex_);
    return executor_ == nullptr;
}

}  // namespace qm::runtime
