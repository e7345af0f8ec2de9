// A one-shot flag for turning the first of several racing callbacks into the result of a wait:
// exactly one caller of fire() gets true. Thread-safe; has its own lock.
#pragma once

#include <mutex>

namespace qm::channel {

class OnceFlag {
public:
    // True for the first caller only.
    bool fire() {
        std::lock_guard guard(lock_);
        const bool first = !fired_;
        fired_ = true;
        return first;
    }
    bool fired() const {
        std::lock_guard guard(lock_);
        return fired_;
    }

private:
    mutable std::mutex lock_;
    bool fired_ = false;
};

}  // namespace qm::channel
