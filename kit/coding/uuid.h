// A 128-bit identifier: written as 36 upper-case characters (8-4-4-4-12 hexadecimal digits),
// read in either case. Plain value; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::coding {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Exactly the 8-4-4-4-12 pattern with hexadecimal digits of either case; nothing else.
    static std::optional<Uuid> parse(std::string_view text);
    // A random (version 4) identifier from the system's secure random source.
    static Uuid random();
    std::string text() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace qm::coding
