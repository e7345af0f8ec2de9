// The files the host writes for the network daemon, read back by the daemon's own readers.
#include "kit/mesh/callable_address.h"
#include "kit/mesh/mac_card.h"
#include "kit/mesh/service_config.h"
#include "kit/mesh/service_knocks.h"

#include "core/daemon_config/daemon_config.h"
#include "core/grants/token.h"
#include "daemon/memory/knocks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::mesh {
namespace service_files_test {

coding::Date at(double unixSeconds) { return coding::Date::fromUnixSeconds(unixSeconds); }
// The size can be changed so that a test can build a key of the wrong length, such as 31 or 33
// bytes.
coding::Bytes key(std::uint8_t fill, std::size_t size = 32) { return coding::Bytes(size, fill); }

TEST(CallableAddress, RefusesWhatRootMustNotCall) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"192.168.1.5:47021", "192.168.1.5:47021"},
        {"[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[2001:DB8:0::1]:443", "[2001:db8::1]:443"},
        {"169.253.1.1:80", "169.253.1.1:80"},
        {"223.255.255.255:1", "223.255.255.255:1"},
        {"[::ffff:192.168.1.5]:80", "192.168.1.5:80"},
        {"[::ffff:c0a8:105]:80", "192.168.1.5:80"},
        {"[::192.168.1.5]:80", "192.168.1.5:80"},
        {"10.77.1.2:47200", std::nullopt},
        {"[fd71:6c6d:7265::1]:47200", std::nullopt},
        {"127.0.0.1:80", std::nullopt},
        {"0.1.2.3:5", std::nullopt},
        {"224.0.0.1:5", std::nullopt},
        {"255.255.255.255:5", std::nullopt},
        {"169.254.1.1:80", std::nullopt},
        {"[fe80::1]:80", std::nullopt},
        {"[febf::1]:80", std::nullopt},
        {"[ff02::1]:80", std::nullopt},
        {"[::1]:80", std::nullopt},
        {"[::]:80", std::nullopt},
        {"[::0:1]:80", std::nullopt},
        {"[::ffff:127.0.0.1]:80", std::nullopt},
        {"[::ffff:10.77.0.1]:47200", std::nullopt},
        {"[::ffff:169.254.0.1]:47200", std::nullopt},
        {"1.2.3.4.999:80", std::nullopt},
        {"1.2.3:80", std::nullopt},
        {"01.2.3.4:80", std::nullopt},
        {"example.com:80", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4:0", std::nullopt},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:+80", std::nullopt},
        {"1.2.3.4:80 ", std::nullopt},
        {" 1.2.3.4:80", std::nullopt},
        {"[2001:db8::1%eth0]:80", std::nullopt},
        {"2001:db8::1:80", std::nullopt},
        {"[1.2.3.4]:80", std::nullopt},
        {"[2001:db8::1]80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Both functions are held to the same table, so the yes-or-no check can't drift from the
        // one that returns the normal form.
        EXPECT_EQ(CallableAddress::canonical(text), expected) << text;
        EXPECT_EQ(ServiceKnocks::isCallable(text), expected.has_value()) << text;
    }
    EXPECT_FALSE(CallableAddress::canonical(std::string("1.2.3.4:80\0", 11)));
}

