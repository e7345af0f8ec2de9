// "peers.json": what the reader accepts and refuses (with its texts), the writer's form, and
// the relay-service rules of the configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "core/daemon_config/daemon_config.h"
#include "core/daemon_config/pretty.h"
#include "tests/core/daemon_config/peer_fixtures.h"
#include "tests/support/test_env.h"

namespace quillmere_net::daemon {
namespace {

using test::entry;

// A key in text form is 64 hex characters for 32 bytes. The second key differs from the first so
// that a mix-up of fields shows.
const std::string key_a(64, 'a');
const std::string key_b = std::string(62, '0') + "0b";

// Whitespace around the object is accepted, and each key left out takes its default.
TEST(DaemonConfigFile, EmptyObjectGivesDefaults) {
    auto r = parse(" {} \n");
    ASSERT_TRUE(r.ok()) << r.error;
    const DaemonConfig& c = *r.config;
    EXPECT_EQ(c.listen_port, 47200);
    EXPECT_EQ(c.role, "auto");
    EXPECT_FALSE(c.private_key);
    EXPECT_TRUE(c.peers.empty());
    EXPECT_FALSE(c.lighthouse || c.capable || c.relay_allowed || c.home_only || c.stun || c.map_port);
    // The whole-struct comparison also covers the fields that are not checked one by one above.
    EXPECT_EQ(c, DaemonConfig{});
}

// The text gives values that differ from the defaults, so a key that is dropped or read into
// another field is noticed. It also holds a private key in capitals with a space before it and a
// newline after it, the largest 32-bit score, and unknown keys at both levels, all of which the
// reader accepts.
TEST(DaemonConfigFile, ReadsEveryKey) {
    const std::string text = R"({"private_key":" )" + std::string(64, 'F') + R"(\n", "listen_port": 0, "lighthouse": true, "score": 4294967295, "capable": true, "role": "overseer",
 "advertise": ["1.2.3.4:5", "junk"], "relay_allowed": true, "service": {"allowed": false, "at": 7},
 "service_off_here": 9, "home_only": true, "stun": true, "relay_url": "wss://r.example/x", "map_port": true,
 "router": "192.168.1.1", "future_key": {"x": [1, 2]},
 "peers": [{"name": "Mac", "public_key": ")" + key_a + R"(", "lighthouse": true, "endpoint": "[::1]:41641",
   "offsite": true, "allow": ["tcp:22", "ANY:1000-2000"], "expires_at": 123, "helper": true,
   "reach": [")" + key_b + R"("], "own": true, "color": "red"}]})";
    auto r = parse(text);
    ASSERT_TRUE(r.ok()) << r.error;
    const DaemonConfig& c = *r.config;
    EXPECT_EQ(c.listen_port, 0);
    EXPECT_EQ(c.score, 4294967295u);
    EXPECT_EQ(c.role, "overseer");
    // The reader keeps advertise texts as they are, even "junk"; addresses that do not parse are
    // dropped later, when node_config builds the engine settings.
    EXPECT_EQ(c.advertise, (std::vector<std::string>{"1.2.3.4:5", "junk"}));
    EXPECT_EQ(c.service, (service::Answer{false, 7}));
    EXPECT_EQ(c.service_off_here, 9u);
    EXPECT_EQ(c.router, "192.168.1.1");
    ASSERT_EQ(c.peers.size(), 1u);
    const PeerEntry& p = c.peers[0];
    EXPECT_EQ(p.endpoint, "[::1]:41641");
    EXPECT_EQ(p.allow.size(), 2u);
    EXPECT_EQ(p.expires_at, 123u);
    EXPECT_EQ(p.reach, (std::vector<std::string>{key_b}));
    EXPECT_TRUE(p.lighthouse && p.offsite && p.helper && p.own);
}

// In array form a value is known by its position alone: private_key is first, listen_port second,
// and peers sixteenth. Inserting a field anywhere but at the end would shift the meaning of the
// values after it.
TEST(DaemonConfigFile, ArrayFormsTakeDefaultsForMissingTrailingValues) {
    auto r = parse(R"([null, 5000, true, 0, false, "never", [], false, null, null, false, true, null, false, null,
                       [["Mac", ")" + key_a + R"(", true]]])");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.config->listen_port, 5000);
    EXPECT_TRUE(r.config->stun);
    ASSERT_EQ(r.config->peers.size(), 1u);
    EXPECT_TRUE(r.config->peers[0].lighthouse);
    EXPECT_FALSE(r.config->peers[0].endpoint);

    EXPECT_TRUE(parse("[null]").ok());
    // The first position is the private key, so a number there is a type error and not a port.
    EXPECT_FALSE(parse("[1]").ok());
    EXPECT_FALSE(parse(R"({"peers": [["Mac"]]})").ok());  // a required value is missing
    // Sixteen values fill the configuration; the seventeenth, 7, is refused, although unknown keys
    // in the object form are ignored.
    EXPECT_FALSE(parse("[null,1,false,0,false,\"auto\",[],false,null,null,false,false,null,false,null,[],7]").ok());
}

