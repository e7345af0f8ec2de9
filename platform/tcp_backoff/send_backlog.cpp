#include "platform/tcp_backoff/send_backlog.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qm::net {

void limitUnsent(int descriptor) {
    const int unsent = unsentLimit;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

void SendBacklog::attach(int descriptor) {
    std::lock_guard guard(lock_);
    descriptor_ = descriptor;
}

void SendBacklog::writing(std::size_t bytes) {
    std::lock_guard guard(lock_);
    writing_ = bytes;
}

std::size_t SendBacklog::unsent() const { return holds(SIOCOUTQNSD); }

std::size_t SendBacklog::unacknowledged() const { return holds(SIOCOUTQ); }

std::size_t SendBacklog::holds(unsigned long request) const {
    std::lock_guard guard(lock_);
    int held = 0;
    if (descriptor_ < 0 || ::ioctl(descriptor_, request, &held) != 0 || held < 0) return 0;
    return std::size_t(held) > writing_ ? std::size_t(held) - writing_ : 0;
}

}  // namespace qm::net
