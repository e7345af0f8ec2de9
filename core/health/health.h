// How a device is connected, in machine form: a route word, the relaying device and a hint
// word saying what the user could change, derived from what the engine knows by `of`.
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere_net::health {

enum class Hint : std::uint8_t {
    trying = 0,
    allow_relay = 1,
    away_off = 2,
    not_there = 3,
    no_address = 4,
    no_answer = 5,
    router_here = 6,
    router_there = 7,
    ports = 8,
};

std::string_view word(Hint hint);
std::optional<Hint> parse_hint(std::string_view word);

enum class Route : std::uint8_t { none, direct, service, device };

// The path as the engine reports it.
struct PathFacts {
    Route route = Route::none;
    std::array<std::uint8_t, 32> device{};  // for Route::device
};

struct Health {
    std::string route;                // "none", "direct", "service", "device"
    std::string through;              // the relaying device's key (hex) for "device"
    std::optional<std::string> hint;  // a Hint word
    friend bool operator==(const Health&, const Health&) = default;

    // {"route":..,"through":..,"hint":..}, leaving out an empty through and an absent hint.
    std::string to_json() const;
};

// `relay_code`: 0 relay allowed and used yet no path, 1 relay not allowed, 2 home only, 3 none
// of these. `away_code` (0..2) picks the router hint. `looking`: the search is still young.
Health of(const PathFacts& path, const std::optional<std::string>& reason, std::uint8_t relay_code,
          std::uint8_t away_code, bool looking);

}  // namespace quillmere_net::health