struct Refusal {
    const char* name;
    std::string text;
    std::string error;  // the expected text, or its beginning when `prefix`
    bool prefix = false;
};

TEST(DaemonConfigFile, RefusalsCarryTheirTexts) {
    // A valid key member for the cases that test something else, so that the key check does not
    // fail first.
    const std::string good = R"("public_key": ")" + key_a + "\"";
    // Two kinds of refusal are listed. Errors found while reading the JSON carry a position and
    // are compared by their beginning; errors found when checking the values name the peer and are
    // compared in full. The last two cases fix the order of checks: the key comes before the rules
    // within a peer, and the first bad peer ends the check.
    const Refusal cases[] = {
        {"peer without name", "{\"peers\": [\n  {" + good + "}]}", "missing field `name` at line 2 column", true},
        {"peer without key", R"({"peers": [{"name": "x"}]})", "missing field `public_key` at line 1 column", true},
        {"key given twice", R"({"role": "auto", "role": "never"})", "duplicate field `role` at line 1 column", true},
        {"peer key given twice", R"({"peers": [{"name": "a", "name": "b", )" + good + "}]}", "duplicate field `name`", true},
        {"port too large", R"({"listen_port": 65536})", "", true},
        {"negative score", R"({"score": -1})", "", true},
        {"wrong type", R"({"stun": "yes"})", "invalid type", true},
        {"answer without at", R"({"service": {"allowed": true}})", "missing field `at`", true},
        {"trailing text", "{} x", "", true},
        {"not JSON", "", "", true},
        {"short private key", "{\"private_key\": \"" + std::string(63, 'a') + "\"}", "private_key must be 64 hex characters"},
        {"bad private key digit", "{\"private_key\": \"" + std::string(63, 'a') + "g\"}", "private_key must be 64 hex characters"},
        {"bad peer key", R"({"peers": [{"name": "Mac", "public_key": "abc"}]})", "peer Mac: bad public_key"},
        {"bad rule", R"({"peers": [{"name": "Mac", )" + good + R"(, "allow": ["tcp:22", "tcp:30-20"]}]})", "peer Mac: bad rule tcp:30-20"},
        {"bad reach key", R"({"peers": [{"name": "Mac", )" + good + R"(, "reach": ["zz"]}]})", "peer Mac: bad reach key"},
        {"host name endpoint", R"({"peers": [{"name": "Mac", )" + good + R"(, "endpoint": "mac.local:41641"}]})",
         "peer Mac: bad endpoint mac.local:41641"},
        {"endpoint without port", R"({"peers": [{"name": "Mac", )" + good + R"(, "endpoint": "10.0.0.1"}]})",
         "peer Mac: bad endpoint 10.0.0.1"},
        {"key reported before rule", R"({"peers": [{"name": "A", "public_key": "x", "allow": ["bad"]}]})", "peer A: bad public_key"},
        {"first bad peer only", R"({"peers": [{"name": "A", )" + good + R"(, "allow": ["x"]}, {"name": "B", "public_key": "y"}]})",
         "peer A: bad rule x"},
    };
    for (const Refusal& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.name;
        if (c.prefix) {
            // With start position 0, rfind can match only at the very beginning, so this is a
            // starts-with test. An empty expected text matches any error, which leaves the
            // position check below as the real condition for those cases.
            EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.name << ": " << r.error;
            EXPECT_NE(r.error.find(" at line "), std::string::npos) << c.name << ": " << r.error;
        } else {
            EXPECT_EQ(r.error, c.error) << c.name;
        }
    }
}

