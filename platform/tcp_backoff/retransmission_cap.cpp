#include "platform/tcp_backoff/retransmission_cap.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qm::net {

namespace {

// TCP_RTO_MAX_MS: newer than the C library's headers, so named here by its number.
constexpr int rtoMaxOption = 44;

}  // namespace

bool capRetransmissionBackoff(int descriptor, std::chrono::milliseconds giveUpAfter) {
    const int rtoMaxMs = int(retransmissionCapLimit.count());
    if (::setsockopt(descriptor, IPPROTO_TCP, rtoMaxOption, &rtoMaxMs, sizeof rtoMaxMs) != 0) return false;
    const unsigned userTimeout = unsigned(std::clamp<long long>(giveUpAfter.count(), 1000, 3'600'000));
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    return true;
}

bool retransmissionCapAvailable() {
    static const bool available = [] {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        const int rtoMaxMs = int(retransmissionCapLimit.count());
        const bool taken = ::setsockopt(probe, IPPROTO_TCP, rtoMaxOption, &rtoMaxMs, sizeof rtoMaxMs) == 0;
        ::close(probe);
        return taken;
    }();
    return available;
}

}  // namespace qm::net
