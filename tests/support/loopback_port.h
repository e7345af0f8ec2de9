// TCP ports on 127.0.0.1 for tests: one that nothing listens on (bound once by the system's
// choice, then released), for a connection refused, and a listener that takes connections into
// its backlog and never answers. Header only; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::test {

// N such ports, each unlike the others: all are bound at once before any is released (ports
// taken one after another may repeat).
template <std::size_t N>
std::array<std::uint16_t, N> closedLoopbackPorts() {
    std::array<int, N> sockets{};
    std::array<std::uint16_t, N> ports{};
    for (std::size_t i = 0; i < N; ++i) {
        sockets[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(sockets[i], reinterpret_cast<sockaddr*>(&address), &length);
        ports[i] = ntohs(address.sin_port);
    }
    for (int s : sockets) ::close(s);
    return ports;
}

inline std::uint16_t closedLoopbackPort() { return closedLoopbackPorts<1>()[0]; }

// Listens on a port of the system's choice until destroyed; accepting is the test's business.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;

    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool ok() const { return port != 0; }
};

}  // namespace qm::test
