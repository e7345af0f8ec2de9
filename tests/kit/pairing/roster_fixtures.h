// Devices with fixed keys for the roster tests, and small helpers to read rosters.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/pairing/device_roster.h"
#include "platform/crypto/crypto.h"

namespace qm::pairing::testing {

using Roster = DeviceRoster;
using RBytes = std::vector<std::uint8_t>;

// A device with a key made from a number, so runs are repeatable.
struct TestDevice {
    crypto::SecretKey32 seed;
    RBytes key;
    std::string name;
};

inline TestDevice testDevice(std::uint32_t n, std::string name) {
    TestDevice d;
    for (int i = 0; i < 4; ++i) d.seed.bytes()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    d.seed.bytes()[30] = 0xD1;
    const auto key = crypto::ed25519_public(d.seed.bytes());
    d.key.assign(key.begin(), key.end());
    d.name = std::move(name);
    return d;
}

inline coding::Date day(double days) { return coding::Date{days * 86400.0}; }

inline std::set<RBytes> memberKeys(const Roster& roster) {
    std::set<RBytes> keys;
    for (const auto& m : roster.members()) keys.insert(m.key);
    return keys;
}

inline std::vector<std::string> memberNames(const std::vector<Roster::Member>& members) {
    std::vector<std::string> names;
    for (const auto& m : members) names.push_back(m.name);
    return names;
}

inline RBytes rawOf(const Roster::Authority& authority) {
    return RBytes(authority.raw().bytes().begin(), authority.raw().bytes().end());
}

}  // namespace qm::pairing::testing
