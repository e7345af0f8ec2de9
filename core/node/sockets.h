// The node's UDP sockets: one IPv4 socket and one IPv6-only socket on the same port where
// possible, kept on the wanted port, rebound when the network changes. A thin adapter over
// POSIX sockets; used under the node's mutex (or by the daemon's own loop).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "core/paths/address.h"
#include "core/system/fd.h"

namespace quillmere_net::net {

using candidates::SocketAddr;

struct HostAddresses {
    std::vector<SocketAddr> addresses;
    bool ipv4_usable = false;
    bool ipv6_usable = false;
};

class Sockets {
public:
    Sockets() = default;
    static std::optional<Sockets> bind(const SocketAddr& listen, std::error_code& error);

    std::error_code rebind(bool keep_current);
    bool off_wanted_port() const;
    bool reclaim_port();
    HostAddresses host_addresses() const;
    std::error_code send(const SocketAddr& destination, std::span<const std::uint8_t> bytes) const;
    std::vector<int> fds() const;
    std::optional<SocketAddr> local_addr() const;
    std::uint16_t local_port() const;
    std::optional<std::uint16_t> ipv6_port() const;
    bool any() const { return bool(ipv4_) || bool(ipv6_); }
    int ipv4() const { return ipv4_.get(); }
    int ipv6() const { return ipv6_.get(); }
    const SocketAddr& listen() const { return listen_; }
    std::uint16_t wanted_port() const { return wanted_port_; }
    void close() {
        ipv4_.reset();
        ipv6_.reset();
    }

private:
    SocketAddr listen_;
    sys::Fd ipv4_;
    sys::Fd ipv6_;
    std::uint16_t wanted_port_ = 0;
    std::uint16_t bound_port_ = 0;
};

// The port a socket is bound to; 0 when it cannot be read.
std::uint16_t port_of(int fd);
// The interface addresses that may be offered as candidates, each once.
std::vector<SocketAddr> interface_addresses();

}  // namespace quillmere_net::net
