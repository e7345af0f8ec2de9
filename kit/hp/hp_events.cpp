#include "kit/hp/hp_events.h"

namespace qm::hp {

void HPEventQueue::yield(AppleHPEvent event) {
    {
        std::lock_guard guard(lock_);
        if (finished_) return;
        if (events_.size() >= capacity) events_.pop_front();
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void HPEventQueue::finish() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<AppleHPEvent> HPEventQueue::next(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return !events_.empty() || finished_; });
    if (events_.empty()) return std::nullopt;
    AppleHPEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

bool HPEventQueue::finished() const {
    std::lock_guard guard(lock_);
    return finished_;
}

}  // namespace qm::hp
