/*
 * Tests how a presence secret names, seals and opens rendezvous records, and what the records
 * themselves say. A note is encoded as JSON and sealed under a secret together with a record kind;
 * opening reverses this and reports whether length, authentication or decoding failed. One test
 * hands sealed notes to a Python reader, so the format is checked by code that does not share this
 * implementation. The remaining tests need no secret: they cover optional JSON fields, the rule
 * for believing that a Mac is on, the order of connection candidates and the parsing of a retry
 * delay.
 */
#include "kit/rendezvous/rendezvous.h"

#include <gtest/gtest.h>

#include "kit/rendezvous/board_zone.h"

#include <sstream>

#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rendezvous {
namespace {

using reach::ReachableEndpoint;
using Kind = ReachableEndpoint::Kind;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the high four bits first, so the byte 0x3A becomes "3a".
std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// The result is dereferenced unchecked because 32 is the length that make accepts. Equal fills
// give equal secrets, which the record name test relies on.
PresenceSecret secretOf(std::uint8_t fill) { return *PresenceSecret::make(Bytes(32, fill)); }

// The Python test searches the JSON for this mapped endpoint and for the time 789.5, so a change
// here must be made there too. The fraction .5 is exact in binary and survives the round trip
// unchanged.
Presence samplePresence() {
    Presence p;
    p.endpoints = {{"192.168.1.20", 47020, Kind::lan}, {"203.0.113.7", 51000, Kind::mapped}};
    p.meshCandidates = {"192.168.1.20:47200"};
    p.asleep = false;
    p.updated = coding::Date{789.5};
    return p;
}

TEST(PresenceSecret, AcceptsExactly32BytesEverywhere) {
    for (std::size_t n : {0u, 31u, 33u, 64u})
        EXPECT_EQ(PresenceSecret::make(Bytes(n, 1)).error(), RendezvousError::badSecret()) << n;
    EXPECT_TRUE(PresenceSecret::make(Bytes(32, 1)));
    const auto a = PresenceSecret::random(), b = PresenceSecret::random();
    EXPECT_EQ(a.raw().size(), 32u);
    EXPECT_FALSE(a == b);

    // The JSON form: round trip; a short or long "raw" is a bad secret, not a secret to use.
    const auto json = a.toJSON();
    auto back = PresenceSecret::fromJSON(text(json));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == a);
    // Two failures are kept apart: "AAAA" is valid base64 but holds 3 bytes, so it is a bad
    // secret, while "!!" is not base64 and a missing "raw" leaves nothing to decode, so those are
    // bad records.
    EXPECT_EQ(PresenceSecret::fromJSON(text(R"({"raw":"AAAA"})")).error(), RendezvousError::badSecret());
    EXPECT_EQ(PresenceSecret::fromJSON(text(R"({"raw":")" + std::string(44, 'A') + "\"}")).error(),
              RendezvousError::badSecret());  // 33 bytes
    EXPECT_EQ(PresenceSecret::fromJSON(text(R"({"raw":"!!"})")).error(), RendezvousError::badRecord());
    EXPECT_EQ(PresenceSecret::fromJSON(text(R"({"key":"AAAA"})")).error(), RendezvousError::badRecord());
}

