#include "kit/channel/address_block.h"

#include "kit/wire/mesh_types.h"
#include "platform/crypto/digests.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qm::channel {

namespace {

AddressBlocks alone(const std::string& text) { return {{text, text, text}}; }

std::string ipv4(const std::uint8_t* bytes) {
    char shown[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, shown, sizeof shown);
    return shown;
}

// The first `count` bytes in hexadecimal, then "::/" and the prefix length.
std::string ipv6Prefix(const std::uint8_t* bytes, int count) {
    return crypto::hex_lower({bytes, static_cast<std::size_t>(count)}) + "::/" + std::to_string(count * 8);
}

AddressBlocks ipv4Blocks(std::array<std::uint8_t, 4> bytes) {
    // The private network's IPv4 overlay, 10.77.0.0/16.
    if (bytes[0] == 10 && bytes[1] == 77) return alone(ipv4(bytes.data()));
    AddressBlocks blocks;
    blocks.at[0] = ipv4(bytes.data());
    bytes[3] = 0;
    blocks.at[1] = ipv4(bytes.data()) + "/24";
    bytes[2] = 0;
    blocks.at[2] = ipv4(bytes.data()) + "/16";
    return blocks;
}

}  // namespace

AddressBlocks addressBlocks(std::string_view address) {
    const std::string text(address.substr(0, address.find('%')));
    if (text.find(':') == std::string::npos) {
        std::array<std::uint8_t, 4> bytes{};
        if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1) return alone(text);
        return ipv4Blocks(bytes);
    }
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return alone(text);
    static constexpr std::array<std::uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped.begin(), mapped.end(), bytes.begin())) {
        return ipv4Blocks({bytes[12], bytes[13], bytes[14], bytes[15]});
    }
    if (std::equal(mesh::overlayIPv6Prefix.begin(), mesh::overlayIPv6Prefix.end(), bytes.begin())) {
        char shown[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, bytes.data(), shown, sizeof shown);
        return alone(shown);
    }
    return {{ipv6Prefix(bytes.data(), 8), ipv6Prefix(bytes.data(), 7), ipv6Prefix(bytes.data(), 6)}};
}

std::string addressBlock(std::string_view address) { return addressBlocks(address).at[0]; }

}  // namespace qm::channel
