// Control messages between two nodes, carried inside the tunnel as UDP 47100 to 47100: the
// candidacy for lighthouse elections, introductions, the list of lighthouses, a node's
// candidates and the owner's relay-service answer. Formats only (encode/decode); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/config/node_config.h"
#include "core/paths/address.h"

namespace quillmere_net::control {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using Endpoints = std::vector<candidates::SocketAddr>;
using Role = config::Role;
using Candidacy = config::Candidacy;

inline constexpr std::uint16_t port = 47100;
inline constexpr std::size_t max_endpoints = 16;

struct CandidacyMsg {
    Endpoints endpoints;
    Candidacy candidacy;
};
struct IntroductionRequest {
    Key peer{};
};
struct Introduction {
    Key peer{};
    Endpoints endpoints;
};
struct IntroductionNotice {
    Key peer{};
    Endpoints endpoints;
};
struct IntroductionRefused {
    Key peer{};
};
struct LighthouseEntry {
    Key key{};
    Endpoints endpoints;
};
struct Lighthouses {
    std::vector<LighthouseEntry> entries;
};
struct Candidates {
    Endpoints endpoints;
    std::uint8_t nat = 0;
    std::vector<std::uint8_t> kinds;  // empty: the message carries no kinds
};
struct ServiceAnswer {
    bool allowed = false;
    std::uint64_t at = 0;
    bool reply = false;
};

using Control = std::variant<CandidacyMsg, IntroductionRequest, Introduction, IntroductionNotice,
                             IntroductionRefused, Lighthouses, Candidates, ServiceAnswer>;

Bytes encode(const Control& message);
std::optional<Control> decode(std::span<const std::uint8_t> payload);

// Appends at most 16 endpoints with their count.
void put_endpoints(Bytes& out, std::span<const candidates::SocketAddr> endpoints);
// Reads a list from the start of `in`; `used` is set to the bytes it occupies.
std::optional<Endpoints> get_endpoints(std::span<const std::uint8_t> in, std::size_t& used);

}  // namespace quillmere_net::control
