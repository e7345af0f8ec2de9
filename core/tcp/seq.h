// Sequence numbers of TCP: 32-bit values compared modulo 2^32 (a value is "after" another when
// it lies less than 2^31 ahead of it). Plain value type, no threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillmere_net::tcp {

class Seq {
public:
    constexpr Seq() = default;
    constexpr explicit Seq(std::uint32_t value) : value_(value) {}
    constexpr std::uint32_t value() const { return value_; }

    constexpr Seq operator+(std::size_t n) const { return Seq(value_ + static_cast<std::uint32_t>(n)); }
    constexpr Seq operator-(std::size_t n) const { return Seq(value_ - static_cast<std::uint32_t>(n)); }
    constexpr Seq& operator+=(std::size_t n) { value_ += static_cast<std::uint32_t>(n); return *this; }
    // Signed distance from `other` to this value.
    constexpr std::int32_t operator-(Seq other) const {
        return static_cast<std::int32_t>(value_ - other.value_);
    }
    constexpr bool operator==(const Seq&) const = default;
    constexpr bool operator<(Seq o) const { return (*this - o) < 0; }
    constexpr bool operator<=(Seq o) const { return (*this - o) <= 0; }
    constexpr bool operator>(Seq o) const { return (*this - o) > 0; }
    constexpr bool operator>=(Seq o) const { return (*this - o) >= 0; }

private:
    std::uint32_t value_ = 0;
};

constexpr Seq seq_max(Seq a, Seq b) { return a < b ? b : a; }

}  // namespace quillmere_net::tcp
