// Per-client-address limits of the relay: how many links one address holds at once and how
// many upgrades it may make a second (a token bucket with a burst of one second's worth).
// IPv6 addresses count per /64, the block one machine usually has. Thread-safe (one mutex);
// time comes from the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qm::relay {

// An address as 16 bytes: IPv4 as an IPv4-mapped IPv6 address, IPv6 with its last 64 bits zero.
using AddressKey = std::array<std::uint8_t, 16>;
AddressKey address_key_v4(const std::array<std::uint8_t, 4>& bytes);
AddressKey address_key_v6(const std::array<std::uint8_t, 16>& bytes);
// The block an address counts in beside its own limits: an IPv6 /48 (the most a site is
// usually given); an IPv4 address is its own block.
AddressKey block_key(const AddressKey& key);
bool is_v4_key(const AddressKey& key);
struct AddressKeyHash {
    std::size_t operator()(const AddressKey& key) const;
};

enum class Admission { allowed, too_many_links, too_fast };

class AddressLimits {
public:
    using Clock = std::chrono::steady_clock;
    AddressLimits(std::size_t links_per_address, std::size_t upgrades_per_second);

    // One upgrade from `key`. Every call spends from the address's rate; when allowed, the
    // address holds one more link until release(key).
    Admission admit(const AddressKey& key, Clock::time_point now);
    void release(const AddressKey& key);
    // Forgets addresses that hold no link and whose rate has refilled.
    void prune(Clock::time_point now);
    std::size_t tracked() const;

private:
    struct Entry {
        std::size_t links = 0;
        double tokens = 0;
        Clock::time_point refilled;
    };
    void refill(Entry& entry, Clock::time_point now) const;

    const std::size_t links_per_address_;
    const double rate_;
    mutable std::mutex mutex_;
    std::unordered_map<AddressKey, Entry, AddressKeyHash> entries_;
};

}  // namespace qm::relay