// Port 0, an empty peer name and the same peer listed twice are all accepted here. Peers that
// share an address are sorted out later by drop_shared_addresses, which keeps repeated entries of
// one key.
TEST(DaemonConfigFile, AcceptsWhatOnlyLooksOdd) {
    const std::string peer = R"({"name": "", "public_key": ")" + key_a + "\"}";
    auto r = parse(R"({"listen_port": 0, "peers": [)" + peer + "," + peer + "]}");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.config->peers.size(), 2u);
    // An explicit null counts as absent for optional fields, within a peer as well as at the top
    // level.
    EXPECT_TRUE(parse(R"({"private_key": null, "service": null, "peers": [{"name": "x", "public_key": ")" + key_a +
                      R"(", "endpoint": null, "reach": null, "expires_at": null}]})")
                    .ok());
}

// The exact text pins the key order, the two-space indent and the choice of what is written. An
// unset private_key or relay_url is written as null, while service, service_off_here, home_only
// and router are left out at their defaults.
TEST(DaemonConfigFile, WriterFormAndRoundTrip) {
    const DaemonConfig defaults;
    const std::string text = write(defaults);
    EXPECT_EQ(text,
              "{\n  \"private_key\": null,\n  \"listen_port\": 47200,\n  \"lighthouse\": false,\n  \"score\": 0,\n"
              "  \"capable\": false,\n  \"role\": \"auto\",\n  \"advertise\": [],\n  \"relay_allowed\": false,\n"
              "  \"stun\": false,\n  \"relay_url\": null,\n  \"map_port\": false,\n  \"peers\": []\n}");
    EXPECT_EQ(*parse(text).config, defaults);

    DaemonConfig c;
    c.private_key = key_a;
    c.service = service::Answer{true, 42};
    c.service_off_here = 40;
    c.home_only = true;
    c.router = "10.0.0.1:5351";
    c.advertise = {"1.2.3.4:5"};
    PeerEntry p;
    // The name holds a quote, a backslash and a two-byte UTF-8 letter, so that writing must escape
    // and reading must undo it without loss.
    p.name = "Bob \"quoted\" \\ \xc3\xa9";
    p.public_key = key_a;
    p.allow = {"tcp:22"};
    // An empty reach list is not the same as no list. The comparison after the round trip holds
    // only if the writer puts out an empty array here and the reader does not turn it into an
    // absent value.
    p.reach = std::vector<std::string>{};
    p.own = true;
    c.peers = {p, entry("x", key_b)};
    const std::string full = write(c);
    auto back = parse(full);
    ASSERT_TRUE(back.ok()) << back.error << "\n" << full;
    EXPECT_EQ(*back.config, c);
    EXPECT_NE(full.find("\"home_only\": true"), std::string::npos);
    EXPECT_NE(full.find("\"own\": true"), std::string::npos);
    EXPECT_NE(full.find("\"expires_at\": null"), std::string::npos);
    // The closing quote is part of the search text, so "service" cannot match inside
    // "service_off_here".
    EXPECT_LT(full.find("\"service\""), full.find("\"service_off_here\""));
    EXPECT_LT(full.find("\"service_off_here\""), full.find("\"home_only\""));
    // The writer ends at the closing brace without a newline.
    EXPECT_NE(full.back(), '\n');
}

// Failures of the file itself come back in io_error, apart from the text errors of parse, so a
// caller can tell a missing file from a bad one.
TEST(DaemonConfigFile, ReadsTheFileWithinItsBound) {
    qm::test::TempDir dir;
    const std::string path = dir.file("peers.json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read.
    std::ofstream(path) << R"({"listen_port": 5})";
    auto r = read_config_file(path);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.config->listen_port, 5);
    // The content is valid JSON followed by spaces, 2 + 4,194,304 bytes, so its size is the only
    // reason to refuse it.
    std::ofstream(path) << "{}" << std::string(4 * 1024 * 1024, ' ');
    r = read_config_file(path);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.io_error, std::errc::file_too_large);
    r = read_config_file(dir.file("missing.json"));
    EXPECT_EQ(r.io_error, std::errc::no_such_file_or_directory);
    // Opening a FIFO for reading normally waits for a writer. None exists here, so the call has to
    // find out the file type without blocking, or this test would hang.
    ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(read_config_file(dir.file("fifo.json")).error, "not a regular file");
}

