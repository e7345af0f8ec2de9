// The health rule over every path, reason and relay situation, and its JSON.
#include <gtest/gtest.h>

#include "core/health/health.h"

namespace quillmere_net::health {
namespace {

TEST(EngineHealth, RouteAndHintTable) {
    // A default PathFacts stands for having no route, which the cases below expect to be reported
    // as "none".
    PathFacts none, direct{Route::direct}, service{Route::service}, device{Route::device};
    device.device.fill(0xab);
    struct Case {
        const char* name;
        PathFacts path;
        std::optional<std::string> reason;
        std::uint8_t relay, away;
        bool looking;
        std::string route;
        std::optional<std::string> hint;
    };
    // The rows show which input wins. A direct route ignores the reason, and without a route,
    // looking gives "trying" even when relay is 0. Relay values 0, 1 and 2 then hide the reason
    // behind "not-there", "allow-relay" and "away-off"; with 3 the reason decides. For the
    // symmetric reasons away picks the hint: 0 gives "router-here", 1 "router-there" and 2
    // "ports". An unknown reason such as "Blocked" falls back to "no-answer".
    const Case cases[] = {
        {"direct", direct, std::nullopt, 3, 0, false, "direct", std::nullopt},
        {"direct ignores reason", direct, "blocked", 0, 0, false, "direct", std::nullopt},
        {"service clean", service, std::nullopt, 3, 0, false, "service", std::nullopt},
        {"service symmetric", service, "symmetric-nat", 3, 1, false, "service", "router-there"},
        {"device blocked", device, "blocked", 3, 0, false, "device", "no-answer"},
        {"device no-address", device, "no-address", 3, 0, false, "device", std::nullopt},
        {"none no reason", none, std::nullopt, 3, 0, false, "none", "trying"},
        {"none looking", none, "blocked", 0, 0, true, "none", "trying"},
        {"none relay not there", none, "blocked", 0, 0, false, "none", "not-there"},
        {"none allow relay", none, "blocked", 1, 0, false, "none", "allow-relay"},
        {"none away off", none, "blocked", 2, 0, false, "none", "away-off"},
        {"none no address", none, "no-address", 3, 0, false, "none", "no-address"},
        {"none both symmetric here", none, "both-symmetric", 3, 0, false, "none", "router-here"},
        {"none symmetric ports", none, "symmetric-nat", 3, 2, false, "none", "ports"},
        {"none other reason", none, "Blocked", 3, 0, false, "none", "no-answer"},
    };
    for (const auto& c : cases) {
        auto h = of(c.path, c.reason, c.relay, c.away, c.looking);
        EXPECT_EQ(h.route, c.route) << c.name;
        EXPECT_EQ(h.hint, c.hint) << c.name;
        // Only a route through another device fills through, so it must be empty for the other
        // routes.
        EXPECT_EQ(h.through.empty(), c.path.route != Route::device) << c.name;
    }
    // With no reason there is no hint, and the JSON leaves that member out instead of writing
    // null. The 32 bytes of 0xab become 64 hex digits.
    EXPECT_EQ(of(device, std::nullopt, 3, 0, false).to_json(),
              "{\"route\":\"device\",\"through\":\"" + std::string(64, 'a').replace(0, 64, [] {
                  std::string s;
                  for (int i = 0; i < 32; ++i) s += "ab";
                  return s;
              }()) + "\"}");
    EXPECT_EQ(of(none, "no-address", 3, 0, false).to_json(), "{\"route\":\"none\",\"hint\":\"no-address\"}");
    EXPECT_EQ(parse_hint("router-there"), Hint::router_there);
    // Hint names are matched by exact case: "trying" is a hint, "Trying" is not.
    EXPECT_FALSE(parse_hint("Trying"));
}

}  // namespace
}  // namespace quillmere_net::health
