// A console's output history and a viewer's position in it. Every byte a shell wrote has a
// total offset counted from its first byte; output travels with the offset of its first byte,
// so a viewer that comes back can ask for what it missed and tell new bytes, repeats and gaps
// apart. Plain values without locks of their own; the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace qm::console_history {

// The host's memory of a shell's recent output: the last `capacity` bytes at least, up to
// 125 % of it between trims, so appending stays amortised linear.
class ConsoleScrollback {
public:
    explicit ConsoleScrollback(std::int64_t capacity);

    std::int64_t capacity() const { return capacity_; }
    // Bytes ever appended: the offset just past the last byte.
    std::uint64_t total() const { return total_; }
    // Offset of the first byte still held.
    std::uint64_t start() const { return total_ - bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    void append(std::span<const std::uint8_t> data);
    // The held output from `offset` on (or from the oldest held byte when that is later), as an
    // independent copy with the offset of its first byte; (total, nothing) at or past the end.
    std::pair<std::uint64_t, std::vector<std::uint8_t>> since(std::uint64_t offset) const;

private:
    std::int64_t capacity_;
    std::uint64_t total_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// The viewing side's record of how far it has shown a console's stream.
class ConsoleReceiver {
public:
    struct Show {
        std::vector<std::uint8_t> bytes;
        bool operator==(const Show&) const = default;
    };
    struct GapThenShow {
        std::vector<std::uint8_t> bytes;
        bool operator==(const GapThenShow&) const = default;
    };
    struct Nothing {
        bool operator==(const Nothing&) const = default;
    };
    using Delivery = std::variant<Show, GapThenShow, Nothing>;

    std::uint64_t received() const { return received_; }
    // What to display of a chunk whose first byte is at `offset`. A chunk that would reach past
    // 2^64 - 1 (only a faulty peer sends one) gives Nothing and leaves the position alone.
    Delivery accept(std::uint64_t offset, std::span<const std::uint8_t> data);
    void reset() { received_ = 0; }

private:
    std::uint64_t received_ = 0;
};

}  // namespace qm::console_history
