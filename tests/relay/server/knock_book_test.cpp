/*
 * Covers a knock's way through the relay without a network: read_knock() picks the route and
 * capability out of a request, parse_knock_ports() reads the body, and KnockBook stores the ports
 * joined with the source address until they expire. The book is bounded three ways, by its total
 * of capabilities, by the number one address may start, and by the number one IPv6 /48 may start.
 * Time is an argument of the book's calls, so minutes pass without waiting.
 */
#include "relay/server/knock_book.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "relay/server/upgrade_request.h"

namespace qm::relay {
namespace {

using Clock = KnockBook::Clock;

AddressKey key_of(const std::string& address) {
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return address_key_v6(bytes);
    std::array<std::uint8_t, 4> v4{};
    inet_pton(AF_INET, address.c_str(), v4.data());
    return address_key_v4(v4);
}

// A knock from `address`, counted against that address.
bool stored(KnockBook& book, const std::string& capability, const std::string& address, const KnockPorts& ports,
            Clock::time_point now) {
    // Folds both refusals, address_full and book_full, into false. Tests that care which limit was
    // hit call knock() directly.
    return book.knock(capability, address, key_of(address), ports, now) == KnockOutcome::stored;
}

TEST(KnockPorts, ReadsOnlyBoundedListsOfHighPorts) {
    struct Case {
        const char* body;
        bool ok;
    };
    // Both lists must be present, though either may be empty, and each takes at most four whole
    // numbers from 1024 to 65535. Unknown keys such as "other" are ignored.
    const Case cases[] = {
        {R"({"enrollment":[47022],"desktop":[47020,50000]})", true},
        {R"({"desktop":[],"enrollment":[1024,65535,2000,3000],"other":1})", true},
        {R"({"enrollment":[47022]})", false},                           // desktop missing
        {R"({"enrollment":[1023],"desktop":[]})", false},               // below 1024
        {R"({"enrollment":[65536],"desktop":[]})", false},              // above 65535
        {R"({"enrollment":[-5000],"desktop":[]})", false},
        {R"({"enrollment":[5000.5],"desktop":[]})", false},
        {R"({"enrollment":["5000"],"desktop":[]})", false},
        {R"({"enrollment":[2000,2001,2002,2003,2004],"desktop":[]})", false},  // five ports
        {R"({"enrollment":5000,"desktop":[]})", false},
        {R"([])", false},
        {R"(null)", false},
        {"{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_knock_ports(c.body).has_value(), c.ok) << c.body;
    const auto ports = parse_knock_ports(R"({"enrollment":[47022],"desktop":[47020,50000]})");
    ASSERT_TRUE(ports);
    // The order of the ports is kept, and it later decides the order of the routes made from one
    // knock.
    EXPECT_EQ(ports->enrollment, (std::vector<std::uint16_t>{47022}));
    EXPECT_EQ(ports->desktop, (std::vector<std::uint16_t>{47020, 50000}));
    EXPECT_FALSE(parse_knock_ports(std::string(max_knock_body + 1, ' ')));
}

TEST(KnockRequests, TakeTheRightRouteWithAValidCapability) {
    const std::string capability(43, 'A');
    const std::string bearer = "Bearer " + capability;
    struct Case {
        const char* what;
        KnockRequest request;
        int status;  // 0 accepted, -1 not a knock path
        // Compared only when status is 0; refused and foreign requests leave it at its default.
        KnockRoute route = KnockRoute::post;
    };
    // The two 401 cases that end in "+" and "=" are 43 characters long like the valid capability,
    // so it is the character that refuses them and not the length.
    const Case cases[] = {
        {"post", {"POST", false, "/v1/knock", bearer}, 0, KnockRoute::post},
        {"get with query", {"GET", false, "/v1/knock?x", bearer}, 0, KnockRoute::get},
        {"socket", {"GET", true, "/v1/knock4", bearer}, 0, KnockRoute::socket},
        {"other path", {"GET", true, "/v1/desktop-relay", bearer}, -1},
        {"longer path", {"POST", false, "/v1/knocks", bearer}, -1},
        {"put", {"PUT", false, "/v1/knock", bearer}, 405},
        {"upgrade on the http route", {"GET", true, "/v1/knock", bearer}, 400},
        {"plain request on the socket route", {"GET", false, "/v1/knock4", bearer}, 426},
        {"no bearer", {"GET", false, "/v1/knock", ""}, 401},
        {"42 characters", {"GET", false, "/v1/knock", "Bearer " + std::string(42, 'A')}, 401},
        {"standard alphabet", {"GET", false, "/v1/knock", "Bearer " + std::string(42, 'A') + "+"}, 401},
        {"padding", {"GET", false, "/v1/knock", "Bearer " + std::string(42, 'A') + "="}, 401},
    };
    for (const auto& c : cases) {
        // The answer has two layers: an empty optional means the path is not a knock path at all,
        // and otherwise the variant holds either the accepted knock or the refusal with its
        // status.
        const auto answer = read_knock(c.request);
        if (c.status < 0) {
            EXPECT_FALSE(answer) << c.what;
            continue;
        }
        ASSERT_TRUE(answer) << c.what;
        if (c.status == 0) {
            // get_if on a pointer yields null for the other alternative, so a wrong answer fails
            // the assertion below with the case's name instead of throwing.
            const auto* accepted = std::get_if<KnockAccepted>(&*answer);
            ASSERT_NE(accepted, nullptr) << c.what;
            EXPECT_EQ(accepted->route, c.route) << c.what;
            EXPECT_EQ(accepted->capability, capability) << c.what;
        } else {
            const auto* refused = std::get_if<UpgradeRefused>(&*answer);
            ASSERT_NE(refused, nullptr) << c.what;
            EXPECT_EQ(refused->status, static_cast<unsigned>(c.status)) << c.what;
        }
    }
}

TEST(KnockBook, JoinsTheSourceAddressWithEachPortAndKeepsTheNewestRoutes) {
    KnockBook book(10, 10);
    const auto t0 = Clock::now();
    const std::string cap(43, 'c');
    EXPECT_FALSE(book.routes(cap, t0));
    EXPECT_EQ(routes_json(std::nullopt), "null");

    // Port 47022 is given twice but becomes one route.
    ASSERT_TRUE(stored(book, cap, "203.0.113.9", {{47022, 47022}, {47020}}, t0));
    auto routes = book.routes(cap, t0);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->enrollment, (std::vector<std::string>{"203.0.113.9:47022"}));
    EXPECT_EQ(routes->desktop, (std::vector<std::string>{"203.0.113.9:47020"}));
    EXPECT_EQ(routes_json(routes), R"({"desktop":["203.0.113.9:47020"],"enrollment":["203.0.113.9:47022"]})");

    // A second knock from another family comes first; mapped addresses read as IPv4.
    ASSERT_TRUE(stored(book, cap, "2001:DB8::0:7", {{47022}, {}}, t0));
    ASSERT_TRUE(stored(book, cap, "::ffff:198.51.100.4", {{5000}, {}}, t0));
    routes = book.routes(cap, t0);
    // The newest knock stands first. The IPv6 text is rewritten in lower case and shortest form,
    // with brackets to set the port apart, and the mapped address appears as plain IPv4.
    EXPECT_EQ(routes->enrollment,
              (std::vector<std::string>{"198.51.100.4:5000", "[2001:db8::7]:47022", "203.0.113.9:47022"}));
    // Both later knocks carried an empty desktop list, which adds nothing and does not clear what
    // the first knock stored.
    EXPECT_EQ(routes->desktop, (std::vector<std::string>{"203.0.113.9:47020"}));

    // At most eight routes per list, the newest kept.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(stored(book, cap, "192.0.2." + std::to_string(i), {{2000, 2001}, {}}, t0));
    routes = book.routes(cap, t0);
    // Three older routes and four knocks of two ports make eleven. The eight kept are exactly
    // those of the loop, from the last knock's first port at the front to the first knock's second
    // port at the back.
    ASSERT_EQ(routes->enrollment.size(), max_routes_per_list);
    EXPECT_EQ(routes->enrollment.front(), "192.0.2.3:2000");
    EXPECT_EQ(routes->enrollment.back(), "192.0.2.0:2001");

    // Another capability sees nothing of these; routes end ten minutes after the last knock.
    EXPECT_FALSE(book.routes(std::string(43, 'd'), t0));
    EXPECT_TRUE(book.routes(cap, t0 + knock_lifetime - std::chrono::seconds(1)));
    // The lifetime is exclusive at its end: one second earlier the routes are still served, at the
    // exact moment they are gone, even before prune() has run.
    EXPECT_FALSE(book.routes(cap, t0 + knock_lifetime));
    book.prune(t0 + knock_lifetime);
    EXPECT_EQ(book.size(), 0u);
}

TEST(KnockBook, RefusesNewCapabilitiesWhenFullUntilOldOnesExpire) {
    KnockBook book(2, 2);
    const auto t0 = Clock::now();
    const KnockPorts ports{{2000}, {}};
    ASSERT_TRUE(stored(book, std::string(43, 'a'), "192.0.2.1", ports, t0));
    ASSERT_TRUE(stored(book, std::string(43, 'b'), "192.0.2.1", ports, t0 + std::chrono::minutes(5)));
    // Capability a, last knocked at minute 0, and b, at minute 5, are both alive at minute 6 and
    // fill the two places.
    EXPECT_FALSE(stored(book, std::string(43, 'c'), "192.0.2.1", ports, t0 + std::chrono::minutes(6)));
    // A known capability still knocks.
    EXPECT_TRUE(stored(book, std::string(43, 'a'), "192.0.2.2", ports, t0 + std::chrono::minutes(6)));
    // Once one has expired, a new one takes its place.
    EXPECT_TRUE(stored(book, std::string(43, 'c'), "192.0.2.1", ports, t0 + std::chrono::minutes(16)));
    // Knocks last ten minutes: b ended at minute 15, and a, renewed at minute 6, ended at minute
    // 16 exactly, when c came in.
    EXPECT_FALSE(book.routes(std::string(43, 'b'), t0 + std::chrono::minutes(16)));
}

TEST(KnockBook, OneAddressStartsOnlyItsShareAndTheBookStaysOpenToOthers) {
    KnockBook book(1000, 3);
    const auto t0 = Clock::now();
    const KnockPorts ports{{2000}, {}};
    // Writes the number over the front of 43 letters, so the length stays fixed and each number
    // gives a different capability: 3 becomes "3" followed by 42 times "k".
    auto cap = [](int i) {
        auto text = std::string(43, 'k');
        text.replace(0, std::to_string(i).size(), std::to_string(i));
        return text;
    };
    // One IPv6 /64 counts as one address, whatever its lower half.
    const char* same_prefix[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::9"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stored(book, cap(i), same_prefix[i], ports, t0)) << i;
    // The book has room for 1000, so this refusal can come only from the share of 3, which the
    // whole /64 has used up.
    EXPECT_EQ(book.knock(cap(3), "2001:db8:1:2::77", key_of("2001:db8:1:2::77"), ports, t0), KnockOutcome::address_full);
    EXPECT_EQ(book.started_by(key_of("2001:db8:1:2::5")), 3u);
    // Its capabilities still take knocks from it and from elsewhere; other addresses start theirs.
    EXPECT_TRUE(stored(book, cap(0), "2001:db8:1:2::1", ports, t0));
    EXPECT_TRUE(stored(book, cap(1), "198.51.100.1", ports, t0));
    EXPECT_TRUE(stored(book, cap(4), "2001:db8:1:3::1", ports, t0));
    EXPECT_TRUE(stored(book, cap(5), "198.51.100.1", ports, t0));
    // This address knocked on cap(1) as well, but the /64 had started that one. Only cap(5) is
    // charged to it.
    EXPECT_EQ(book.started_by(key_of("198.51.100.1")), 1u);
    // The share comes back as its capabilities expire.
    EXPECT_FALSE(stored(book, cap(6), "2001:db8:1:2::1", ports, t0 + knock_lifetime - std::chrono::seconds(1)));
    EXPECT_TRUE(stored(book, cap(6), "2001:db8:1:2::1", ports, t0 + knock_lifetime));
    // The three earlier capabilities ended together at this moment, so cap(6) is all that counts
    // against the address and all that the book holds.
    EXPECT_EQ(book.started_by(key_of("2001:db8:1:2::1")), 1u);
    EXPECT_EQ(book.size(), 1u);
}

TEST(KnockBook, ExpiresByTheLastKnockWithoutScanning) {
    // A full book of a hundred thousand capabilities from many addresses: a refused knock and the
    // expiry of the oldest entries touch only the front of the order.
    KnockBook book(100'000, 100);
    const auto t0 = Clock::now();
    const KnockPorts ports{{2000}, {}};
    for (int i = 0; i < 100'000; ++i) {
        char cap[44];
        // The zero-padded number fills 43 characters, and the terminating null takes the 44th.
        std::snprintf(cap, sizeof cap, "%043d", i);
        const auto address = "10." + std::to_string(i / 100 / 250) + "." + std::to_string(i / 100 % 250) + ".1";
        ASSERT_TRUE(stored(book, cap, address, ports, t0 + std::chrono::milliseconds(i))) << i;
    }
    // The oldest knock is only 100 seconds old, so nothing has expired. This address has started
    // nothing yet, which makes the book's own limit the one that refuses.
    EXPECT_EQ(book.knock(std::string(43, 'n'), "192.0.2.1", key_of("192.0.2.1"), ports, t0 + std::chrono::seconds(100)),
              KnockOutcome::book_full);
    // The first capability, knocked again, outlives those knocked after it once.
    char first[44];
    std::snprintf(first, sizeof first, "%043d", 0);
    ASSERT_TRUE(stored(book, first, "10.0.0.1", ports, t0 + std::chrono::seconds(101)));
    // The last knock of the loop came at 99.999 s and has just expired, while the first
    // capability, renewed at 101 s, has one second left.
    const auto later = t0 + knock_lifetime + std::chrono::seconds(100);  // the first 100,000 ms expired
    EXPECT_TRUE(stored(book, std::string(43, 'n'), "192.0.2.1", ports, later));
    EXPECT_TRUE(book.routes(first, later));
    EXPECT_EQ(book.size(), 2u);
    // This address started a hundred capabilities; 99 have expired and given their share back, and
    // the renewed one still counts.
    EXPECT_EQ(book.started_by(key_of("10.0.0.1")), 1u);
}

}  // namespace
}  // namespace qm::relay

namespace qm::relay {
namespace {

// One IPv6 /48 starts at most four addresses' shares, however many /64s it has (a /54, 1024
// /64s, filled a book of 100,000 at 100 each); IPv4 addresses are each their own, and another
// /48 is not held back.
TEST(KnockBook, OneIpv6BlockCannotFillTheBook) {
    KnockBook book(100'000, 100);
    const auto now = Clock::now();
    const KnockPorts ports{{47022}, {}};
    int stored_in_block = 0;
    for (int subnet = 0; subnet < 1024; ++subnet) {
        char address[64];
        // The subnet number, in hex, is the fourth group of the address, so each pass of the loop
        // is another /64 within the same /48.
        std::snprintf(address, sizeof address, "2001:db8:7:%x::1", subnet);
        for (int i = 0; i < 100; ++i) {
            // The run of x ends the number, so the capabilities stay distinct after the cut to 43
            // characters.
            const auto capability = "c" + std::to_string(subnet * 100 + i) + std::string(42, 'x');
            if (stored(book, capability.substr(0, 43), address, ports, now)) ++stored_in_block;
        }
    }
    // Four shares of 100 each, out of 102,400 attempts, which without the block limit would have
    // filled the book.
    EXPECT_EQ(stored_in_block, 400);
    // Any address of the /48 finds the same count, even one from the last /64, which was itself
    // refused throughout.
    EXPECT_EQ(book.started_in_block(key_of("2001:db8:7:3ff::1")), 400u);
    EXPECT_TRUE(stored(book, std::string(43, 'n'), "2001:db8:8::1", ports, now));
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(stored(book, "v4-" + std::to_string(i) + std::string(40, 'v'), "192.0.2." + std::to_string(i), ports,
                           now));
    // The block's knocks expire, and its room with them.
    book.prune(now + knock_lifetime + std::chrono::seconds(1));
    EXPECT_EQ(book.started_in_block(key_of("2001:db8:7::1")), 0u);
}

}  // namespace
}  // namespace qm::relay
