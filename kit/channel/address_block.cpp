#include "kit/channel/address_block.h"

#include "kit/mesh/mesh_types.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::channel {

std::string addressBlock(std::string_view address) {
    const std::string text(address.substr(0, address.find('%')));
    if (text.find(':') == std::string::npos) return text;
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char shown[INET6_ADDRSTRLEN] = {};
    if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) {
        ::inet_ntop(AF_INET, bytes.data() + 12, shown, sizeof shown);
        return shown;
    }
    if (std::equal(mesh::overlayIPv6Prefix.begin(), mesh::overlayIPv6Prefix.end(), bytes.begin())) {
        ::inet_ntop(AF_INET6, bytes.data(), shown, sizeof shown);
        return shown;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string block;
    for (int i = 0; i < 8; ++i) {
        block.push_back(hex[bytes[i] >> 4]);
        block.push_back(hex[bytes[i] & 0xF]);
    }
    return block + "::/64";
}

}  // namespace qm::channel
