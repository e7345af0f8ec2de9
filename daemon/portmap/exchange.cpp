/*
 * Carries one UDP request and its answer for the NAT-PMP and PCP steps, which pass in the bytes,
 * the deadlines and a filter built by accept_opcode. ask returns the first datagram the filter
 * accepts and turns socket trouble, refusal and silence alike into an empty result. local_address
 * connects a socket too, but just to learn which source address the kernel picks.
 */
#include "daemon/portmap/exchange.h"

#include <cerrno>

#include "daemon/portmap/socket_util.h"

namespace quillmere_net::portmap {

using detail::Fd;
using Clock = std::chrono::steady_clock;

Accept accept_opcode(std::uint8_t version, std::uint8_t opcode) {
    return [version, opcode](std::span<const std::uint8_t> d) {
        return d.size() >= 2 && d[0] == version && d[1] == opcode;
    };
}

std::optional<Bytes> ask(const Ipv4& local_ip, const Endpoint& server, std::span<const std::uint8_t> request,
                         std::span<const std::chrono::milliseconds> deadlines, const Accept& accept) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::nullopt;
    // Port 0 lets the kernel pick a free source port. The address is fixed because a PCP request
    // also names it as the client, and a PCP server compares that with the packet's source.
    sockaddr_in local = detail::to_sockaddr(Endpoint{local_ip, 0});
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
    sockaddr_in remote = detail::to_sockaddr(server);
    // Connected, so only the server's datagrams (and its ICMP errors) reach us.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;

    const auto start = Clock::now();
    std::uint8_t buf[1100];
    for (auto deadline : deadlines) {
        (void)::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
            // Time left counts from the one start: with 250, 750 and 1500 ms the sends fall at 0,
            // 250 and 750 ms and the call gives up at 1500. It is worked out anew before each
            // recv, or stray datagrams would keep stretching the wait.
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(start + deadline - Clock::now());
            if (left <= std::chrono::microseconds(0)) break;
            if (!detail::set_timeout(fd.get(), SO_RCVTIMEO, left)) return std::nullopt;
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n < 0) {
                // Linux reports an ICMP port-unreachable on a connected socket as ECONNREFUSED:
                // nobody serves this port, so waiting longer is pointless.
                if (errno == ECONNRESET || errno == ECONNREFUSED) return std::nullopt;
                if (errno == EINTR) continue;
                break;
            }
            std::span<const std::uint8_t> d(buf, static_cast<std::size_t>(n));
            if (d.size() >= 4 && accept(d)) return Bytes(d.begin(), d.end());
        }
    }
    return std::nullopt;
}

std::optional<Ipv4> local_address(const Ipv4& gateway_ip) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::nullopt;
    sockaddr_in any = detail::to_sockaddr(Endpoint{});
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    // Connecting a UDP socket sends no packet; it makes the kernel choose a route and with it the
    // source address that getsockname then reads.
    sockaddr_in remote = detail::to_sockaddr(Endpoint{gateway_ip, 5351});
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0 || mine.sin_family != AF_INET)
        return std::nullopt;
    Endpoint e = detail::from_sockaddr(mine);
    if (e.ip == Ipv4{}) return std::nullopt;
    return e.ip;
}

}  // namespace quillmere_net::portmap