TEST(PresenceSecret, RecordNamesSeparateKindsAndSecrets) {
    const auto s = secretOf(7);
    const auto name = s.recordName(presenceKind);
    // Forty hex digits stand for 20 bytes. The name depends on the secret and the kind alone, so
    // two holders of one secret arrive at the same name without exchanging it.
    EXPECT_EQ(name.size(), 40u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(name, secretOf(7).recordName(presenceKind));
    EXPECT_NE(name, s.recordName(knockKind));
    EXPECT_NE(name, secretOf(8).recordName(presenceKind));
}

TEST(PresenceSecret, SealOpensOnlyUnderItsSecretAndKind) {
    const auto s = secretOf(3);
    const auto p = samplePresence();
    auto json = coding::encode(p);
    ASSERT_TRUE(json);
    auto sealed = s.seal(p, presenceKind);
    ASSERT_TRUE(sealed);
    // Sealing adds a fixed 28 bytes to the JSON. The 27-byte input further down is shorter than
    // that overhead alone, which is why it reports tooShort instead of an authentication failure.
    EXPECT_EQ(sealed->size(), json->size() + 28);
    EXPECT_NE(*sealed, *s.seal(p, presenceKind));  // fresh nonce

    auto opened = s.open<Presence>(*sealed, presenceKind);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, p);

    EXPECT_EQ(secretOf(4).open<Presence>(*sealed, presenceKind).error().kind, OpenError::Kind::authentication);
    EXPECT_EQ(s.open<Presence>(*sealed, knockKind).error().kind, OpenError::Kind::authentication);
    // One changed bit must be noticed at the start, further in and in the last byte alike.
    for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed->size() - 1}) {
        Bytes flipped = *sealed;
        flipped[at] ^= 1;
        EXPECT_EQ(s.open<Presence>(flipped, presenceKind).error().kind, OpenError::Kind::authentication) << at;
    }
    EXPECT_EQ(s.open<Presence>(Bytes(27, 0), presenceKind).error().kind, OpenError::Kind::tooShort);
    // A well-sealed text that is not the record's JSON form.
    auto other = s.sealJSON(text(R"({"endpoints":[]})"), presenceKind);
    // Secret and kind are right here, so authentication passes and the failure comes from the
    // JSON, which lacks fields such as "asleep" and "updated".
    EXPECT_EQ(s.open<Presence>(*other, presenceKind).error().kind, OpenError::Kind::decoding);
}

TEST(PresenceSecret, IndependentReaderNamesAndOpensOurNotes) {
    QM_REQUIRE_PROGRAM("python3");
    const auto s = PresenceSecret::random();
    Knock k{{"10.0.0.2:47021"}, coding::Uuid::random(), coding::Date{12.25}, std::nullopt};
    const auto presence = samplePresence();
    const auto sealedPresence = *s.seal(presence, presenceKind);
    const auto sealedKnock = *s.seal(k, knockKind);
    const std::string oracle = qm::test::sourcePath("tests/kit/rendezvous/oracles/open_note.py");

    auto run = [&](std::string_view kind, const Bytes& sealed) {
        // Secret and note travel as hex because raw bytes could contain a zero, which would end a
        // command-line argument early.
        return test::run({"python3", oracle, toHex(s.raw()), std::string(kind), std::string(recordNamePrefix),
                          toHex(sealed)});
    };
    const auto p = run(presenceKind, sealedPresence);
    // Exit status 3 means skip, with the script's output as the reason, so it has to be tested
    // before the assertion that demands 0.
    if (p.exit_status == 3) GTEST_SKIP() << p.output;
    ASSERT_EQ(p.exit_status, 0) << p.output;
    std::istringstream lines(p.output);
    std::string name, json;
    // The script prints the record name on the first line and the opened JSON on the second.
    std::getline(lines, name);
    std::getline(lines, json);
    EXPECT_EQ(name, s.recordName(presenceKind));
    const auto expected = *coding::encode(presence);
    EXPECT_EQ(json, std::string(expected.begin(), expected.end()));
    EXPECT_NE(json.find(R"("kind":"mapped")"), std::string::npos);
    EXPECT_NE(json.find(R"("updated":789.5)"), std::string::npos);

    const auto knock = run(knockKind, sealedKnock);
    ASSERT_EQ(knock.exit_status, 0) << knock.output;
    EXPECT_NE(knock.output.find(k.nonce.text()), std::string::npos);  // upper-case hyphenated
    // Upper-casing a copy must change nothing, which proves that the text has no lower-case
    // letters. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    EXPECT_EQ(k.nonce.text(), [&] {
        std::string t = k.nonce.text();
        for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }());
    // The presence note does not open as a knock.
    EXPECT_EQ(run(knockKind, sealedPresence).exit_status, 2);
}

