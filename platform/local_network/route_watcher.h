// Notice of changes to links, addresses and routes: an rtnetlink socket subscribed to the link,
// IPv4 and IPv6 address and route groups of the namespace it was opened in. It only says that
// something changed; callers read the new state themselves (readInterfaces, readDefaultRoutes,
// readPath). One thread uses it at a time; fd() lets an event loop wait on it.
#pragma once

#include <chrono>

namespace qm::net {

class RouteWatcher {
public:
    RouteWatcher();
    ~RouteWatcher();
    RouteWatcher(const RouteWatcher&) = delete;
    RouteWatcher& operator=(const RouteWatcher&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Reads every waiting message without blocking; true when there was at least one (or the
    // socket overflowed, which means changes were missed).
    bool drain();
    // Waits up to `timeout` for a message, then drains; true when something changed.
    bool wait(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
};

}  // namespace qm::net
