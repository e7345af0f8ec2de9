#include "core/system/waker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere_net::sys {

std::unique_ptr<Waker> Waker::create(std::error_code& error) {
    int fds[2];
    if (::pipe(fds) != 0) {
        error = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    error.clear();
    return std::unique_ptr<Waker>(new Waker(fds[0], fds[1]));
}

Waker::~Waker() {
    ::close(reader_);
    ::close(writer_);
}

void Waker::wake() const {
    const unsigned char byte = 1;
    [[maybe_unused]] auto n = ::write(writer_, &byte, 1);
}

void Waker::drain() const {
    unsigned char buffer[64];
    for (;;) {
        auto n = ::read(reader_, buffer, sizeof buffer);
        if (n <= 0) return;
    }
}

}  // namespace quillmere_net::sys
