// How much handshake work one sender address may cost us: a token bucket per address (20 a
// second, a burst of 5) spent on every handshake message that passed mac1, cookie replies
// included, so a flood from a few addresses buys a few answers and no Diffie-Hellman beyond
// them. IPv6 senders are counted by their /64, which one host usually holds whole. The table is
// bounded; idle addresses leave it. Value owned by a node; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace quillmere_net::wg {

class HandshakeLimiter {
public:
    using Instant = std::chrono::steady_clock::time_point;

    static constexpr unsigned per_second = 20;
    static constexpr unsigned burst = 5;
    static constexpr std::size_t max_addresses = 1 << 16;

    // Takes one token of `source` (the sender's address bytes: 4 or 16); false when it has none
    // left. An empty source (no address to count by) is always allowed.
    bool allow(std::span<const std::uint8_t> source, Instant now);
    // Whether `source` has a token left, taking none: checked before mac1, so a sender that has
    // spent its budget costs no keyed hash either, while messages with a wrong mac1 still spend
    // nothing of the address they claim.
    bool has_token(std::span<const std::uint8_t> source, Instant now) const;

    std::size_t tracked() const { return buckets_.size(); }

private:
    using AddressKey = std::array<std::uint8_t, 9>;  // family, then the address or the /64
    static AddressKey key_of(std::span<const std::uint8_t> source);
    struct AddressHash {
        std::size_t operator()(const AddressKey& k) const noexcept;
    };
    struct Bucket {
        // Tokens scaled by per_second, so refilling one nanosecond-exact step needs no division.
        std::int64_t tokens = 0;
        Instant last{};
    };
    void sweep(Instant now);

    std::unordered_map<AddressKey, Bucket, AddressHash> buckets_;
    Instant last_sweep_{};
};

}  // namespace quillmere_net::wg
