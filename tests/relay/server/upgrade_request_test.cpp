/*
 * Feeds made-up upgrade requests to read_upgrade and proxy header values to forwarded_address,
 * with no socket involved. read_upgrade answers with a variant, either an accepted room and role
 * or a refusal with an HTTP status and text, and the tests pin which one comes back.
 * forwarded_address yields 16 address bytes, or nothing when the last entry is not a plain
 * address.
 */
#include "relay/server/upgrade_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm::relay {
namespace {

constexpr std::string_view path = "/v1/desktop-relay";

TEST(RelayUpgrade, AnswersLikeTheServer) {
    const std::string room(43, 'r');
    // These two sit on either side of the limit: exactly max_room_name characters is accepted, one
    // more is answered with 401.
    const std::string longest(max_room_name, 'x');
    const std::string tooLong(max_room_name + 1, 'x');
    struct Case {
        const char* what;
        UpgradeRequest request;
        unsigned status;                      // 0: accepted
        // A view into `room` or `longest` above, or a literal, so those strings have to outlive
        // the table.
        std::optional<std::string_view> room;  // when accepted
    };
    const std::string bearer = "Bearer " + room;
    const std::string oddCase = "bEaReR " + room;
    const std::string bearerLongest = "Bearer " + longest;
    const std::string bearerTooLong = "Bearer " + tooLong;
    // The 426 row is wrong in every field, which proves the upgrade check runs before those for
    // path, credential and role. The later refusals have one fault each, so they do not fix an
    // order among the other checks. In "Bearer  a b" the first space ends the scheme and the
    // second belongs to the room.
    const Case cases[] = {
        {"host", {true, path, bearer, "host"}, 0, room},
        {"client, query ignored", {true, "/v1/desktop-relay?x=1", bearer, "client"}, 0, room},
        {"scheme in any case", {true, path, oddCase, "host"}, 0, room},
        {"longest room", {true, path, bearerLongest, "host"}, 0, longest},
        {"room keeps inner spaces", {true, path, "Bearer  a b", "host"}, 0, " a b"},
        {"not an upgrade, checked first", {false, "/elsewhere", "", ""}, 426, std::nullopt},
        {"other path", {true, "/v1/desktop-relay/", bearer, "host"}, 404, std::nullopt},
        {"path prefix", {true, "/v1/desktop-rela", bearer, "host"}, 404, std::nullopt},
        {"no credential", {true, path, "", "host"}, 401, std::nullopt},
        {"scheme only", {true, path, "Bearer ", "host"}, 401, std::nullopt},
        {"other scheme", {true, path, "Basic " + room, "host"}, 401, std::nullopt},
        {"scheme without space", {true, path, "Bearer" + room, "host"}, 401, std::nullopt},
        {"room too long", {true, path, bearerTooLong, "host"}, 401, std::nullopt},
        {"no role", {true, path, bearer, ""}, 400, std::nullopt},
        {"role in another case", {true, path, bearer, "Host"}, 400, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = read_upgrade(c.request, path);
        if (c.status == 0) {
            // get_if gives null when the variant holds the other answer, so the ASSERT has to come
            // before the pointer is used.
            const auto* accepted = std::get_if<UpgradeAccepted>(&answer);
            ASSERT_NE(accepted, nullptr) << c.what;
            EXPECT_EQ(accepted->room, *c.room) << c.what;
            // parse_role is dereferenced unchecked, so a row with status 0 must carry a role it
            // knows.
            EXPECT_EQ(accepted->role, *parse_role(c.request.role)) << c.what;
        } else {
            const auto* refused = std::get_if<UpgradeRefused>(&answer);
            ASSERT_NE(refused, nullptr) << c.what;
            EXPECT_EQ(refused->status, c.status) << c.what;
        }
    }
}

TEST(RelayUpgrade, RefusalTextsAreTheServers) {
    // std::get throws if the request was accepted, which fails the test. The text is copied into a
    // string of its own before the answer goes away.
    auto text = [](UpgradeRequest r) { return std::string(std::get<UpgradeRefused>(read_upgrade(r, path)).text); };
    EXPECT_EQ(text({false, path, "Bearer r", "host"}), "This address only takes WebSocket links.");
    EXPECT_EQ(text({true, "/", "Bearer r", "host"}), "No such relay path.");
    EXPECT_EQ(text({true, path, "", "host"}), "A room name is needed.");
    EXPECT_EQ(text({true, path, "Bearer r", "guest"}), "The role must be host or client.");
}

TEST(RelayUpgrade, ForwardedAddressIsTheLastEntry) {
    using Bytes = std::array<std::uint8_t, 16>;
    // IPv4 is expected in its IPv6-mapped form: ten zero bytes, two of 0xff, then the four address
    // bytes, here ::ffff:198.51.100.2.
    const Bytes v4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 2};
    const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        std::string_view value;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"198.51.100.2", v4},
        {"203.0.113.9, 198.51.100.2", v4},  // what the client wrote comes first
        {"203.0.113.9,\t198.51.100.2 ", v4},
        {"198.51.100.2, 2001:db8::1", v6},
        {"", std::nullopt},
        {"198.51.100.2,", std::nullopt},  // an empty last entry is not the proxy's
        {"unknown", std::nullopt},
        {"198.51.100.2:443", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_address(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace qm::relay
