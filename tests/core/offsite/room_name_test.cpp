#include "core/offsite/room_name.h"

#include <gtest/gtest.h>

#include "core/offsite/reconnect.h"

namespace quillmere_net::offsite {
namespace {

keys::NodeKey key_with_public_below(bool below, const Key& other) {
    for (;;) {
        auto k = keys::NodeKey::generate();
        if ((k.public_key() < other) == below) return k;
    }
}

TEST(OffsiteRoomName, BothSidesDeriveTheSame43CharacterNameWithOppositeRoles) {
    auto a = keys::NodeKey::generate();
    auto b = keys::NodeKey::generate();
    auto ab = room_name(a, b.public_key());
    auto ba = room_name(b, a.public_key());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
    EXPECT_EQ(ab->size(), 43u);
    EXPECT_EQ(ab->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(role(a.public_key(), b.public_key()), role(b.public_key(), a.public_key()));

    // A third node shares no room with either.
    auto c = keys::NodeKey::generate();
    EXPECT_NE(*room_name(a, c.public_key()), *ab);

    Key low{}, high{};
    low[0] = 0x01;
    high[0] = 0x02;
    EXPECT_EQ(role(low, high), "host");
    EXPECT_EQ(role(high, low), "client");
    auto below = key_with_public_below(true, b.public_key());
    EXPECT_EQ(role(below.public_key(), b.public_key()), "host");
}

TEST(OffsiteRoomName, NoRoomWithOneselfOrAKeyGivingAZeroSecret) {
    auto a = keys::NodeKey::generate();
    EXPECT_FALSE(room_name(a, a.public_key()));
    EXPECT_FALSE(room_name(a, Key{}));  // the point of order one: every product is zero
    Key order_two{};
    order_two[0] = 1;  // u = 1 has small order as well
    EXPECT_FALSE(room_name(a, order_two));
}

TEST(OffsiteEndpoint, UrlsTakenApartAndOnlySafeOnesUsed) {
    struct Case {
        const char* url;
        bool parses;
        bool usable;
        const char* host;
        const char* port;
        const char* target;
    };
    const Case cases[] = {
        {"wss://relay.example.net/v1/desktop-relay", true, true, "relay.example.net", "443", "/v1/desktop-relay"},
        {"wss://relay.example.net:8443", true, true, "relay.example.net", "8443", "/"},
        {"wss://relay.example.net?x=1", true, true, "relay.example.net", "443", "/?x=1"},
        {"ws://127.0.0.1:9000/v1/desktop-relay", true, true, "127.0.0.1", "9000", "/v1/desktop-relay"},
        {"ws://127.8.9.10/r", true, true, "127.8.9.10", "80", "/r"},
        {"ws://[::1]:9000/r", true, true, "::1", "9000", "/r"},
        {"wss://[2001:db8::1]/r", true, true, "2001:db8::1", "443", "/r"},
        // Plain links elsewhere would carry the room name in clear.
        {"ws://192.168.1.10/r", true, false, "192.168.1.10", "80", "/r"},
        {"ws://10.0.0.1/r", true, false, "10.0.0.1", "80", "/r"},
        {"ws://8.8.8.8/r", true, false, "8.8.8.8", "80", "/r"},
        {"ws://localhost:9000/r", true, false, "localhost", "9000", "/r"},
        {"ws://[::2]/r", true, false, "::2", "80", "/r"},
        {"https://relay.example.net/r", false, false, "", "", ""},
        {"wss:///r", false, false, "", "", ""},
        {"wss://relay.example.net:/r", false, false, "", "", ""},
        {"wss://relay.example.net:70000/r", false, false, "", "", ""},
        {"wss://relay.example.net:0/r", false, false, "", "", ""},
        {"wss://user@relay.example.net/r", false, false, "", "", ""},
        {"wss://[::1/r", false, false, "", "", ""},
        {"wss://relay example/r", false, false, "", "", ""},
        {"", false, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto e = parse_endpoint(c.url);
        EXPECT_EQ(e.has_value(), c.parses);
        EXPECT_EQ(usable_endpoint(c.url), c.usable);
        if (e && c.parses) {
            EXPECT_EQ(e->host, c.host);
            EXPECT_EQ(e->port, c.port);
            EXPECT_EQ(e->target, c.target);
        }
    }
}

TEST(OffsiteReconnect, DelaysFollowTheLinksHistory) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    LinkTiming timing;
    Reconnect r(timing);
    std::vector<Duration> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(r.failed());
    EXPECT_EQ(waits, (std::vector<Duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30),
                                            seconds(30)}));

    struct Step {
        bool ready, replaced;
        Duration lasted;
        Duration wait;
    };
    // From a delay of 4 s (two failures before each step).
    const Step steps[] = {
        {true, false, seconds(1), milliseconds(100)},   // a working link that drops
        {false, false, seconds(12), seconds(1)},        // connected long enough, never ready
        {false, false, seconds(5), seconds(4)},         // short, never ready: current delay
        {true, true, seconds(100), seconds(4)},         // replaced: current delay even if ready
        {false, true, seconds(100), seconds(4)},
    };
    for (const Step& s : steps) {
        Reconnect step(timing);
        step.failed();
        step.failed();
        EXPECT_EQ(step.ended(s.ready, s.replaced, s.lasted), s.wait);
    }
    // After a replaced link the delay keeps doubling.
    Reconnect replaced(timing);
    EXPECT_EQ(replaced.ended(true, true, seconds(1)), seconds(1));
    EXPECT_EQ(replaced.ended(true, true, seconds(1)), seconds(2));
    // A working link resets the delay for the next failure.
    EXPECT_EQ(replaced.ended(true, false, seconds(1)), milliseconds(100));
    EXPECT_EQ(replaced.failed(), seconds(1));
}

}  // namespace
}  // namespace quillmere_net::offsite
