// What this computer knows about relaying: which of the person's computers can relay for it
// (newest first, at most 8) and for whose identity keys it relays (newest first, at most 64),
// merged from the introductions trusted devices send and kept in the settings under
// "relayDirectory" (a data value holding compact JSON with Base64 keys). Plain value; any thread.
#pragma once

#include "kit/wire/mesh_types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::settings {
class SettingsStore;
}

namespace qm::mesh {

struct RelayDirectory {
    static constexpr std::size_t maxRelays = 8;
    static constexpr std::size_t maxRelayFor = 64;
    static constexpr std::size_t maxEndpoints = 4;
    static constexpr std::string_view settingsKey = "relayDirectory";

    std::vector<RelayMac> relays;
    std::vector<std::vector<std::uint8_t>> relayFor;
    friend bool operator==(const RelayDirectory&, const RelayDirectory&) = default;

    // An endpoint a relay may be reached at: "address:port" (IPv6 with or without brackets) of at
    // most 64 characters with a port of 1-65535, whose address is one another device can use:
    // never loopback, link-local, multicast, unspecified or an address of the private network.
    static bool validEndpoint(std::string_view text);

    // Takes in the introductions (their entries ahead of older ones, malformed entries and
    // `own` dropped one by one); relay-for keys only when `acceptRelayFor`. True when changed.
    bool merge(const RelayIntroductions& intro, std::span<const std::uint8_t> own, bool acceptRelayFor);

    static std::string encode(const RelayDirectory& directory);
    static std::optional<RelayDirectory> decode(std::string_view json);
    // An empty directory when the key holds nothing readable (a text value included).
    static RelayDirectory load(const settings::SettingsStore& store, std::string_view key = settingsKey);
    void save(settings::SettingsStore& store, std::string_view key = settingsKey) const;
};

}  // namespace qm::mesh
