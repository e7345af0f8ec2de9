// The kernel's notices of link, address and route changes, read on the channel runtime (the
// network I/O threads) and handed to an executor as one "something changed" call: notices that
// arrive while a call is still waiting to run join it. The callee reads the new state itself
// (NetworkInfo, net::readPath) and asks NetworkChange whether it matters. Start and stop on the
// executor's thread; the callback runs there.
#pragma once

#include "kit/runtime/executor.h"

#include <functional>
#include <memory>

namespace qm::reach {

class NetworkNotices {
public:
    // Subscribes in the calling thread's network namespace; null when the kernel refuses.
    static std::shared_ptr<NetworkNotices> start(runtime::Executor& executor, std::function<void()> changed);
    ~NetworkNotices();
    // No call is made after stop() returns on the executor's thread.
    void stop();

    struct Impl;
    explicit NetworkNotices(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::reach
