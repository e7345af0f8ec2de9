#include "core/wg/handshake_limiter.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto/crypto.h"

namespace quillmere_net::wg {
namespace {

using std::chrono::nanoseconds;

// A token in the scaled unit: the nanoseconds of refill one token takes.
constexpr std::int64_t token = std::chrono::duration_cast<nanoseconds>(std::chrono::seconds(1)).count() /
                               HandshakeLimiter::per_second;
constexpr std::int64_t full = token * HandshakeLimiter::burst;
static_assert(full == HandshakeLimiter::refill_time.count());

constexpr std::size_t first_index_size = 64;

std::int64_t elapsed(HandshakeLimiter::Instant from, HandshakeLimiter::Instant to) {
    return std::max<std::int64_t>(std::chrono::duration_cast<nanoseconds>(to - from).count(), 0);
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

HandshakeLimiter::HandshakeLimiter(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Senders choose the addresses they claim: a secret seed keeps them from choosing ones that
    // crowd one stretch of the index.
    qm::crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(seed_.data()), sizeof seed_));
}

HandshakeLimiter::AddressKey HandshakeLimiter::key_of(std::span<const std::uint8_t> source) {
    AddressKey key{};
    key[0] = static_cast<std::uint8_t>(source.size());
    std::memcpy(key.data() + 1, source.data(), std::min<std::size_t>(source.size(), 8));
    return key;
}

std::uint32_t HandshakeLimiter::hash_of(const AddressKey& key) const {
    std::uint64_t address = 0;
    std::memcpy(&address, key.data() + 1, 8);
    return static_cast<std::uint32_t>(mix(mix(address ^ seed_[0]) + (key[0] ^ seed_[1])));
}

std::uint32_t HandshakeLimiter::position_of(const AddressKey& key, std::uint32_t hash) const {
    if (index_.empty()) return none;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == none) return none;
        if (entries_[slot].hash == hash && entries_[slot].key == key) return static_cast<std::uint32_t>(i);
    }
}

std::uint32_t HandshakeLimiter::position_of_slot(std::uint32_t slot) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = entries_[slot].hash & mask;; i = (i + 1) & mask)
        if (index_[i] == slot) return static_cast<std::uint32_t>(i);
}

void HandshakeLimiter::unlink(std::uint32_t slot) {
    Entry& e = entries_[slot];
    (e.older == none ? oldest_ : entries_[e.older].newer) = e.newer;
    (e.newer == none ? newest_ : entries_[e.newer].older) = e.older;
    e.older = e.newer = none;
}

void HandshakeLimiter::link_newest(std::uint32_t slot) {
    Entry& e = entries_[slot];
    e.older = newest_;
    e.newer = none;
    (newest_ == none ? oldest_ : entries_[newest_].newer) = slot;
    newest_ = slot;
}

void HandshakeLimiter::grow_index() {
    std::vector<std::uint32_t> bigger(index_.empty() ? first_index_size : index_.size() * 2, none);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint32_t slot = 0; slot < entries_.size(); ++slot) {
        std::size_t i = entries_[slot].hash & mask;
        while (bigger[i] != none) i = (i + 1) & mask;
        bigger[i] = slot;
    }
    index_ = std::move(bigger);
}

void HandshakeLimiter::insert(const AddressKey& key, std::uint32_t hash, Instant now) {
    if ((entries_.size() + 1) * 2 > index_.size()) grow_index();
    const auto slot = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{key, hash, none, none, full - token, now, 0});
    link_newest(slot);
    const std::size_t mask = index_.size() - 1;
    std::size_t i = hash & mask;
    while (index_[i] != none) i = (i + 1) & mask;
    index_[i] = slot;
}

void HandshakeLimiter::remove(std::uint32_t slot) {
    unlink(slot);
    // Take the slot out of the index, shifting back the entries of its run that would no longer
    // be found past the hole.
    const std::size_t mask = index_.size() - 1;
    std::size_t hole = position_of_slot(slot);
    index_[hole] = none;
    for (std::size_t j = (hole + 1) & mask; index_[j] != none; j = (j + 1) & mask) {
        const std::size_t home = entries_[index_[j]].hash & mask;
        // j's entry may move into the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        index_[hole] = index_[j];
        index_[j] = none;
        hole = j;
    }
    // Keep the slots packed: the last entry moves into the freed one.
    const auto last = static_cast<std::uint32_t>(entries_.size() - 1);
    if (slot != last) {
        index_[position_of_slot(last)] = slot;
        Entry& moved = entries_[slot];
        moved = entries_[last];
        (moved.older == none ? oldest_ : entries_[moved.older].newer) = slot;
        (moved.newer == none ? newest_ : entries_[moved.newer].older) = slot;
    }
    entries_.pop_back();
}

void HandshakeLimiter::expire(Instant now) {
    while (oldest_ != none && elapsed(entries_[oldest_].last, now) >= full) remove(oldest_);
    if (entries_.empty() && index_.size() > first_index_size) {
        // A flood is over: its table's memory goes back.
        entries_ = {};
        index_ = {};
    }
}

bool HandshakeLimiter::has_token(std::span<const std::uint8_t> source, Instant now) const {
    if (source.empty()) return true;
    const AddressKey key = key_of(source);
    const std::uint32_t at = position_of(key, hash_of(key));
    if (at == none) return true;
    const Entry& e = entries_[index_[at]];
    return e.tokens + elapsed(e.last, now) >= token;
}

bool HandshakeLimiter::refused(std::span<const std::uint8_t> source) {
    if (source.empty()) return false;
    const AddressKey key = key_of(source);
    const std::uint32_t at = position_of(key, hash_of(key));
    if (at == none) return false;
    return ++entries_[index_[at]].refused == refusals_to_block;
}

bool HandshakeLimiter::wrong_mac1(std::span<const std::uint8_t> source, Instant now) {
    if (source.empty()) return false;
    const AddressKey key = key_of(source);
    WrongMac1& w = wrong_mac1_[hash_of(key) % wrong_mac1_.size()];
    if (w.key != key || now - w.since >= std::chrono::seconds(1)) {
        w = WrongMac1{key, 1, now};
        return false;
    }
    return ++w.count == refusals_to_block;
}

HandshakeLimiter::Verdict HandshakeLimiter::allow(std::span<const std::uint8_t> source, Instant now) {
    if (source.empty()) return Verdict::allowed;
    const AddressKey key = key_of(source);
    const std::uint32_t hash = hash_of(key);
    if (const std::uint32_t at = position_of(key, hash); at != none) {
        const std::uint32_t slot = index_[at];
        Entry& e = entries_[slot];
        e.tokens = std::min(full, e.tokens + elapsed(e.last, now));
        e.last = now;
        if (slot != newest_) {
            unlink(slot);
            link_newest(slot);
        }
        if (e.tokens < token) return Verdict::limited;
        e.tokens -= token;
        e.refused = 0;
        return Verdict::allowed;
    }
    // Each newcomer also drops what has refilled at the old end, so the table holds a quarter
    // of a second of senders. Still full after that, it is being filled faster than anybody's
    // budget refills: the least recently heard address goes, and the newcomer must show a
    // cookie.
    expire(now);
    bool crowded = false;
    if (entries_.size() >= capacity_) {
        remove(oldest_);
        ++evicted_;
        crowded = true;
    }
    insert(key, hash, now);
    return crowded ? Verdict::cookie_first : Verdict::allowed;
}

}  // namespace quillmere_net::wg
