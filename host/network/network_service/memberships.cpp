/*
 * Decodes the stored memberships and looks up keys in them.
 */
#include "host/network/network_service/memberships.h"

namespace qm::host {

Memberships Memberships::decoded(const std::optional<std::vector<std::uint8_t>>& stored) {
    if (!stored) return {};
    auto value = coding::decode<Memberships>(*stored);
    if (!value) return {};
    return std::move(*value);
}

std::set<Key> Memberships::memberKeys() const {
    std::set<Key> keys;
    // `revoked` is not consulted here, so a revoked key that a source still vouches for is in the
    // result.
    for (const auto& [source, key] : direct) keys.insert(key);
    if (computers) keys.insert(computers->begin(), computers->end());
    for (const auto& [source, set] : introductions) keys.insert(set.begin(), set.end());
    return keys;
}

std::optional<std::string> Memberships::directSource(const Key& key) const {
    // The map is ordered by source name: when "a" and "b" hold the same key, "a" is returned.
    for (const auto& [source, value] : direct)
        if (value == key) return source;
    return std::nullopt;
}

}  // namespace qm::host
