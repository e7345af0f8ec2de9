/*
 * Picks the address a connection is counted and named by, the peer's or the forwarded one, and
 * gives it as a limit key or as text. Both ways use the same test: the forwarded header counts
 * only when the peer's own key is in shared.proxies.
 */
#include "relay/server/client_address.h"

#include <algorithm>

#include "relay/server/upgrade_request.h"

namespace qm::relay {

namespace ip = boost::asio::ip;

std::optional<AddressKey> key_of(const ip::address& address) {
    if (address.is_v4()) return address_key_v4(address.to_v4().to_bytes());
    return address_key_v6(address.to_v6().to_bytes());
}

std::optional<AddressKey> client_address(const Shared& shared, const ip::tcp::endpoint& peer,
                                         std::string_view forwarded) {
    auto direct = key_of(peer.address());
    if (forwarded.empty() || std::find(shared.proxies.begin(), shared.proxies.end(), *direct) == shared.proxies.end())
        return direct;
    const auto address = forwarded_address(forwarded);
    // Falling back to the peer here would count the proxy's clients together under the proxy's
    // key.
    if (!address) return std::nullopt;
    return address_key_v6(*address);
}

std::optional<std::string> client_ip_text(const Shared& shared, const ip::tcp::endpoint& peer,
                                          std::string_view forwarded) {
    ip::address address = peer.address();
    if (!forwarded.empty() &&
        std::find(shared.proxies.begin(), shared.proxies.end(), *key_of(address)) != shared.proxies.end()) {
        const auto bytes = forwarded_address(forwarded);
        if (!bytes) return std::nullopt;
        address = ip::address_v6(*bytes);
    }
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace qm::relay