// The stored answer and the given one are compared by time. At equal times the refusal wins
// whichever side it is on, which is why the pair at 100 is tried both ways round.
TEST(DaemonConfigRules, PersonPicksTheNewerAnswerAndRefusalWinsTies) {
    DaemonConfig c;
    EXPECT_FALSE(person(c, std::nullopt));
    const service::Answer allow{true, 100}, refuse{false, 100}, later{true, 101};
    // The given answer is used when none is stored, and the stored one is used below when none is
    // given.
    EXPECT_EQ(person(c, allow), allow);
    c.service = refuse;
    EXPECT_EQ(person(c, allow), refuse);
    EXPECT_EQ(person(c, std::nullopt), refuse);
    c.service = allow;
    EXPECT_EQ(person(c, refuse), refuse);
    EXPECT_EQ(person(c, later), later);
}

// Each row runs through both acting_on and uses_service, which have to reach the same decision.
TEST(DaemonConfigRules, ActingOnDecidesRelayUse) {
    struct Case {
        const char* name;
        bool relay_allowed;
        bool home_only;
        std::optional<std::uint64_t> off_here;
        std::optional<service::Answer> own;
        std::optional<service::Answer> given;
        bool expected;
    };
    // The order of precedence shows in the rows. home_only beats a permission; an answer beats the
    // relay_allowed setting; and switching off here holds until a strictly later answer. With
    // off_here 1000, permission at 1000 leaves the relay off and permission at 1001 turns it on.
    // In the last row the stored refusal at 20 beats the given permission at 10.
    const Case cases[] = {
        {"no answer keeps the setting", true, false, std::nullopt, std::nullopt, std::nullopt, true},
        {"no answer, switched off here", true, false, 5, std::nullopt, std::nullopt, false},
        {"no answer, not allowed", false, false, std::nullopt, std::nullopt, std::nullopt, false},
        {"home only wins", true, true, std::nullopt, std::nullopt, service::Answer{true, 9}, false},
        {"refusal", true, false, std::nullopt, std::nullopt, service::Answer{false, 9}, false},
        {"permission", false, false, std::nullopt, std::nullopt, service::Answer{true, 9}, true},
        {"switched off at the answer's time", false, false, 1000, service::Answer{true, 1000}, std::nullopt, false},
        {"answer after switching off", false, false, 1000, std::nullopt, service::Answer{true, 1001}, true},
        {"newer stored refusal", true, false, std::nullopt, service::Answer{false, 20}, service::Answer{true, 10}, false},
    };
    for (const Case& k : cases) {
        DaemonConfig c;
        c.relay_allowed = k.relay_allowed;
        c.home_only = k.home_only;
        c.service_off_here = k.off_here;
        c.service = k.own;
        const DaemonConfig acting = acting_on(c, k.given);
        EXPECT_EQ(acting.relay_allowed, k.expected) << k.name;
        EXPECT_EQ(uses_service(c, k.given), k.expected) << k.name;
        // The given answer shapes the result but is not stored in it; the service field stays what
        // the configuration held.
        EXPECT_EQ(acting.service, c.service) << k.name;
    }
}

// Once there is an answer, a peer that is own and not a helper becomes offsite. With no answer at
// all the peers stay exactly as configured.
TEST(DaemonConfigRules, ActingOnMarksOwnDevicesOffsiteOnlyWithAnAnswer) {
    DaemonConfig c;
    c.home_only = true;
    // The flags after the key are own and helper, so the second peer is both; its helper flag
    // keeps it from being marked.
    c.peers = {entry("own", "", true), entry("helper", "", true, true),
               entry("other")};
    const DaemonConfig none = acting_on(c, std::nullopt);
    EXPECT_EQ(none.peers, c.peers);
    const DaemonConfig with = acting_on(c, service::Answer{true, 1});
    // home_only still forbids the relay although the answer allows it, but the marking of own
    // devices happens all the same.
    EXPECT_FALSE(with.relay_allowed);
    EXPECT_TRUE(with.peers[0].offsite);
    EXPECT_FALSE(with.peers[1].offsite);
    EXPECT_FALSE(with.peers[2].offsite);
    // A stored refusal does as well as a given permission: the marking depends on an answer being
    // there, not on what it says.
    c.service = service::Answer{false, 1};
    EXPECT_TRUE(acting_on(c, std::nullopt).peers[0].offsite);
}

// Punctuation inside a string must not cause line breaks, and an escaped quote must not end the
// string. Empty objects and arrays stay closed on one line.
TEST(DaemonConfigPretty, NestedAndEscapedValues) {
    EXPECT_EQ(pretty(R"({"a":[1,{"b":"x,:{}[]\"y"}],"c":{},"d":[]})"),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x,:{}[]\\\"y\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace quillmere_net::daemon
