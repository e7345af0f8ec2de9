#include "core/wg/handshake_limiter.h"

#include <algorithm>
#include <cstring>

namespace quillmere_net::wg {
namespace {

using std::chrono::nanoseconds;

// A token in the scaled unit: the nanoseconds of refill one token takes.
constexpr std::int64_t token = std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(1)).count() /
                               HandshakeLimiter::per_second;
constexpr std::int64_t full = token * HandshakeLimiter::burst;

}  // namespace

std::size_t HandshakeLimiter::AddressHash::operator()(const AddressKey& k) const noexcept {
    // FNV-1a over the key's bytes.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : k) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

void HandshakeLimiter::sweep(Instant now) {
    // A bucket that has refilled completely is the same as none at all.
    std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.tokens + std::chrono::duration_cast<nanoseconds>(now - entry.second.last).count() >= full;
    });
    last_sweep_ = now;
}

HandshakeLimiter::AddressKey HandshakeLimiter::key_of(std::span<const std::uint8_t> source) {
    AddressKey key{};
    key[0] = static_cast<std::uint8_t>(source.size());
    std::memcpy(key.data() + 1, source.data(), std::min<std::size_t>(source.size(), 8));
    return key;
}

bool HandshakeLimiter::has_token(std::span<const std::uint8_t> source, Instant now) const {
    if (source.empty()) return true;
    auto it = buckets_.find(key_of(source));
    if (it == buckets_.end()) return buckets_.size() < max_addresses;
    const auto elapsed = std::chrono::duration_cast<nanoseconds>(now - it->second.last).count();
    return it->second.tokens + std::max<std::int64_t>(elapsed, 0) >= token;
}

bool HandshakeLimiter::allow(std::span<const std::uint8_t> source, Instant now) {
    if (source.empty()) return true;
    const AddressKey key = key_of(source);
    if (now - last_sweep_ >= std::chrono::seconds(1)) sweep(now);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
        // Under a flood of ever new addresses the table stops growing; the ones it holds keep
        // their own budgets, and an address it cannot hold gets none until the next sweep.
        if (buckets_.size() >= max_addresses) return false;
        buckets_.emplace(key, Bucket{full - token, now});
        return true;
    }
    Bucket& b = it->second;
    const auto elapsed = std::chrono::duration_cast<nanoseconds>(now - b.last).count();
    b.tokens = std::min(full, b.tokens + std::max<std::int64_t>(elapsed, 0));
    b.last = now;
    if (b.tokens < token) return false;
    b.tokens -= token;
    return true;
}

}  // namespace quillmere_net::wg
