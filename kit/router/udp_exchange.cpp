#include "kit/router/udp_exchange.h"

#include "kit/router/socket_fd.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

namespace qm::reach {
namespace {

// Microseconds on the clock that keeps counting while the machine sleeps. Whole milliseconds would let
// the wait end up to a millisecond before its limit.
std::int64_t continuousMicros() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

ExchangeFailure networkFailure(int code) { return {ExchangeFailure::Kind::network, {code, std::system_category()}}; }

}  // namespace

Expected<std::vector<std::uint8_t>, ExchangeFailure> udpExchange(std::string_view host, std::uint16_t port,
                                                                 std::span<const std::uint8_t> request,
                                                                 double timeoutSeconds) {
    const std::int64_t limitMicros =
        std::isfinite(timeoutSeconds) && timeoutSeconds > 0 ? static_cast<std::int64_t>(timeoutSeconds * 1e6) : 0;
    const std::int64_t deadline = continuousMicros() + limitMicros;

    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
        if (found) ::freeaddrinfo(found);
        return unexpected(ExchangeFailure{ExchangeFailure::Kind::network,
                                          {rc == EAI_SYSTEM ? errno : EHOSTUNREACH, std::system_category()}});
    }
    SocketFd fd(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (fd.get() < 0) {
        const int code = errno;
        ::freeaddrinfo(found);
        return unexpected(networkFailure(code));
    }
    const int connected = ::connect(fd.get(), found->ai_addr, found->ai_addrlen);
    const int connectError = errno;
    ::freeaddrinfo(found);
    if (connected != 0) {
        // No route yet is a path that never becomes ready: it ends at the limit, as silence does.
        if (connectError == ENETUNREACH || connectError == EHOSTUNREACH) {
            const auto left = deadline - continuousMicros();
            if (left > 0) ::usleep(static_cast<useconds_t>(left));
            return unexpected(ExchangeFailure{});
        }
        return unexpected(networkFailure(connectError));
    }
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED) {
        const int code = errno;
        if (code != ENETUNREACH && code != EHOSTUNREACH) return unexpected(networkFailure(code));
    }
    std::vector<std::uint8_t> answer(65536);
    for (;;) {
        const std::int64_t left = deadline - continuousMicros();
        if (left <= 0) return unexpected(ExchangeFailure{});
        pollfd p{fd.get(), POLLIN, 0};
        // Rounded up, so the last poll does not wake just short of the limit and spin.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 1000)));
        if (ready < 0 && errno != EINTR) return unexpected(networkFailure(errno));
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            answer.resize(static_cast<std::size_t>(n));
            return answer;
        }
        // An ICMP error for the request (port closed, host unreachable) is not an answer.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EAGAIN ||
            errno == EINTR)
            continue;
        return unexpected(networkFailure(errno));
    }
}

}  // namespace qm::reach