TEST(ServiceKnocks, AddsAnEntryTheDaemonReads) {
    const double now = 1'800'000'000;
    std::vector<std::string> addresses;
    addresses.push_back("10.77.0.9:47200");  // refused, does not count toward the sixteen
    // Seventeen good addresses are one more than an entry holds. The refused one in front takes no
    // place, so .1 to .16 are written and .17 is dropped.
    for (int i = 1; i <= 17; ++i) addresses.push_back("192.168.1." + std::to_string(i) + ":47200");
    // The knock is dated 1'799'996'399.5, which is recorded as 1'799'996'399, or now - 3601.
    const auto text = ServiceKnocks::adding(addresses, key(0xab), at(now - 3600.5), std::nullopt, at(now));
    ASSERT_TRUE(text.has_value()) << text.error();
    const auto json = nlohmann::json::parse(*text);
    const auto& entry = json["peers"][hexKey(key(0xab))];
    ASSERT_EQ(entry["candidates"].size(), 16u);
    EXPECT_EQ(entry["candidates"][0], "192.168.1.1:47200");
    EXPECT_EQ(entry["candidates"][15], "192.168.1.16:47200");
    EXPECT_EQ(entry["sent"], static_cast<std::int64_t>(now - 3601));  // the fraction dropped

    // The same text goes through the daemon's parser, which has to find the entry under the same
    // hex key and with the same date.
    const auto read = quillmere_net::daemon::KnockFile::parse(*text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->peers.at(hexKey(key(0xab))).candidates.size(), 16u);
    EXPECT_EQ(read->peers.at(hexKey(key(0xab))).sent, static_cast<std::uint64_t>(now - 3601));
}

TEST(ServiceKnocks, RecordedDates) {
    const double now = 1'800'000'000;
    struct Case {
        double sent;
        std::int64_t recorded;
    };
    // A date an hour old is recorded as it is, while one two days old or ahead of now is replaced
    // by now. The cases leave open where between an hour and two days the change lies. Infinity
    // has to be caught before the conversion to an integer, which is undefined for it.
    const Case cases[] = {
        {now - 2 * 86400, std::int64_t(now)},  // two days old: now
        {now - 3600, std::int64_t(now - 3600)},
        {now + 120, std::int64_t(now)},        // ahead of now: now, which the daemon still takes
        {now + 86400 * 2, std::int64_t(now)},
        {std::numeric_limits<double>::infinity(), std::int64_t(now)},
    };
    for (const auto& c : cases) {
        const auto text = ServiceKnocks::adding({"8.8.8.8:1"}, key(1), at(c.sent), std::nullopt, at(now));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(nlohmann::json::parse(*text)["peers"][hexKey(key(1))]["sent"], c.recorded) << c.sent - now;
    }
}

TEST(ServiceKnocks, KeepsFreshEntriesAndDropsStaleOnes) {
    const double now = 1'800'000'000;
    // An entry is kept up to 900 seconds of age and dropped at 901; one dated 50 seconds ahead
    // stays too. "dd" has a number as its candidate, "ee" has no candidates and "ff" isn't an
    // object, so those three are dropped without spoiling the rest. Since now is a double, these
    // dates are written with a decimal point, and the reader has to take them so.
    const std::string existing = nlohmann::json{
        {"peers",
         {{"aa", {{"candidates", {"1.2.3.4:5"}}, {"sent", now - 900}, {"extra", 1}}},
          {"bb", {{"candidates", {"1.2.3.4:5"}}, {"sent", now - 901}}},
          {"cc", {{"candidates", {"1.2.3.4:5"}}, {"sent", now + 50}}},
          {"dd", {{"candidates", {1}}, {"sent", now}}},
          {"ee", {{"sent", now}}},
          {"ff", "x"},
          {hexKey(key(2)), {{"candidates", {"9.9.9.9:9"}}, {"sent", now - 10}}}}}}.dump();
    const auto text = ServiceKnocks::adding({"[::1]:80"}, key(2), at(now), existing, at(now));
    ASSERT_TRUE(text.has_value());
    const auto peers = nlohmann::json::parse(*text)["peers"];
    EXPECT_TRUE(peers.contains("aa"));
    EXPECT_EQ(peers["aa"]["extra"], 1);  // kept as read
    EXPECT_FALSE(peers.contains("bb"));
    EXPECT_TRUE(peers.contains("cc"));
    EXPECT_FALSE(peers.contains("dd"));
    EXPECT_FALSE(peers.contains("ee"));
    EXPECT_FALSE(peers.contains("ff"));
    // Every address refused: the entry is still written, empty.
    EXPECT_EQ(peers[hexKey(key(2))]["candidates"], nlohmann::json::array());

    // Existing text that doesn't parse counts as no earlier entries and isn't an error, so the
    // result holds just the new peer.
    const auto fromGarbage = ServiceKnocks::adding({"8.8.8.8:1"}, key(3), at(now), std::string("{not json"), at(now));
    ASSERT_TRUE(fromGarbage.has_value());
    EXPECT_EQ(nlohmann::json::parse(*fromGarbage)["peers"].size(), 1u);
}

