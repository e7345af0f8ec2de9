#include "core/paths/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/json/socket_address.h"

namespace quillmere_net::candidates {

SocketAddr SocketAddr::v4(const Ipv4& ip4, std::uint16_t port) {
    SocketAddr a;
    std::memcpy(a.ip.data(), ip4.data(), 4);
    a.port = port;
    return a;
}

SocketAddr SocketAddr::v6_of(const Ipv6& ip6, std::uint16_t port, std::uint32_t scope) {
    SocketAddr a;
    a.v6 = true;
    a.ip = ip6;
    a.port = port;
    a.scope = scope;
    return a;
}

std::string SocketAddr::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddr::text() const {
    if (!v6) return ip_text() + ":" + std::to_string(port);
    std::string out = "[" + ip_text();
    if (scope != 0) out += "%" + std::to_string(scope);
    return out + "]:" + std::to_string(port);
}

std::size_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
    std::memset(&out, 0, sizeof out);
    if (v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        sa->sin6_flowinfo = htonl(flow);
        sa->sin6_scope_id = scope;
        std::memcpy(&sa->sin6_addr, ip.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        SocketAddr a;
        std::memcpy(a.ip.data(), &s4->sin_addr, 4);
        a.port = ntohs(s4->sin_port);
        return a;
    }
    if (sa->sa_family == AF_INET6) {
        auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        SocketAddr a;
        a.v6 = true;
        std::memcpy(a.ip.data(), &s6->sin6_addr, 16);
        a.port = ntohs(s6->sin6_port);
        a.flow = ntohl(s6->sin6_flowinfo);
        a.scope = s6->sin6_scope_id;
        return a;
    }
    return std::nullopt;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
    auto parsed = json::parse_socket_address(text);
    if (!parsed) return std::nullopt;
    SocketAddr a;
    a.v6 = parsed->v6;
    a.ip = parsed->address;
    a.port = parsed->port;
    return a;
}

std::optional<SocketAddr> parse_ip(std::string_view text) {
    auto parsed = json::parse_ip_address(text);
    if (!parsed) return std::nullopt;
    SocketAddr a;
    a.v6 = parsed->v6;
    a.ip = parsed->address;
    return a;
}

std::size_t SocketAddrHash::operator()(const SocketAddr& a) const {
    std::size_t h = a.v6 ? 0x9e3779b97f4a7c15ull : 0;
    for (auto b : a.ip) h = h * 131 + b;
    h = h * 65599 + a.port;
    return h ^ (std::size_t(a.scope) << 17);
}

}  // namespace quillmere_net::candidates
