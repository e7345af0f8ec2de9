/*
 * Reduces what is known about a device's connection to a route word, the relaying device's key and
 * at most one hint. The function of picks the route first, then a hint from the reason and the two
 * codes, and stores it as a word; parse_hint turns that word back into a Hint.
 */
#include "core/health/health.h"

#include "core/json/writer.h"
#include "platform/crypto/digests.h"

namespace quillmere_net::health {

namespace {

// Indexed by the numeric value of Hint, so the order must match the enum; word and parse_hint both
// depend on it.
constexpr std::array<std::string_view, 9> words = {"trying",    "allow-relay",  "away-off",
                                                   "not-there", "no-address",   "no-answer",
                                                   "router-here", "router-there", "ports"};

// Codes 0, 1 and 2 give 6, 7 and 8: router_here, router_there and ports. Larger codes count as 2.
Hint router_hint(std::uint8_t away_code) {
    return static_cast<Hint>(6 + (away_code > 2 ? 2 : away_code));
}

bool symmetric(const std::string& reason) { return reason == "symmetric-nat" || reason == "both-symmetric"; }

std::string hex(const std::array<std::uint8_t, 32>& key) {
    return qm::crypto::hex_lower(key);
}

}  // namespace

std::string_view word(Hint hint) { return words[static_cast<std::size_t>(hint)]; }

std::optional<Hint> parse_hint(std::string_view w) {
    for (std::size_t i = 0; i < words.size(); ++i)
        if (words[i] == w) return static_cast<Hint>(i);
    return std::nullopt;
}

std::string Health::to_json() const {
    json::Writer w;
    w.begin_object().key("route").string(route);
    if (!through.empty()) w.key("through").string(through);
    if (hint) w.key("hint").string(*hint);
    w.end_object();
    return w.take();
}

Health of(const PathFacts& path, const std::optional<std::string>& reason, std::uint8_t relay_code,
          std::uint8_t away_code, bool looking) {
    Health h;
    // Explains only why there is no direct path, so a missing reason or "no-address" gives no
    // hint.
    auto relayed_hint = [&]() -> std::optional<Hint> {
        if (!reason || *reason == "no-address") return std::nullopt;
        if (symmetric(*reason)) return router_hint(away_code);
        return Hint::no_answer;
    };
    std::optional<Hint> hint;
    switch (path.route) {
        case Route::direct:
            h.route = "direct";
            break;
        case Route::service:
            h.route = "service";
            hint = relayed_hint();
            break;
        case Route::device:
            h.route = "device";
            h.through = hex(path.device);
            hint = relayed_hint();
            break;
        case Route::none:
            h.route = "none";
            // Must come first, because later branches dereference reason. Relay codes 0 to 2 then
            // outrank the reason; with 3, "symmetric-nat" and away_code 1 give router-there.
            if (!reason || looking) hint = Hint::trying;
            else if (relay_code == 0) hint = Hint::not_there;
            else if (relay_code == 1) hint = Hint::allow_relay;
            else if (relay_code == 2) hint = Hint::away_off;
            else if (*reason == "no-address") hint = Hint::no_address;
            else if (symmetric(*reason)) hint = router_hint(away_code);
            else hint = Hint::no_answer;
            break;
    }
    if (hint) h.hint = std::string(word(*hint));
    return h;
}

}  // namespace quillmere_net::health
