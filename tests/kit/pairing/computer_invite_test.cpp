/*
 * Checks that a computer invite survives the trip to text and back, and that unsuitable text is
 * refused. An invite's text is a 21-character prefix followed by the Base64 of a JSON object, and
 * parsing takes the current time as an argument. The helpers assemble such text by hand from a
 * JSON body, so a test can change one member, size or expiry and leave the rest sound. One test
 * also hands the text to the daemon's separate reader, and the last one pins the room hash that is
 * derived from the secret.
 */
#include "kit/pairing/computer_invite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "daemon/join/invite.h"
#include "kit/coding/base64.h"

namespace qm::pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed clock: expiries are offsets from this moment, so results do not depend on when the tests
// run.
const coding::Date now = coding::Date::fromUnixSeconds(1'800'000'000);

// Bytes counting up from `from`: `counting(32)` is 00 to 1f, `counting(32, 100)` is 100 to 131.
// The cast wraps past 255.
Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(from + i);
    return out;
}

// Every optional is filled in, and the expiry of 600 s stays inside the 601 s that parsing still
// accepts.
ComputerInvite sample() {
    // Key bytes whose Base64 holds "/" and "+".
    return ComputerInvite{Bytes(32, 0xFF), counting(32), coding::Date{now.secondsSinceReference + 600},
                          "192.168.1.20", 47113, true, true, mesh::ServiceAnswer{true, 1'790'000'000}};
}

std::string b64(std::string_view json) {
    return coding::base64Encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
}
// Nothing is validated here, so malformed JSON can be placed behind a correct prefix.
std::string textOf(std::string_view json) { return std::string(ComputerInvite::prefix) + b64(json); }
// Declared early because `textOfSize` calls it before its definition. The defaults belong to this
// declaration and cannot be repeated below.
std::string body(double ahead, std::string_view extra = "", std::string_view secret = "", std::string_view host = "",
                 int port = 5000);

// A sound invite text of exactly `size` bytes, grown with an unknown member.
std::string textOfSize(std::size_t size) {
    // Each extra pad byte lengthens the JSON by one, but the Base64 grows four characters per
    // three bytes. Reachable sizes are therefore 21 + 4k, and other sizes fall through to the
    // empty string.
    for (std::size_t pad = 0; pad < size; ++pad) {
        auto text = textOf(body(300, "\"pad\":\"" + std::string(pad, 'x') + "\","));
        if (text.size() == size) return text;
    }
    return {};
}

// A JSON body with every required member; `extra` goes in front of them.
std::string body(double ahead, std::string_view extra, std::string_view secret, std::string_view host, int port) {
    // An empty argument selects a valid 32-byte default, so these parameters cannot express an
    // empty secret or host.
    const std::string s = secret.empty() ? coding::base64Encode(counting(32)) : std::string(secret);
    const std::string h = host.empty() ? coding::base64Encode(counting(32, 100)) : std::string(host);
    char expires[64];
    // Three decimals keep half-second offsets such as -0.5 and 601.5 intact.
    std::snprintf(expires, sizeof expires, "%.3f", now.secondsSinceReference + ahead);
    // `extra` is pasted directly after the brace, so it has to bring its own trailing comma.
    return "{" + std::string(extra) + "\"host\":\"" + h + "\",\"secret\":\"" + s + "\",\"expires\":" + expires +
           ",\"port\":" + std::to_string(port) + ",\"away\":false}";
}

TEST(ComputerInvite, TextReadsBackAsTheSameInviteAndQuillmeredReadsIt) {
    const auto invite = sample();
    const auto text = invite.text();
    ASSERT_TRUE(text.starts_with("quillmere-computer:1:"));
    // 21 is the length of the prefix checked just above; what follows is pure Base64.
    const auto json = coding::base64Decode(std::string_view(text).substr(21));
    ASSERT_TRUE(json);
    const std::string jsonText(json->begin(), json->end());
    EXPECT_NE(jsonText.find("\\/"), std::string::npos) << jsonText;  // "/" written escaped
    EXPECT_EQ(jsonText.find("null"), std::string::npos);
    EXPECT_EQ(ComputerInvite::parse(text, now), invite);

    // Without the optionals nothing of them is written, and they read back absent.
    auto bare = invite;
    bare.address.reset();
    bare.relay.reset();
    bare.service.reset();
    bare.away = false;
    EXPECT_EQ(ComputerInvite::parse(bare.text(), now), bare);

    // The network daemon's own reader takes the same text.
    const auto daemon = quillmered::join::read_invite_text(text);
    // Asserted rather than expected, because the lines below dereference the result.
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->host, invite.host);
    EXPECT_EQ(daemon->secret, invite.secret);
    EXPECT_EQ(daemon->port, invite.port);
    EXPECT_EQ(daemon->address, invite.address);
    EXPECT_DOUBLE_EQ(daemon->expires, invite.expires.secondsSinceReference);
    EXPECT_TRUE(daemon->at_relay());
    ASSERT_TRUE(daemon->service);
}

TEST(ComputerInvite, EveryRefusalIsTheSameInvalidInvite) {
    const std::string good = textOf(body(300));
    // Proves the starting text is accepted, so a refusal below comes from the row's change.
    ASSERT_TRUE(ComputerInvite::parse(good, now));
    // 31, 32 and 33 bytes all encode to 44 Base64 characters, so the encoded length cannot tell
    // them apart; the decoded length has to be checked.
    const std::string badSecret = coding::base64Encode(counting(31));
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"leading blank", " " + good},
        {"trailing line break", good + "\n"},
        {"upper-case prefix", "QUILLMERE-COMPUTER:1:" + good.substr(21)},
        {"other version", "quillmere-computer:2:" + good.substr(21)},
        {"4097 bytes", textOfSize(4097)},
        {"padding removed", textOf(body(300)).substr(0, textOf(body(300)).find_last_not_of('='))},
        {"URL-safe alphabet", textOf("{\"a\":\"\xfb\xff\"}")},
        {"not JSON", textOf("not json")},
        {"no away", textOf("{\"host\":\"" + coding::base64Encode(counting(32)) + "\",\"secret\":\"" +
                           coding::base64Encode(counting(32)) + "\",\"expires\":" +
                           std::to_string(now.secondsSinceReference + 10) + ",\"port\":5000}")},
        {"secret of 31", textOf(body(300, "", badSecret))},
        {"secret of 33", textOf(body(300, "", coding::base64Encode(counting(33))))},
        {"host of 31", textOf(body(300, "", "", badSecret))},
        {"host of 33", textOf(body(300, "", "", coding::base64Encode(counting(33))))},
        {"port 0", textOf(body(300, "", "", "", 0))},
        {"expired", textOf(body(-0.5))},
        {"601.5 s ahead", textOf(body(601.5))},
    };
    for (const auto& c : refused) EXPECT_FALSE(ComputerInvite::parse(c.text, now)) << c.what;

    // The edges that still pass: 601 s ahead, an unknown member, 4,093 bytes of text.
    EXPECT_TRUE(ComputerInvite::parse(textOf(body(601)), now));
    // The expiry bound is inclusive: zero seconds left passes, while half a second past is refused
    // above.
    EXPECT_TRUE(ComputerInvite::parse(textOf(body(0)), now));
    // (Base64 comes in fours: 4,093 is the longest sound text under 4,096 bytes.)
    const auto longest = textOfSize(4093);
    // 4,093 is 21 + 4 × 1,018, and one more Base64 group gives 4,097.
    ASSERT_EQ(longest.size(), 4093u);
    // `textOfSize` returns an empty string when it misses the size, and that would be refused too.
    // This line shows that the 4,097-byte row really tests the length.
    ASSERT_EQ(textOfSize(4097).size(), 4097u);
    EXPECT_TRUE(ComputerInvite::parse(longest, now));
    EXPECT_EQ(std::string(ComputerInvite::invalidText),
              "This computer invite is invalid or expired. Generate a fresh invite on the other computer.");
}