TEST(MeshAccessDeadlines, Table) {
    const auto march = at(1'772'000'000), may = at(1'777'000'000), june = at(1'780'000'000);
    const std::vector<coding::Bytes> peers{key(1), key(2), key(3), key(4), key(5), key(6)};
    // Keys 1, 2 and 6 are known directly from a source; keys 3, 4 and 5 come in through
    // introductions alone.
    const std::map<std::string, coding::Bytes> direct{{"phoneA", key(1)}, {"phoneB", key(2)}, {"phoneC", key(6)}};
    const std::map<std::string, std::set<coding::Bytes>> introductions{
        {"phoneA", {key(3), key(4), key(2)}}, {"phoneB", {key(3)}}, {"account", {key(4)}}, {"phoneC", {key(5)}}};
    const std::map<std::string, coding::Date> deadlines{
        {"phoneA", march}, {"phoneB", may}, {"phoneC", june}};
    const std::set<coding::Bytes> computers{key(6)};
    // A peer with a source of its own takes that source's deadline. Otherwise the latest deadline
    // among its introducers counts, and one introducer without a deadline lifts the limit. A peer
    // missing from the result has no deadline.
    const auto result = MeshAccessDeadlines::compute(peers, direct, introductions, deadlines, computers);
    EXPECT_EQ(result.at(key(1)), march);
    // phoneA, which ends in March, also introduced key 2, but key 2 belongs to phoneB and so runs
    // until May.
    EXPECT_EQ(result.at(key(2)), may);    // its own source decides, not its introducer
    EXPECT_EQ(result.at(key(3)), may);    // the later of two introducers
    // phoneA would end this in March, but the introducer without an end outweighs it.
    EXPECT_FALSE(result.count(key(4)));   // "account" has no deadline
    EXPECT_EQ(result.at(key(5)), june);
    EXPECT_FALSE(result.count(key(6)));   // a computer never expires

    // The peer's own source phoneX has no deadline, so the March deadline of its introducer phoneA
    // isn't used.
    const auto noDeadline =
        MeshAccessDeadlines::compute({key(1)}, {{"phoneX", key(1)}}, {{"phoneA", {key(1)}}}, deadlines, {});
    EXPECT_TRUE(noDeadline.empty());
}

// Builds inputs that touch most of the writer's branches in one go. The tests below rely on the
// order of the peers, since they look them up by index, and
// LeavesOutWhatWouldMakeTheDaemonRefuseTheFile adds its bad entries to the same set.
ServiceConfig::Inputs sampleInputs() {
    ServiceConfig::Inputs in;
    in.score = 90;
    in.advertise = {"203.0.113.7:47200"};
    in.peers = {MeshPeer{"Phone", key(1), false, "192.168.1.20:47200", std::vector<std::string>{"1.1.1.1:1"}, at(5)},
                MeshPeer{"Office", key(2), true, std::nullopt, std::nullopt, std::nullopt},
                MeshPeer{"Guest", key(3), false, std::nullopt, std::nullopt, std::nullopt}};
    // Key 2 has an empty rule list, which is written as no "allow" member at all.
    in.rules = {{key(1), {"tcp:22", "any:5900-5910"}}, {key(2), {}}};
    in.offsite = {key(2)};
    // The fractions are there to be cut: 1.9 is written as 1, and 1'800'000'000.7 as
    // 1'800'000'000.
    in.deadlines = {{key(1), at(1.9)}, {key(3), at(1'800'000'000.7)}};
    in.reach = {{key(3), {key(2)}}, {key(2), {}}};
    // Both keys are listed as own, but key 2 also has a reach list, so just key 1 is written with
    // "own".
    in.own = {key(1), key(2)};
    // One helper of three reaches the file. "Dup" repeats the key of the peer Office, and "Short"
    // has a key of 31 bytes.
    in.helpers = {ServiceConfig::Helper{"Helper", key(9), std::vector<coding::Bytes>{}, at(1'800'000'000)},
                  ServiceConfig::Helper{"Dup", key(2), std::nullopt, std::nullopt},
                  ServiceConfig::Helper{"Short", key(8, 31), std::nullopt, std::nullopt}};
    return in;
}

TEST(ServiceConfig, WritesWhatTheDaemonReads) {
    const auto document = ServiceConfig::json(sampleInputs());
    ASSERT_TRUE(document.has_value()) << document.error();
    // The two helpers left out aren't reported here, unlike the bad peers, rules and reach keys
    // tested further down.
    EXPECT_TRUE(document->skipped.empty());
    const auto read = quillmere_net::daemon::parse(document->text);
    ASSERT_TRUE(read.ok()) << read.error;
    const auto& config = *read.config;
    EXPECT_EQ(config.listen_port, 47200);
    EXPECT_EQ(config.score, 90u);
    EXPECT_TRUE(config.stun);
    EXPECT_EQ(config.role, "auto");
    // Three peers and the one usable helper, which comes after the peers at index 3.
    ASSERT_EQ(config.peers.size(), 4u);

    const auto json = nlohmann::json::parse(document->text);
    EXPECT_EQ(json.dump(2), document->text);  // keys sorted at every level, the same layout
    const auto& phone = json["peers"][0];
    EXPECT_EQ(phone["public_key"], hexKey(key(1)));
    EXPECT_EQ(phone["own"], true);
    EXPECT_EQ(phone["expires_at"], 1);
    EXPECT_EQ(phone["allow"], (nlohmann::json{"tcp:22", "any:5900-5910"}));
    // The sample gives this peer a candidate, but candidates don't go into this file.
    EXPECT_FALSE(phone.contains("candidates"));
    EXPECT_FALSE(phone.contains("offsite"));
    const auto& office = json["peers"][1];
    EXPECT_EQ(office["offsite"], true);
    EXPECT_EQ(office["reach"], nlohmann::json::array());
    EXPECT_FALSE(office.contains("own"));  // a reach list, even empty, never carries "own"
    EXPECT_FALSE(office.contains("allow"));
    EXPECT_FALSE(office.contains("endpoint"));
    EXPECT_EQ(json["peers"][2]["expires_at"], 1'800'000'000);
    const auto& helper = json["peers"][3];
    EXPECT_EQ(helper["name"], "Helper");
    EXPECT_EQ(helper["helper"], true);
    EXPECT_EQ(helper["lighthouse"], false);
    EXPECT_EQ(helper["reach"], nlohmann::json::array());
    // Settings that are unset or false are left out instead of being written as null or false.
    EXPECT_FALSE(json.contains("service"));
    EXPECT_FALSE(json.contains("service_off_here"));
    EXPECT_FALSE(json.contains("home_only"));
    EXPECT_FALSE(json.contains("private_key"));

    // The same arguments give the same bytes.
    EXPECT_EQ(ServiceConfig::json(sampleInputs())->text, document->text);
}

TEST(ServiceConfig, EmptyConfiguration) {
    const auto document = ServiceConfig::json({});
    ASSERT_TRUE(document.has_value());
    const auto json = nlohmann::json::parse(document->text);
    // These members are written even for empty inputs, and "peers" is an empty array, not a
    // missing member.
    for (const char* k : {"listen_port", "lighthouse", "score", "capable", "role", "advertise", "relay_allowed", "stun"})
        EXPECT_TRUE(json.contains(k)) << k;
    EXPECT_EQ(json["peers"], nlohmann::json::array());
}

TEST(ServiceConfig, RelayAllowed) {
    struct Case {
        ServiceChoice choice;
        bool homeOnly;
        bool allowed;
    };
    // The "before" flag is enough to allow the relay until an answer is held, and homeOnly
    // overrules it. An allowance has to be later than the switch-off: 100 against 100 stays off,
    // 100 against 99 is on. A refusal wins over "before".
    const Case cases[] = {
        {{std::nullopt, std::nullopt, true}, false, true},
        {{std::nullopt, std::nullopt, true}, true, false},
        {{std::nullopt, std::nullopt, false}, false, false},
        {{ServiceAnswer{true, 100}, 100, false}, false, false},
        {{ServiceAnswer{true, 100}, 99, false}, false, true},
        {{ServiceAnswer{false, 100}, std::nullopt, true}, false, false},
    };
    for (const auto& c : cases) {
        ServiceConfig::Inputs in;
        in.service = c.choice;
        in.homeOnly = c.homeOnly;
        const auto document = ServiceConfig::json(in);
        ASSERT_TRUE(document.has_value());
        const auto json = nlohmann::json::parse(document->text);
        EXPECT_EQ(json["relay_allowed"], c.allowed);
        // The optional members appear exactly when their input is set, so their absence carries
        // meaning for a reader.
        EXPECT_EQ(json.contains("home_only"), c.homeOnly);
        EXPECT_EQ(json.contains("service"), c.choice.person.has_value());
        EXPECT_EQ(json.contains("service_off_here"), c.choice.offHere.has_value());
        // The daemon's parser has to arrive at the same permission as the writer.
        const auto read = quillmere_net::daemon::parse(document->text);
        ASSERT_TRUE(read.ok()) << read.error;
        EXPECT_EQ(read.config->relay_allowed, c.allowed);
    }
}

TEST(ServiceConfig, LeavesOutWhatWouldMakeTheDaemonRefuseTheFile) {
    auto in = sampleInputs();
    // From here four things are wrong: a key of 31 bytes, a host name as endpoint, an unknown rule
    // and a reach key of 33 bytes. Each adds one entry to skipped, which makes the four expected
    // below.
    in.peers.push_back(MeshPeer{"Short key", key(7, 31), false, std::nullopt, std::nullopt, std::nullopt});
    in.peers.push_back(MeshPeer{"Named host", key(6), false, "mac.example:47200", std::nullopt, std::nullopt});
    // This is the peer's sole rule. Dropping it and leaving out "allow" would remove the
    // restriction, so the writer puts "tcp:0" in its place.
    in.rules[key(6)] = {"icmp:1"};
    in.reach[key(3)].push_back(key(5, 33));
    const auto document = ServiceConfig::json(in);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->skipped.size(), 4u);
    const auto read = quillmere_net::daemon::parse(document->text);
    ASSERT_TRUE(read.ok()) << read.error;
    const auto json = nlohmann::json::parse(document->text);
    for (const auto& peer : json["peers"]) EXPECT_NE(peer["name"], "Short key");
    const auto named = std::find_if(json["peers"].begin(), json["peers"].end(),
                                    [](const auto& p) { return p["name"] == "Named host"; });
    // The iterator is dereferenced next, so the test has to stop here if the peer wasn't found.
    // Its bad endpoint costs it that member, not its place in the file.
    ASSERT_NE(named, json["peers"].end());
    EXPECT_FALSE(named->contains("endpoint"));
    EXPECT_EQ((*named)["allow"], (nlohmann::json{"tcp:0"}));  // never widened to everything
    // Braces around one string make a one-element JSON array here, so this checks that the good
    // key stayed in the list and the long one went.
    EXPECT_EQ(json["peers"][2]["reach"], (nlohmann::json{hexKey(key(2))}));
}

TEST(ServiceConfig, EveryNormalRuleIsOneTheDaemonTakes) {
    for (const char* rule : {"tcp:0", "udp:53", "any:8765", "tcp:5900-5910", "any:1-65535"}) {
        ServiceConfig::Inputs in;
        in.peers = {MeshPeer{"Mac", key(1), false, std::nullopt, std::nullopt, std::nullopt}};
        in.rules = {{key(1), {rule}}};
        const auto document = ServiceConfig::json(in);
        ASSERT_TRUE(document.has_value());
        const auto read = quillmere_net::daemon::parse(document->text);
        ASSERT_TRUE(read.ok()) << rule << ": " << read.error;
        // The rule has to come back letter for letter, without being rewritten or replaced by
        // "tcp:0".
        EXPECT_EQ(read.config->peers[0].allow, std::vector<std::string>{rule});
        EXPECT_TRUE(quillmere_net::grants::is_port_rule(rule));
    }
}

TEST(ServiceConfig, HelperJsonForm) {
    const ServiceConfig::Helper helper{"H", key(1), std::nullopt, std::nullopt};
    const auto bytes = coding::encode(helper);
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    // In this form the key is base64, 44 characters for 32 bytes, while the daemon's file has keys
    // in hex. Unset optional members are left out.
    EXPECT_EQ(text, R"({"name":"H","publicKey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");
    EXPECT_EQ(coding::decode<ServiceConfig::Helper>(*bytes).value(), helper);
}

TEST(MacCard, WhatIsTakenOfAComputersCard) {
    // This is stricter than CallableAddress: it takes IPv4 alone and needs a port of at least
    // 1024. [2001:db8::1]:47200 passes there but not here.
    const std::pair<std::optional<std::string>, std::optional<std::string>> endpoints[] = {
        {"203.0.113.4:47200", "203.0.113.4:47200"},
        {"192.168.1.4:1024", "192.168.1.4:1024"},
        {"192.168.1.4:1023", std::nullopt},
        {"10.77.1.1:47200", std::nullopt},
        {"127.0.0.1:47200", std::nullopt},
        {"169.254.1.1:47200", std::nullopt},
        {"224.0.0.1:47200", std::nullopt},
        {"0.1.1.1:47200", std::nullopt},
        {"[2001:db8::1]:47200", std::nullopt},
        {"mac.local:47200", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [advertised, taken] : endpoints) EXPECT_EQ(MacCard::endpoint(advertised), taken) << advertised.value_or("-");

    const MeshPeer card{"Studio", key(1), true, "192.168.1.4:47200", std::vector<std::string>{"1.1.1.1:1"}, at(5)};
    // Of a card just the name, key and endpoint are taken over. The flag goes back to false, and
    // the candidates and the date are cleared, whatever the sender put there.
    EXPECT_EQ(MacCard::accepted(card), (MeshPeer{"Studio", key(1), false, "192.168.1.4:47200", std::nullopt, std::nullopt}));
    // Refused are an empty name, one of 257 bytes, and names with control or invisible characters:
    // tab, line break, U+0085, the zero-width joiner and the soft hyphen.
    for (const auto& name : {std::string(), std::string(257, 'n'), std::string("tab\there"), std::string("c1\xc2\x85"),
                             std::string("zero\u200Dwidth"), std::string("soft\u00ADhyphen"), std::string("line\nbreak")})
        EXPECT_FALSE(MacCard::accepted({name, key(1), false, std::nullopt, std::nullopt, std::nullopt})) << name;
    // 256 is the longest name taken. The letters are one byte each, so this doesn't tell bytes
    // from characters.
    EXPECT_TRUE(MacCard::accepted({std::string(256, 'n'), key(1), false, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_FALSE(MacCard::accepted({"Short", key(1, 31), false, std::nullopt, std::nullopt, std::nullopt}));

    std::vector<MeshPeer> roster;
    roster.push_back({"Sender", key(9), false, std::nullopt, std::nullopt, std::nullopt});
    roster.push_back({"Me", key(8), false, std::nullopt, std::nullopt, std::nullopt});
    // Keys run from 10 to 69 and then start again, so M60 repeats the key of M0 and M61 that of
    // M1.
    for (int i = 0; i < 70; ++i) roster.push_back({"M" + std::to_string(i), key(std::uint8_t(10 + i % 60)), false, {}, {}, {}});
    // The first 64 cards are Sender, Me and M0 to M61. Without the first two 62 are left, and
    // without the two repeats 60.
    const auto taken = MacCard::acceptedRoster(roster, key(9), key(8));
    ASSERT_EQ(taken.size(), 60u);  // of the first 64 cards: not the sender, not itself, repeats once
    EXPECT_EQ(taken.front().name, "M0");
}

}  // namespace service_files_test
}  // namespace qm::mesh
