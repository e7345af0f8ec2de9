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
    // Set before the byte is written and cleared only after a drain read the pipe empty, so
    // a waker that finds it set can rely on a turn still to come.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    writes_.fetch_add(1, std::memory_order_relaxed);
    const unsigned char byte = 1;
    [[maybe_unused]] auto n = ::write(writer_, &byte, 1);
}

void Waker::drain() const {
    unsigned char buffer[64];
    for (;;) {
        auto n = ::read(reader_, buffer, sizeof buffer);
        if (n <= 0) break;
    }
    // An exchange, not a store: it reads what the last skipped waker wrote, so everything that
    // waker did before its wake is visible to this thread from here on.
    pending_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace quillmere_net::sys
