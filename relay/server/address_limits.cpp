/*
 * Turns client addresses into fixed 16-byte keys and keeps, per key, a count of held links and a
 * token bucket. Admission refills the bucket, spends a token and then takes a link, which a
 * release gives back; pruning drops entries that no longer carry any state worth keeping.
 */
#include "relay/server/address_limits.h"

#include <algorithm>
#include <cstring>

namespace qm::relay {

AddressKey address_key_v4(const std::array<std::uint8_t, 4>& bytes) {
    AddressKey key{};
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, bytes.data(), 4);
    return key;
}

AddressKey address_key_v6(const std::array<std::uint8_t, 16>& bytes) {
    // Cutting such an address to its first 8 bytes would leave only zeros, and all IPv4 clients
    // would share one entry.
    if (is_v4_key(bytes)) return bytes;  // an IPv4 client on a dual socket
    AddressKey key{};
    std::memcpy(key.data(), bytes.data(), 8);
    return key;
}

bool is_v4_key(const AddressKey& key) {
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(key.data(), mapped, 12) == 0;
}

AddressKey block_key(const AddressKey& key) {
    if (is_v4_key(key)) return key;
    AddressKey block{};
    std::memcpy(block.data(), key.data(), 6);
    return block;
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
    std::uint64_t a = 0, b = 0;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a << 6)));
}

AddressLimits::AddressLimits(std::size_t links_per_address, std::size_t upgrades_per_second)
    : links_per_address_(links_per_address), rate_(static_cast<double>(upgrades_per_second)) {}

void AddressLimits::refill(Entry& entry, Clock::time_point now) const {
    // Callers read the clock before taking the lock, so a slightly older time can arrive late; it
    // must not subtract tokens.
    if (now <= entry.refilled) return;
    const double seconds = std::chrono::duration<double>(now - entry.refilled).count();
    // At a rate of 10, 2 tokens become 7 after half a second, and stop at 10 after a whole one.
    entry.tokens = std::min(rate_, entry.tokens + seconds * rate_);
    entry.refilled = now;
}

Admission AddressLimits::admit(const AddressKey& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto [it, fresh] = entries_.try_emplace(key);
    Entry& entry = it->second;
    if (fresh) {
        entry.tokens = rate_;
        entry.refilled = now;
    }
    refill(entry, now);
    if (entry.tokens < 1.0) return Admission::too_fast;
    // Spent before the link check, so refusals for too many links use up the rate as well. With 2
    // links and a rate of 5, six calls at one instant give two allowed, three too_many_links and
    // one too_fast.
    entry.tokens -= 1.0;
    if (entry.links >= links_per_address_) return Admission::too_many_links;
    ++entry.links;
    return Admission::allowed;
}

void AddressLimits::release(const AddressKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.links > 0) --it->second.links;
}

void AddressLimits::prune(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        refill(it->second, now);
        // A returning address starts with a full bucket, so dropping an entry sooner would hand
        // back tokens already spent.
        if (it->second.links == 0 && it->second.tokens >= rate_)
            it = entries_.erase(it);
        else
            ++it;
    }
}

std::size_t AddressLimits::tracked() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace qm::relay
