/*
 * Opens a non-blocking rtnetlink socket and reduces whatever arrives on it to a yes or no. The
 * constructor leaves either a bound socket or fd_ at -1, and drain(), wait() and the destructor
 * test for that first. wait() sleeps in poll and leaves the reading to drain().
 */
#include "platform/local_network/route_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::net {

RouteWatcher::RouteWatcher() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RouteWatcher::~RouteWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

bool RouteWatcher::drain() {
    if (fd_ < 0) return false;
    bool any = false;
    // The contents are not parsed, so a message cut short by this buffer still counts as a change.
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOBUFS) {  // messages were dropped: something changed
            any = true;
            continue;
        }
        return any;
    }
}

bool RouteWatcher::wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    // Draining here also empties the socket; otherwise the next poll would return at once for the
    // same messages.
    return ready > 0 && drain();
}

}  // namespace qm::net
