#include "core/json/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quillmere_net::json {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_ip_address(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string owned(text);
    SocketAddress out;
    if (text.find(':') == std::string_view::npos) {
        in_addr a4{};
        if (inet_pton(AF_INET, owned.c_str(), &a4) != 1) return std::nullopt;
        std::memcpy(out.address.data(), &a4, 4);
        return out;
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, owned.c_str(), &a6) != 1) return std::nullopt;
    out.v6 = true;
    std::memcpy(out.address.data(), &a6, 16);
    return out;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::optional<SocketAddress> out;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        std::string_view host = text.substr(1, close - 1);
        if (host.find(':') == std::string_view::npos) return std::nullopt;
        out = parse_ip_address(host);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        out = parse_ip_address(host);
        port = text.substr(colon + 1);
    }
    if (!out) return std::nullopt;
    auto p = parse_port(port);
    if (!p) return std::nullopt;
    out->port = *p;
    return out;
}

std::string SocketAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6) {
        inet_ntop(AF_INET6, address.data(), buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(port);
    }
    inet_ntop(AF_INET, address.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace quillmere_net::json