TEST(Presence, JSONFormOptionalFields) {
    auto p = coding::decode<Presence>(text(R"({"endpoints":[],"meshCandidates":[],"asleep":true,"updated":5})"));
    ASSERT_TRUE(p);
    // Absent optional fields decode as unset, and an unset one is left out again on writing. A
    // missing "asleep" or a knock without its nonce is refused instead of being given a default.
    EXPECT_FALSE(p->removed);
    EXPECT_FALSE(p->vpnCandidates);
    auto written = coding::encode(*p);
    EXPECT_EQ(std::string(written->begin(), written->end()).find("removed"), std::string::npos);
    EXPECT_FALSE(coding::decode<Presence>(text(R"({"endpoints":[],"meshCandidates":[],"updated":5})")));
    EXPECT_FALSE(coding::decode<Knock>(text(R"({"candidates":[],"sent":5})")));
}

TEST(Presence, SaysMacIsOn) {
    const std::vector<reach::NetworkInfo::IPv4Network> home{{"192.168.1.1", 24}};
    const coding::Date now{10000};
    Presence p;
    p.endpoints = {{"192.168.1.20", 47020, Kind::lan}};
    // A positive age lies in the past, a negative one in the future: at(1200) is stamped 8800 and
    // at(-600) is stamped 10600.
    auto at = [&](double age) {
        Presence q = p;
        q.updated = coding::Date{now.secondsSinceReference - age};
        return q;
    };
    struct Case {
        const char* what;
        Presence note;
        std::vector<reach::NetworkInfo::IPv4Network> networks;
        bool on;
    } cases[] = {
        {"fresh", at(0), home, true},
        {"1199 s old", at(1199), home, true},
        {"1200 s old", at(1200), home, false},
        {"600 s ahead", at(-600), home, true},
        {"other network", at(0), {{"192.168.2.1", 24}}, false},
        {"prefix 32, other host", at(0), {{"192.168.1.1", 32}}, false},
        {"prefix 32, same host", at(0), {{"192.168.1.20", 32}}, true},
        {"prefix 0", at(0), {{"192.168.1.1", 0}}, false},
        {"removed note", Presence::removedNote(now), home, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.note.saysMacIsOn(c.networks, now), c.on) << c.what;

    Presence asleep = at(0);
    asleep.asleep = true;
    EXPECT_FALSE(asleep.saysMacIsOn(home, now));
    Presence v6 = at(0);
    // The address still lies in the home network, so it is the kind alone that rules this endpoint
    // out.
    v6.endpoints = {{"192.168.1.20", 47020, Kind::ipv6}};
    EXPECT_FALSE(v6.saysMacIsOn(home, now));
}

TEST(Presence, ConnectionCandidatesByKind) {
    Presence p;
    // LAN endpoints come first, then IPv6, then public addresses. B stays ahead of C, so endpoints
    // of one kind keep their given order.
    p.endpoints = {{"A", 1, Kind::publicAddress}, {"B", 2, Kind::lan}, {"C", 3, Kind::lan}, {"D", 4, Kind::ipv6}};
    std::string order;
    for (const auto& e : p.connectionCandidates()) order += e.host;
    EXPECT_EQ(order, "BCDA");
}

// The relay's Retry-After as the board's client reads it: whole seconds, up to a day.
TEST(BoardRefusal, RetryAfterIsReadAsWholeSeconds) {
    struct Case {
        const char* header;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"1", 1.0}, {" 120 ", 120.0}, {"0", 0.0}, {"86400", 86400.0}, {"86401", std::nullopt},
        {"", std::nullopt}, {"1.5", std::nullopt}, {"-1", std::nullopt}, {"Fri, 31 Dec 1999 23:59:59 GMT", std::nullopt},
        {"99999999999999999999", std::nullopt}, {"12a", std::nullopt},
    };
    // A day is 24 * 3600 = 86400 seconds, the largest value accepted. The twenty-digit number
    // exceeds 64 bits and must give no value instead of wrapping round to a small one.
    for (const auto& c : cases) EXPECT_EQ(retryAfterSeconds(c.header), c.seconds) << '"' << c.header << '"';
}

}  // namespace
}  // namespace qm::rendezvous
