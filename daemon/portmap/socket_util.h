// Small POSIX socket helpers private to the port-mapping module.
#pragma once

#include <chrono>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "daemon/portmap/types.h"

namespace quillmere_net::portmap::detail {

// Owns one descriptor; closes it when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

inline sockaddr_in to_sockaddr(const Endpoint& e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, e.ip.data(), 4);
    sa.sin_port = htons(e.port);
    return sa;
}

inline Endpoint from_sockaddr(const sockaddr_in& sa) {
    Endpoint e;
    std::memcpy(e.ip.data(), &sa.sin_addr, 4);
    e.port = ntohs(sa.sin_port);
    return e;
}

// Sets a receive or send time-out; a zero time would mean "forever", so at least 1 ms is used.
inline bool set_timeout(int fd, int option, std::chrono::microseconds left) {
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace quillmere_net::portmap::detail
