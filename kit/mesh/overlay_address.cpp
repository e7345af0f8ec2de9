/*
 * Derives a node's private-network addresses from the leading bytes of its key, so no address has
 * to be assigned.
 */
#include "kit/wire/mesh_types.h"

#include <algorithm>

namespace qm::mesh {

std::string MeshConfig::overlayAddress(std::span<const std::uint8_t> key) {
    if (key.size() < 2) return "10.77.0.1";
    const std::uint8_t first = key[0];
    const std::uint8_t second = key[1];
    // Keeps the last part within 1-254: 0 gives 1, 253 gives 254, and 254 and 255 wrap to 1 and 2.
    const unsigned last = second == 254 ? 1 : second == 255 ? 2 : unsigned(second) + 1;
    return "10.77." + std::to_string(first) + "." + std::to_string(last);
}

std::string MeshConfig::overlayAddress6(std::span<const std::uint8_t> key) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(overlayIPv6Prefix.begin(), overlayIPv6Prefix.end(), bytes.begin());
    std::copy_n(key.begin(), std::min<std::size_t>(key.size(), 10), bytes.begin() + 6);
    return ipv6String(bytes);
}

}  // namespace qm::mesh
