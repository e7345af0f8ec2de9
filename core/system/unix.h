// Thin wrappers around POSIX calls that the node's sockets, its engine loop and the readers of
// private state files use. Each is one operation without state; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <array>
#include <variant>
#include <vector>

#include "core/system/fd.h"

namespace quillmere_net::sys {

// An interface address: IPv4 in the first four bytes when !v6.
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// 4 MiB receive, then send buffer; failures are ignored.
void set_buffers(int socket);

// A UDP socket with IPV6_V6ONLY bound to `ip`/`port` (scope from `scope`), close-on-exec.
Fd bind_v6_only(const std::array<std::uint8_t, 16>& ip, std::uint16_t port, std::uint32_t scope,
                std::error_code& error);

// Opens a file read-only that must be a regular file of mode 0600 owned by us; otherwise
// permission_denied with the text "unsafe key owner or permissions" in `message`.
Fd open_private(const std::string& path, std::error_code& error, std::string& message);
// Creates a new file (failing when it exists) with mode 0600 for writing.
Fd create_private(const std::string& path, std::error_code& error);

// Waits until one descriptor is readable or the timeout passes; an interrupted wait counts as
// success. Timeouts are whole milliseconds, capped at 2^31 - 1.
std::error_code wait_readable(std::span<const int> fds, std::chrono::nanoseconds timeout);

// Whether a socket error reports an ICMP message caused by an earlier datagram.
bool is_icmp_report(const std::error_code& error);

// The IPv4 and IPv6 addresses of every interface that is up, in list order.
std::vector<IpAddress> interface_addresses();

}  // namespace quillmere_net::sys
