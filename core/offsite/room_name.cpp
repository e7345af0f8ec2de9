#include "core/offsite/room_name.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/json/socket_address.h"
#include "platform/crypto/crypto.h"

namespace quillmere_net::offsite {

std::optional<std::string> room_name(const keys::NodeKey& own, const Key& peer) {
    if (peer == own.public_key()) return std::nullopt;
    auto shared = qm::crypto::x25519(own.bytes(), peer);
    if (!shared) return std::nullopt;
    const Key zero{};
    if (*shared == zero) return std::nullopt;
    std::vector<std::uint8_t> input(room_label.begin(), room_label.end());
    input.insert(input.end(), shared->begin(), shared->end());
    auto digest = qm::crypto::sha256(input);
    qm::crypto::wipe(input.data(), input.size());
    qm::crypto::wipe(shared->data(), shared->size());
    return qm::crypto::base64url_encode(digest);
}

std::string_view role(const Key& own_public, const Key& peer) {
    return own_public < peer ? "host" : "client";
}

std::optional<Endpoint> parse_endpoint(std::string_view url) {
    Endpoint e;
    std::string_view rest;
    if (url.substr(0, 6) == "wss://") {
        e.tls = true;
        rest = url.substr(6);
    } else if (url.substr(0, 5) == "ws://") {
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    std::string_view target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    e.target = (target.empty() || target.front() == '?') ? "/" + std::string(target) : std::string(target);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (c <= ' ' || c == '/' || c == '#' || c == '%' || c == '\x7f') return std::nullopt;
    if (!port.empty() || (authority.size() && authority.back() == ':')) {
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return std::nullopt;
        if (std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0) return std::nullopt;
    }
    e.host = std::string(host);
    e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
    return e;
}

bool usable_endpoint(std::string_view url) {
    auto e = parse_endpoint(url);
    if (!e) return false;
    if (e->tls) return true;
    auto ip = json::parse_ip_address(e->host);
    if (!ip) return false;
    if (!ip->v6) return ip->address[0] == 127;
    std::array<std::uint8_t, 16> loopback{};
    loopback[15] = 1;
    return ip->address == loopback;
}

namespace {
constexpr std::string_view built_in_endpoint = "wss://relay.quillmere.app/v1/desktop-relay";
}

std::string configured_endpoint() {
    for (const char* name : {"QUILLMERE_RELAY", "QUILLMERE_RELAY_URL"})
        if (const char* set = std::getenv(name)) return set;
    return std::string(built_in_endpoint);
}

std::string default_endpoint() {
    auto url = configured_endpoint();
    return usable_endpoint(url) ? url : std::string(built_in_endpoint);
}

}  // namespace quillmere_net::offsite
