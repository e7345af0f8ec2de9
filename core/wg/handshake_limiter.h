// How much handshake work one sender address may cost us: a token bucket per address (20 a
// second, a burst of 5) spent on every handshake message that passed mac1, cookie replies
// included, so a flood from a few addresses buys a few answers and no Diffie-Hellman beyond
// them. IPv6 senders are counted by their /64, which one host usually holds whole.
//
// A bucket that has refilled is the same as none, so the table only holds the addresses heard
// from within the last refill time (a quarter of a second), oldest first, and drops the rest as
// it goes. It never holds more than `max_addresses`: a new address then takes the place of the
// least recently heard one, and since only a flood of ever new (likely spoofed) addresses fills
// it that fast, such a newcomer must first answer a cookie reply (mac2) before it costs a
// Diffie-Hellman, as WireGuard asks of every sender under load. No sender is ever shut out by
// the ones that came before it. Value owned by a node; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere_net::wg {

class HandshakeLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr unsigned per_second = 20;
    static constexpr unsigned burst = 5;
    static constexpr std::size_t max_addresses = 1 << 16;
    // How long an emptied bucket takes to refill: an address unheard for this long is forgotten.
    static constexpr std::chrono::nanoseconds refill_time{std::chrono::nanoseconds(std::chrono::seconds(1)) *
                                                          burst / per_second};

    enum class Verdict {
        allowed,
        limited,       // the address has spent its budget
        cookie_first,  // allowed, but only with a valid cookie (the table is full of newcomers)
    };

    // `capacity`: the most addresses held at once (smaller in tests).
    explicit HandshakeLimiter(std::size_t capacity = max_addresses);

    // Takes one token of `source` (the sender's address bytes: 4 or 16). An empty source (no
    // address to count by) is always allowed.
    Verdict allow(std::span<const std::uint8_t> source, Instant now);
    // Whether `source` has a token left, taking none: checked before mac1, so a sender that has
    // spent its budget costs no keyed hash either, while messages with a wrong mac1 still spend
    // nothing of the address they claim. An address the table does not hold has a whole burst.
    bool has_token(std::span<const std::uint8_t> source, Instant now) const;
    // Counts a message of `source` that has_token() turned away. True when that makes
    // `refusals_to_block` since the address last had a token: it floods, and its handshake
    // messages may as well be dropped before they reach the node.
    bool refused(std::span<const std::uint8_t> source);
    static constexpr std::uint32_t refusals_to_block = 256;
    // Counts a message of `source` whose mac1 was wrong (which spends nobody's budget). True when
    // that makes `refusals_to_block` within a second: no sender that knows our key sends those,
    // and its handshake messages may as well be dropped before they reach the node. Counted in a
    // small table by hash, where a newcomer takes the place of whoever held its slot, so floods
    // from ever new addresses cost nothing to count and only a steady flood from one is listed.
    bool wrong_mac1(std::span<const std::uint8_t> source, Instant now);
    // Forgets the addresses whose buckets have refilled (the node's periodic work calls it, so
    // the table empties and gives its memory back once a flood is over).
    void expire(Instant now);

    std::size_t tracked() const { return entries_.size(); }
    // Newcomers that took the place of an address still spending its budget.
    std::uint64_t evicted() const { return evicted_; }

private:
    using AddressKey = std::array<std::uint8_t, 9>;  // family, then the address or the /64
    static constexpr std::uint32_t none = 0xFFFFFFFF;

    struct Entry {
        AddressKey key{};
        std::uint32_t hash = 0;
        // Neighbours in the order of last use (slot numbers; `none` at either end).
        std::uint32_t older = none;
        std::uint32_t newer = none;
        // Tokens scaled by per_second, so refilling one nanosecond-exact step needs no division.
        std::int64_t tokens = 0;
        Instant last{};
        std::uint32_t refused = 0;  // messages turned away since the last token
    };

    static AddressKey key_of(std::span<const std::uint8_t> source);
    std::uint32_t hash_of(const AddressKey& key) const;
    // The index position holding `key`, or `none`.
    std::uint32_t position_of(const AddressKey& key, std::uint32_t hash) const;
    std::uint32_t position_of_slot(std::uint32_t slot) const;
    void insert(const AddressKey& key, std::uint32_t hash, Instant now);
    void remove(std::uint32_t slot);
    void unlink(std::uint32_t slot);
    void link_newest(std::uint32_t slot);
    void grow_index();

    // The buckets, packed: a removed one's slot is filled by the last.
    std::vector<Entry> entries_;
    // Open addressing with linear probing over slot numbers, at most half full.
    std::vector<std::uint32_t> index_;
    std::uint32_t oldest_ = none;
    std::uint32_t newest_ = none;
    std::array<std::uint64_t, 2> seed_{};
    std::uint64_t evicted_ = 0;
    std::size_t capacity_;
    struct WrongMac1 {
        AddressKey key{};
        std::uint32_t count = 0;
        Instant since{};
    };
    std::array<WrongMac1, 256> wrong_mac1_{};
};

}  // namespace quillmere_net::wg