TEST(ComputerInvite, RelayFalseIsKeptApartFromAbsent) {
    // A JSON null reads as an absent address, whereas an explicit false must survive as a value.
    const auto withFalse = ComputerInvite::parse(textOf(body(10, "\"relay\":false,\"address\":null,")), now);
    ASSERT_TRUE(withFalse);
    EXPECT_EQ(withFalse->relay, std::optional<bool>(false));
    EXPECT_FALSE(withFalse->address);
    auto absent = *withFalse;
    absent.relay.reset();
    EXPECT_NE(*withFalse, absent);
    // Writing must leave the absent relay out instead of turning it into false, or this comparison
    // fails.
    EXPECT_EQ(ComputerInvite::parse(absent.text(), now), absent);
}

TEST(ComputerInvite, RoomIsSHA256OfTheLabelAndSecret) {
    auto invite = sample();
    const auto room = invite.room();
    char hex[65] = {};
    // Each call writes two digits and a terminator, which the next call overwrites; the last
    // terminator lands at index 64, hence the 65-byte buffer.
    for (std::size_t i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", room[i]);
    // sha256("quillmere-computer-invite-v1" || 00 01 .. 1f), computed apart from this code.
    EXPECT_STREQ(hex, "a39d4f5d4d3104e30d9b0f055bff2ed7c15f1fe92f7a0f1e7117b742916caf85");
    auto other = invite;
    // One flipped bit in the secret has to give a different room.
    other.secret[31] ^= 1;
    EXPECT_NE(other.room(), room);
    // With the secret restored and the host changed, the room is the original one again, so the
    // host does not enter the hash.
    other.host[0] ^= 1;
    other.secret = invite.secret;
    EXPECT_EQ(other.room(), room);
}

}  // namespace
}  // namespace qm::pairing
