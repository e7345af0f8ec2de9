/*
 * Decides whether a textual address with a port can be called and gives it one spelling.
 * parseLiteral() reads the text into bytes without any name lookup; canonical() then refuses
 * unsuitable ranges and prints the bytes afresh. IPv6 forms that carry an IPv4 address are judged
 * and printed as IPv4. isSocketAddress() stops after the parsing, so it also accepts loopback
 * addresses and port 0.
 */
#include "kit/mesh/callable_address.h"

#include "kit/wire/mesh_types.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::mesh {
namespace {

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits reach at most 99999, so the sum cannot overflow and one range check at the end
    // is enough. "00080" is 80, but "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint32_t(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Bytes are in network order; an IPv4 address fills the first four and leaves the rest zero.
struct Literal {
    std::array<std::uint8_t, 16> bytes{};
    bool v6 = false;
    std::uint16_t port = 0;
};

// One literal address and a port, read whole: "a.b.c.d:port" or "[v6]:port".
std::optional<Literal> parseLiteral(std::string_view address) {
    // inet_pton stops at a NUL: a text with one inside is refused rather than read in part.
    if (address.find('\0') != std::string_view::npos) return std::nullopt;
    std::string host;
    std::optional<std::uint16_t> port;
    Literal out;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        // For "[::1]:80" the bracket closes at 4, the colon is at 5 and the port starts at 6. An
        // empty port after the colon is left for parsePort() to refuse.
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::nullopt;
        host = std::string(address.substr(1, close - 1));
        port = parsePort(address.substr(close + 2));
        out.v6 = true;
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(address.substr(0, colon));
        // IPv6 without brackets is refused, since in "::1:80" the last group and a port look
        // alike.
        if (host.find(':') != std::string::npos) return std::nullopt;
        port = parsePort(address.substr(colon + 1));
    }
    if (!port || host.empty() || host.size() > 64) return std::nullopt;
    if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, host.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.port = *port;
    return out;
}

bool ipv4Callable(const std::uint8_t* a) {
    if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
    if (a[0] == 10 && a[1] == 77) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    return true;
}

std::optional<std::string> ipv4Text(const std::uint8_t* a, std::uint16_t port) {
    if (!ipv4Callable(a)) return std::nullopt;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> CallableAddress::canonical(std::string_view address) {
    const auto literal = parseLiteral(address);
    if (!literal || literal->port == 0) return std::nullopt;
    const auto& v6 = literal->bytes;
    if (!literal->v6) return ipv4Text(v6.data(), literal->port);

    const bool leadingZeros = std::all_of(v6.begin(), v6.begin() + 10, [](std::uint8_t b) { return b == 0; });
    const bool mapped = leadingZeros && v6[10] == 0xff && v6[11] == 0xff;
    const bool compatible = leadingZeros && v6[10] == 0 && v6[11] == 0;  // "::", "::1" and "::a.b.c.d"
    if (mapped || compatible) return ipv4Text(v6.data() + 12, literal->port);

    if (v6[0] == 0xff) return std::nullopt;                            // multicast
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return std::nullopt;  // link-local fe80::/10
    if (std::equal(overlayIPv6Prefix.begin(), overlayIPv6Prefix.end(), v6.begin())) return std::nullopt;

    char text[INET6_ADDRSTRLEN] = {};
    // Printing from the bytes removes differences in case and zeros: "[2001:DB8:0:0:0:0:0:1]:443"
    // becomes "[2001:db8::1]:443".
    if (::inet_ntop(AF_INET6, v6.data(), text, sizeof text) == nullptr) return std::nullopt;
    return "[" + std::string(text) + "]:" + std::to_string(literal->port);
}

bool CallableAddress::isSocketAddress(std::string_view address) { return parseLiteral(address).has_value(); }

}  // namespace qm::mesh
