#include "platform/tcp_backoff/send_backlog.h"

#include <cstddef>

#include <cstdint>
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

namespace {

// The kernel's tcp_info as far as the delivery rate: the C library's ends before the bytes
// acknowledged (the kernel's own header cannot be included beside the C library's).
struct KernelTcpInfo {
    tcp_info base;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    std::uint32_t segsOut, segsIn, notsentBytes, minRtt, dataSegsIn, dataSegsOut;
    std::uint64_t deliveryRate;
};
static_assert(offsetof(KernelTcpInfo, pacingRate) == 104 && offsetof(KernelTcpInfo, deliveryRate) == 160);

}  // namespace

std::optional<RoadFigures> readRoad(int descriptor) {
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) {
        return std::nullopt;
    }
    RoadFigures road;
    road.acknowledged = info.bytesAcked;
    road.leastRoundTrip = std::chrono::microseconds(info.minRtt ? info.minRtt : info.base.tcpi_rcv_rtt);
    return road;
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
