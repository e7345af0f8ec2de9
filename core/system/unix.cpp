#include "core/system/unix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillmere_net::sys {

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
}  // namespace

void set_buffers(int socket) {
    int size = 4 * 1024 * 1024;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

Fd bind_v6_only(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t scope,
                std::error_code& error) {
    Fd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = last_error();
        return {};
    }
    int one = 1;
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
        error = last_error();
        return {};
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, ip.data(), 16);
    sa.sin6_scope_id = scope;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error = last_error();
        return {};
    }
    error.clear();
    return fd;
}

Fd open_private(const std::string& path, std::error_code& error, std::string& message) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        error = last_error();
        message = error.message();
        return {};
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        error = last_error();
        message = error.message();
        return {};
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || st.st_uid != ::geteuid()) {
        error = std::make_error_code(std::errc::permission_denied);
        message = "unsafe key owner or permissions";
        return {};
    }
    error.clear();
    return fd;
}

Fd create_private(const std::string& path, std::error_code& error) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) error = last_error();
    else error.clear();
    return fd;
}

std::error_code wait_readable(std::span<const int> fds, std::chrono::nanoseconds timeout) {
    pollfd list[32];
    std::size_t n = 0;
    for (int fd : fds) {
        if (n == std::size(list)) break;
        list[n++] = pollfd{fd, POLLIN, 0};
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms < 0) ms = 0;
    if (ms > 2147483647) ms = 2147483647;
    int rc = ::poll(list, n, static_cast<int>(ms));
    if (rc < 0 && errno != EINTR) return last_error();
    return {};
}

bool is_icmp_report(const std::error_code& error) {
    if (error.category() != std::generic_category() && error.category() != std::system_category())
        return false;
    switch (error.value()) {
        case ENETUNREACH:
        case ECONNRESET:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return true;
        default:
            return false;
    }
}

std::vector<IpAddress> interface_addresses() {
    std::vector<IpAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) continue;
        IpAddress a;
        if (it->ifa_addr->sa_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            std::memcpy(a.bytes.data(), &sa->sin_addr, 4);
        } else if (it->ifa_addr->sa_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            a.v6 = true;
            std::memcpy(a.bytes.data(), &sa->sin6_addr, 16);
        } else {
            continue;
        }
        out.push_back(a);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace quillmere_net::sys
