// The baseline that stream benchmarks compare against: the kernel's TCP over loopback, measured
// in the same run. Header-only; used from a benchmark's own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace qm::bench {

// Seconds the kernel takes to carry `bytes` from one loopback socket to another, written in
// pieces of `write_size` bytes from a second thread; with `connecting`, from before the
// connection to a listening socket is made.
inline double kernel_loopback_seconds(std::size_t bytes, std::size_t write_size, bool connecting = false) {
    using Clock = std::chrono::steady_clock;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    ::listen(listener, 1);
    const auto before_connect = Clock::now();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);

    const auto start = connecting ? before_connect : Clock::now();
    std::thread writer([client, bytes, write_size] {
        std::vector<std::uint8_t> out(write_size, 0x5a);
        for (std::size_t sent = 0; sent < bytes;) {
            const ssize_t n = ::send(client, out.data(), std::min(out.size(), bytes - sent), 0);
            if (n <= 0) break;
            sent += std::size_t(n);
        }
    });
    std::vector<std::uint8_t> in(256 * 1024);
    for (std::size_t received = 0; received < bytes;) {
        const ssize_t n = ::recv(server, in.data(), in.size(), 0);
        if (n <= 0) break;
        received += std::size_t(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    ::close(client);
    ::close(server);
    return seconds;
}

}  // namespace qm::bench
