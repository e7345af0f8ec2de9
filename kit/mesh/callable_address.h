// Whether an address that another device handed us may be called by the network daemon, which
// runs as root: one literal IPv4 or IPv6 address with a port, outside loopback, link-local,
// multicast, the unspecified addresses and the private network's own ranges. Knocks and
// introduced relay endpoints both go through here. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::mesh {

struct CallableAddress {
    // "a.b.c.d:port" or "[v6]:port" in canonical form when `address` parses whole as one literal
    // address and a port from 1 to 65535, and lies outside the refused ranges; else nothing.
    // IPv4-mapped and IPv4-compatible IPv6 addresses are judged, and written, as their IPv4
    // address. Host names, zones, signs and extra characters are refused.
    static std::optional<std::string> canonical(std::string_view address);
    // Whether the text is one literal address and a port (0 to 65535), "a.b.c.d:port" or
    // "[v6]:port", as the daemon reads a peer's endpoint; any range.
    static bool isSocketAddress(std::string_view address);
};

}  // namespace qm::mesh
