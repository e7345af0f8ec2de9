/*
 * Answers questions about addresses: whether one is local, on the same LAN or allowed to pair, and
 * which ones this machine has. The text checks work on parsed or lowered strings alone, while the
 * others read the interfaces and routes afresh on each call. Those that depend on what counts as a
 * local interface go through localAddresses, which applies one shared policy kept behind a mutex.
 * A failed system read gives an empty result or false, not an error.
 */
#include "kit/reach/network_info.h"

#include "kit/wire/mesh_types.h"
#include "platform/local_network/path.h"
#include "platform/local_network/routes.h"
#include "platform/settings/settings_store.h"
#include "platform/crypto/digests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <mutex>

namespace qm::reach {
namespace {

// Guards the object policyStore returns, so that reference may be used only while this lock is
// held.
std::mutex policyMutex;
net::LocalInterfacePolicy& policyStore() {
    static net::LocalInterfacePolicy policy;
    return policy;
}

// substr stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lowered(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Without a "%" the find gives npos and the whole text is returned; "fe80::1%en0" gives "fe80::1".
std::string_view withoutZone(std::string_view text) { return text.substr(0, text.find('%')); }

// Four decimal numbers 0-255 joined by "."; nothing else.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0, i = 0;
    while (part < 4) {
        const std::size_t start = i;
        unsigned value = 0;
        // At most three digits are read, so value cannot pass 999 or overflow. A fourth digit is
        // refused below, and leading zeros stay decimal: "010" is 10.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + unsigned(text[i] - '0');
            ++i;
        }
        if (i == start || value > 255 || (i < text.size() && text[i] >= '0' && text[i] <= '9')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Refuses trailing text such as a fifth part or a port.
    if (i != text.size()) return std::nullopt;
    return out;
}

std::optional<std::uint32_t> ipv4Value(std::string_view text) {
    const auto bytes = parseIPv4(text);
    if (!bytes) return std::nullopt;
    return std::uint32_t((*bytes)[0]) << 24 | std::uint32_t((*bytes)[1]) << 16 | std::uint32_t((*bytes)[2]) << 8 |
           (*bytes)[3];
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    const std::string copy(withoutZone(text));
    // inet_pton reads up to the first NUL: a text with one inside is not an address, not its prefix.
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// True for an IPv4 address written as IPv6, where bytes 12 to 15 hold the IPv4 address.
bool isMapped(const std::array<std::uint8_t, 16>& bytes) {
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) && bytes[10] == 0xff &&
           bytes[11] == 0xff;
}

std::string dotted(const std::uint8_t* bytes) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
}

struct LocalView {
    net::InterfaceList list;
    std::string defaultInterface;
};

// Unreadable interfaces fail the whole view, but a missing default route only leaves the name
// empty, and then no address is moved to the front.
std::optional<LocalView> readLocalView() {
    auto list = net::readInterfaces();
    if (!list) return std::nullopt;
    LocalView view{std::move(*list), {}};
    if (const auto routes = net::readDefaultRoutes(); routes && !routes->empty()) {
        view.defaultInterface = routes->front().interfaceName;
    }
    return view;
}

// The addresses that count as local, the default-route interface's first.
std::vector<const net::InterfaceAddress*> localAddresses(const LocalView& view) {
    // The policy is copied once, so all addresses are judged by the same one. The returned
    // pointers lead into view.list, so the view has to outlive them.
    const auto policy = NetworkInfo::interfacePolicy();
    std::vector<const net::InterfaceAddress*> first, rest;
    for (const auto& address : view.list.addresses) {
        if (!policy.counts(view.list, address)) continue;
        (address.name == view.defaultInterface ? first : rest).push_back(&address);
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

}  // namespace

void NetworkInfo::setInterfacePolicy(net::LocalInterfacePolicy policy) {
    std::lock_guard lock(policyMutex);
    policyStore() = std::move(policy);
}

// The stored list counts as a whole: one item that is not a string discards it. Then, as with an
// absent or empty list, the default policy is set, replacing whatever was in force.
void NetworkInfo::loadInterfacePolicy(const settings::SettingsStore& settings) {
    net::LocalInterfacePolicy policy;
    if (const auto stored = settings.array(interfacePrefixesSetting)) {
        std::vector<std::string> prefixes;
        for (const auto& item : *stored) {
            if (item.string() == nullptr) {
                prefixes.clear();
                break;
            }
            prefixes.push_back(*item.string());
        }
        if (!prefixes.empty()) policy.allowedPrefixes = std::move(prefixes);
    }
    setInterfacePolicy(std::move(policy));
}

// Returns a copy, so callers can use it after the lock is released.
net::LocalInterfacePolicy NetworkInfo::interfacePolicy() {
    std::lock_guard lock(policyMutex);
    return policyStore();
}

bool NetworkInfo::isLocal(std::string_view address) {
    const std::string lower = lowered(address);
    if (lower.find(':') != std::string::npos) {
        if (startsWith(lower, "::ffff:")) return isLocal(std::string_view(lower).substr(7));
        if (lower == "::1") return true;
        // The four fe prefixes cover link-local fe80::/10, and fc and fd cover the unique local
        // range fc00::/7. Only the start is compared, so a zone at the end does no harm.
        for (std::string_view p : {"fe8", "fe9", "fea", "feb", "fc", "fd"}) {
            if (startsWith(lower, p)) return true;
        }
        return false;
    }
    const auto v4 = parseIPv4(lower);
    if (!v4) return false;
    const auto [a, b, c, d] = *v4;
    // Besides the private ranges this takes in loopback, link-local 169.254 and the shared range
    // 100.64 to 100.127. allowsPairing has to exclude that last one again.
    return a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

bool NetworkInfo::isQuillmereNetwork(std::string_view address) {
    std::string text(withoutZone(lowered(address)));
    // Only the dotted form is cut down to IPv4 here. The hexadecimal one is parsed below:
    // "::ffff:a4d:1" has 10 and 77 in bytes 12 and 13, the same address as 10.77.0.1.
    if (startsWith(text, "::ffff:") && text.find('.') != std::string::npos) text.erase(0, 7);
    if (text.find(':') != std::string::npos) {
        const auto bytes = parseIPv6(text);
        if (!bytes) return false;
        if (isMapped(*bytes)) return (*bytes)[12] == 10 && (*bytes)[13] == 77;
        const std::array<std::uint8_t, 6> overlay{0xfd, 0x71, 0x6c, 0x6d, 0x72, 0x65};
        return std::equal(overlay.begin(), overlay.end(), bytes->begin());
    }
    const auto v4 = parseIPv4(text);
    return v4 && (*v4)[0] == 10 && (*v4)[1] == 77;
}

// Accepts local addresses minus the overlay ranges. The exclusions must come before the final
// isLocal, which would accept 10.77.x.x, 100.64 to 100.127 and any address starting with fd.
bool NetworkInfo::allowsPairing(std::string_view from) {
    std::string text(withoutZone(lowered(from)));
    if (startsWith(text, "::ffff:")) text.erase(0, 7);
    if (isQuillmereNetwork(text)) return false;
    if (const auto v4 = parseIPv4(text); v4 && (*v4)[0] == 100 && (*v4)[1] >= 64 && (*v4)[1] <= 127) return false;
    if (text.find(':') != std::string::npos) {
        const auto bytes = parseIPv6(text);
        if (!bytes) return false;
        const std::array<std::uint8_t, 6> excluded{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
        if (std::equal(excluded.begin(), excluded.end(), bytes->begin())) return false;
    }
    return isLocal(text);
}

// For IPv6, compares the address with each local one under that interface's netmask. For IPv4,
// first asks allowsPairing, then checks the networks from ipv4Networks.
bool NetworkInfo::isOnSameLAN(std::string_view address) {
    std::string text(withoutZone(lowered(address)));
    if (startsWith(text, "::ffff:")) text.erase(0, 7);
    if (text.find(':') != std::string::npos) {
        const auto bytes = parseIPv6(text);
        if (!bytes) return false;
        if (text == "::1") return true;
        const auto view = readLocalView();
        if (!view) return false;
        for (const auto* local : localAddresses(*view)) {
            if (!local->isIPv6 || !local->netmask) continue;
            bool same = true;
            for (std::size_t i = 0; i < 16 && same; ++i) {
                // XOR leaves the differing bits and the mask drops those of the host part, so zero
                // in all 16 bytes means the same network.
                same = ((local->address[i] ^ (*bytes)[i]) & (*local->netmask)[i]) == 0;
            }
            if (same) return true;
        }
        return false;
    }
    // Runs before the network comparison, so an overlay address is not on the same LAN even if an
    // interface's network contains it.
    if (!allowsPairing(text)) return false;
    if (startsWith(text, "127.")) return true;
    for (const auto& network : ipv4Networks()) {
        if (isOnNetwork(text, network.address, network.prefix)) return true;
    }
    return false;
}

bool NetworkInfo::isOnNetwork(std::string_view address, std::string_view network, int prefix) {
    const auto a = ipv4Value(address);
    const auto n = ipv4Value(network);
    // Refusing prefix 0 also keeps the shift below at 31 or less, within the width of the 32-bit
    // value.
    if (!a || !n || prefix < 1 || prefix > 32) return false;
    const std::uint32_t hostMask = prefix == 32 ? 0 : (std::uint32_t(1) << (32 - prefix)) - 1;
    return (*a ^ *n) <= hostMask;
}

std::string NetworkInfo::canonical(std::string_view address) {
    const auto bytes = parseIPv6(address);
    if (!bytes) return std::string(address);
    if (isMapped(*bytes)) return dotted(bytes->data() + 12);
    return mesh::MeshConfig::ipv6String(*bytes);
}

// Keeps the order of localAddresses, so the default-route interface's addresses come first.
std::vector<NetworkInfo::InterfaceAddress> NetworkInfo::interfaceAddresses() {
    std::vector<InterfaceAddress> result;
    const auto view = readLocalView();
    if (!view) return result;
    for (const auto* address : localAddresses(*view)) {
        const std::string text = net::addressText(*address);
        if (!text.empty()) result.push_back({address->name, text, address->isIPv6});
    }
    return result;
}

// Lists the IPv4 overlay addresses of links that are up. It reads the interfaces directly, so
// neither the interface policy nor the default-route order applies.
std::vector<NetworkInfo::InterfaceAddress> NetworkInfo::privateNetworkAddresses() {
    std::vector<InterfaceAddress> result;
    const auto list = net::readInterfaces();
    if (!list) return result;
    for (const auto& address : list->addresses) {
        const auto* link = list->link(address.name);
        if (address.isIPv6 || !link || !link->up || !net::LocalInterfacePolicy::isOverlay(address)) continue;
        result.push_back({address.name, net::addressText(address), false});
    }
    return result;
}

std::vector<NetworkInfo::IPv4Network> NetworkInfo::ipv4Networks() {
    std::vector<IPv4Network> result;
    const auto view = readLocalView();
    if (!view) return result;
    for (const auto* address : localAddresses(*view)) {
        if (address->isIPv6 || !address->netmask) continue;
        int bits = 0;
        for (std::size_t i = 0; i < 4; ++i) bits += std::popcount((*address->netmask)[i]);
        // This is the interface's own address, host part included; isOnNetwork ignores the host
        // bits, so it need not be cleared.
        result.push_back({dotted(address->address.data()), bits});
    }
    return result;
}

// Global unicast addresses lie in 2000::/3, whose first digit is 2 or 3. The input order is kept.
std::vector<std::string> NetworkInfo::globalIPv6(const std::vector<InterfaceAddress>& addresses) {
    std::vector<std::string> result;
    for (const auto& entry : addresses) {
        if (entry.isIPv6 && !isLocal(entry.address) && (startsWith(entry.address, "2") || startsWith(entry.address, "3"))) {
            result.push_back(entry.address);
        }
    }
    return result;
}

namespace {
// Takes the first default route of the family that has a gateway text; a route without one is
// passed over, not taken as the answer.
std::optional<std::string> firstGateway(bool ipv6) {
    const auto routes = net::readDefaultRoutes();
    if (!routes) return std::nullopt;
    for (const auto& route : *routes) {
        if (route.isIPv6 != ipv6) continue;
        if (auto text = route.gatewayText()) return text;
    }
    return std::nullopt;
}

// A newline is not in the set because parseGateway has already split on it; the "\r" of a CRLF
// line is trimmed.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\f\v");
    return text.substr(first, last - first + 1);
}
}  // namespace

std::optional<std::string> NetworkInfo::defaultGateway() { return firstGateway(false); }

std::optional<std::string> NetworkInfo::defaultIPv6Gateway() { return firstGateway(true); }

std::optional<std::string> NetworkInfo::parseGateway(std::string_view routeOutput) {
    std::size_t start = 0;
    while (start <= routeOutput.size()) {
        // On the last line find gives npos, which min turns into the text's size. start then
        // becomes size + 1 and ends the loop.
        const std::size_t end = std::min(routeOutput.find('\n', start), routeOutput.size());
        const std::string_view line = trimmed(routeOutput.substr(start, end - start));
        // The first matching line wins, even with nothing after the colon, which gives an empty
        // string rather than no value.
        if (startsWith(line, "gateway:")) return std::string(trimmed(line.substr(8)));
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> NetworkInfo::hardwareAddress(std::string_view interface) {
    const auto list = net::readInterfaces();
    if (!list) return std::nullopt;
    const net::LinkFacts* link = list->link(std::string(interface));
    // An unknown interface and one without a hardware address both give no value.
    if (link == nullptr || !link->hardwareAddress) return std::nullopt;
    std::string text;
    for (const std::uint8_t byte : *link->hardwareAddress) {
        if (!text.empty()) text.push_back(':');
        crypto::append_hex_lower(text, byte);
    }
    return text;
}

// Reads hexadecimal pieces separated by ":" or "-" and builds a Wake-on-LAN packet. Pieces may
// have one digit, so "0:1b" reads as 0 and 27.
std::optional<std::vector<std::uint8_t>> NetworkInfo::magicPacket(std::string_view mac) {
    std::vector<std::uint8_t> address;
    std::size_t start = 0;
    while (start <= mac.size()) {
        const std::size_t end = std::min(mac.find_first_of(":-", start), mac.size());
        const std::string_view piece = mac.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        unsigned value = 0;
        bool readable = true;
        for (const char c : piece) {
            const int digit = std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
                                  : -1;
            // Stops once value has passed 0xff, so a long piece cannot overflow it. In "1234" the
            // value is 0x123 when the 4 comes up, and the piece is given up.
            if (digit < 0 || value > 0xff) {
                readable = false;
                break;
            }
            value = value * 16 + unsigned(digit);
        }
        if (readable && value <= 0xff) address.push_back(static_cast<std::uint8_t>(value));
    }
    if (address.size() != 6) return std::nullopt;
    // Six bytes of 0xff and then the address sixteen times: 6 + 16 * 6 = 102 bytes.
    std::vector<std::uint8_t> packet(6, 0xff);
    for (int i = 0; i < 16; ++i) packet.insert(packet.end(), address.begin(), address.end());
    return packet;
}

}  // namespace qm::reach
