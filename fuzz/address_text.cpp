// Address texts as peers and routers hand them over: the address rules, canonical forms, route
// listings and hardware-address texts must take any bytes without fault.
#include "kit/reach/network_info.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qm::reach::NetworkInfo;
    const std::string text(reinterpret_cast<const char*>(data), size);
    NetworkInfo::isLocal(text);
    NetworkInfo::allowsPairing(text);
    const bool overlay = NetworkInfo::isQuillmereNetwork(text);
    NetworkInfo::isOnNetwork(text, "192.168.1.0", static_cast<int>(size % 40));
    const std::string canonical = NetworkInfo::canonical(text);
    // The canonical form of an address is its own canonical form and keeps overlay membership.
    if (canonical != text) {
        if (NetworkInfo::canonical(canonical) != canonical) std::abort();
        if (NetworkInfo::isQuillmereNetwork(canonical) != overlay) std::abort();
    }
    NetworkInfo::parseGateway(text);
    if (const auto packet = NetworkInfo::magicPacket(text); packet && packet->size() != 102) std::abort();
    NetworkInfo::globalIPv6({{"en0", text, true}});
    return 0;
}
