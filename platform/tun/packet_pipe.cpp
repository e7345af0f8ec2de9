#include "platform/tun/packet_pipe.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace qm::tun {

PipeEnd::~PipeEnd() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult PipeEnd::read_packet(std::span<std::uint8_t> buffer) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
}

IoResult PipeEnd::write_packet(std::span<const std::uint8_t> packet) {
    const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) return {0, errno};
    return {static_cast<std::size_t>(n), 0};
}

std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> make_packet_pipe() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0)
        return {nullptr, nullptr};
    return {std::make_unique<PipeEnd>(fds[0], "pipe0"), std::make_unique<PipeEnd>(fds[1], "pipe1")};
}

}  // namespace qm::tun
