#include "daemon/portmap/upnp.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>

#include "daemon/portmap/socket_util.h"

namespace quillmere_net::portmap::upnp {

using detail::Fd;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t response_limit = 262144;

microseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    return left < milliseconds(1) ? microseconds(milliseconds(1)) : left;
}

bool connect_within(int fd, const Endpoint& address, microseconds limit) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    sockaddr_in sa = detail::to_sockaddr(address);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{fd, POLLOUT, 0};
        const auto ms = std::chrono::duration_cast<milliseconds>(limit).count();
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(ms < 1 ? 1 : ms));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The SSDP search: two windows (until 300 ms and until 1.5 s), the search sent at the start of
// each; only answers from the router's own address whose LOCATION is on the router count.
std::optional<Target> discover(const Router& router, const Endpoint& local) {
    const int family = router.search.v6 ? AF_INET6 : AF_INET;
    if (family == AF_INET6) return std::nullopt;  // the local side is IPv4; a v6 search can't leave it
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::nullopt;
    sockaddr_in bind_to = detail::to_sockaddr(Endpoint{local.ip, 0});
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) return std::nullopt;
    const int ttl = 2;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in to = detail::to_sockaddr(*router.search.v4());

    const auto start = Clock::now();
    std::vector<std::uint8_t> buf(2048);
    for (auto window : {milliseconds(300), milliseconds(1500)}) {
        (void)::sendto(fd.get(), search_message.data(), search_message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (;;) {
            auto left = std::chrono::duration_cast<microseconds>(start + window - Clock::now());
            if (left <= microseconds(0)) break;
            if (!detail::set_timeout(fd.get(), SO_RCVTIMEO, left)) return std::nullopt;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) {
                if (errno == ECONNRESET || errno == ECONNREFUSED || errno == EINTR) continue;
                break;
            }
            if (from.sin_family != AF_INET || detail::from_sockaddr(from).ip != router.gateway.ip) continue;
            const std::string text = lossy_utf8(std::span(buf.data(), static_cast<std::size_t>(n)));
            auto url = location(text);
            if (!url) continue;
            if (auto target = on_router(*url, router.gateway.ip)) return target;
        }
    }
    return std::nullopt;
}

std::optional<Response> call(const Service& service, std::string_view action, const Arguments& arguments,
                             unsigned deadline_seconds) {
    return http(soap(service.address, service.path, service.service_type, action, arguments), service.address,
                deadline_seconds);
}

}  // namespace

std::optional<Response> http(std::string_view request, const Endpoint& address, unsigned deadline_seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(deadline_seconds);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return std::nullopt;
    auto connect_limit = left_until(deadline);
    if (connect_limit > std::chrono::seconds(2)) connect_limit = std::chrono::seconds(2);
    if (!connect_within(fd.get(), address, connect_limit)) return std::nullopt;

    if (!detail::set_timeout(fd.get(), SO_SNDTIMEO, left_until(deadline))) return std::nullopt;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        sent += static_cast<std::size_t>(n);
    }

    std::vector<std::uint8_t> response;
    std::uint8_t piece[8192];
    while (response.size() < response_limit && Clock::now() < deadline) {
        if (!detail::set_timeout(fd.get(), SO_RCVTIMEO, left_until(deadline))) return std::nullopt;
        ssize_t n = ::recv(fd.get(), piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed, failed or timed out: read what came
        response.insert(response.end(), piece, piece + n);
    }
    return parse_http(response);
}

StepResult map(const Router& router, const Endpoint& local, const std::optional<Lease>& previous) {
    auto target = discover(router, local);
    if (!target) return {};
    auto description = http(description_request(*target), target->address, 4);
    if (!description || description->status != 200) return {};
    auto service = control(description->body, *target, router.gateway.ip);
    if (!service) return {};

    const std::uint16_t external_port =
        same_mapping(previous, Method::upnp, router, local) ? previous->external.port : local.port;
    std::uint32_t duration = 7200;
    auto added = call(*service, "AddPortMapping", add_arguments(external_port, local.ip, local.port, duration), 4);
    if (!added) return {};
    if (added->status != 200) {
        if (error_code(added->body) != 725u) return {std::nullopt, true};
        // The router only keeps permanent mappings.
        duration = 0;
        added = call(*service, "AddPortMapping", add_arguments(external_port, local.ip, local.port, duration), 4);
        if (!added) return {};
        if (added->status != 200) return {std::nullopt, true};
    }

    Lease lease;
    lease.service = *service;
    lease.router = router;
    lease.lifetime = duration;
    lease.local = local;
    lease.method = Method::upnp;
    lease.external.port = external_port;

    auto address = call(*service, "GetExternalIPAddress", {}, 4);
    std::optional<Ipv4> external_ip;
    if (address && address->status == 200) {
        if (auto text = element(address->body, "NewExternalIPAddress")) external_ip = parse_ipv4(*text);
    }
    if (!external_ip) {
        release(lease);  // no stray forwarding for a mapping we can't use
        return {};
    }
    lease.external.ip = *external_ip;
    return {lease, true};
}

void release(const Lease& lease) {
    if (!lease.service) return;
    (void)call(*lease.service, "DeletePortMapping", delete_arguments(lease.external.port), 2);
}

}  // namespace quillmere_net::portmap::upnp
