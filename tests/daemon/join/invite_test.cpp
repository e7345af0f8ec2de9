// Computer invites as the join reads them, and the names and addresses it checks.
#include <gtest/gtest.h>

#include "daemon/join/invite.h"
#include "daemon/join/names.h"
#include "platform/crypto/crypto.h"

namespace join = quillmered::join;

namespace {

// In padded base64 both keys are 44 characters long (32 bytes end in one "=", 31 in two), so the
// length of the text can't tell them apart; only the decoded bytes can.
const std::string key32 = qm::crypto::base64_encode(std::vector<std::uint8_t>(32, 1));
const std::string key31 = qm::crypto::base64_encode(std::vector<std::uint8_t>(31, 1));

// The members are pasted in right after the secret, so they must begin with a comma.
std::string invite(const std::string& members) {
    return "{\"host\":\"" + key32 + "\",\"secret\":\"" + key32 + "\"" + members + "}";
}

// A record is read from an object or from an array that goes by position. In the object, relay,
// address and service may be left out and an unknown member such as version is passed over. The
// array has to be complete: eight values are read, the same ones without the last are refused.
TEST(InviteRecord, ReadsTheFieldsAndRefusesWrongOnes) {
    struct Case {
        std::string json;
        bool read;
    } cases[] = {
        {invite(",\"expires\":5.5,\"port\":47201,\"away\":false"), true},
        {invite(",\"expires\":5,\"port\":47201,\"away\":true,\"relay\":null,\"address\":null,\"version\":2"), true},
        {invite(",\"expires\":5,\"port\":47201"), false},                    // no away
        {invite(",\"expires\":5,\"port\":70000,\"away\":false"), false},     // port too large
        {invite(",\"expires\":\"5\",\"port\":1,\"away\":false"), false},     // expires not a number
        {invite(",\"expires\":5,\"port\":1,\"away\":false,\"away\":true"), false},  // repeated key
        {invite(",\"expires\":5,\"port\":1,\"away\":false,\"service\":{\"allowed\":true}}"), false},
        {"{\"host\":\"!!\",\"secret\":\"" + key32 + "\",\"expires\":5,\"port\":1,\"away\":false}", false},
        {"[\"" + key32 + "\",\"" + key32 + "\",5,null,1,false,null,[false,5]]", true},
        {"[\"" + key32 + "\",\"" + key32 + "\",5,null,1,false,null]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(join::read_computer_invite(c.json).has_value(), c.read) << c.json;

    auto full = join::read_computer_invite(
        invite(",\"expires\":5,\"port\":47201,\"away\":false,\"relay\":true,\"address\":\"10.0.0.9\","
               "\"service\":[false,5]"));
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->at_relay());
    EXPECT_EQ(*full->address, "10.0.0.9");
    EXPECT_EQ(full->service, (join::ServiceAnswer{false, 5}));
    // A 31-byte host reads as a record; the invite text refuses it.
    const auto short_host = "{\"host\":\"" + key31 + "\",\"secret\":\"" + key32 + "\",\"expires\":5,\"port\":1,\"away\":false}";
    EXPECT_TRUE(join::read_computer_invite(short_host));
    EXPECT_FALSE(join::read_invite_text("quillmere-computer:1:" +
                                        qm::crypto::base64_encode(std::vector<std::uint8_t>(short_host.begin(), short_host.end()))));
}

TEST(JoinNames, NameRuleDefaultNameAndLocalAddress) {
    EXPECT_TRUE(join::name_ok(std::string(256, 'a'), true));
    // The limit counts bytes, not characters: 86 euro signs of three bytes each make 258, over the
    // 256 accepted just above. The replace swaps out the whole filler string.
    EXPECT_FALSE(join::name_ok(std::string(86 * 3, 'a').replace(0, 258, [] {
        std::string s;
        for (int i = 0; i < 86; ++i) s += "\u20ac";
        return s;
    }()), true));
    // The flag makes the rule stricter: a single space fails with it and passes without it.
    EXPECT_FALSE(join::name_ok(" ", true));
    EXPECT_TRUE(join::name_ok(" ", false));
    EXPECT_FALSE(join::name_ok("a\u200Db", true));
    EXPECT_FALSE(join::name_ok("a\u200Fb", true));
    // The literal is in two pieces because the b would otherwise be taken as a further hex digit
    // of the escape.
    EXPECT_FALSE(join::name_ok("a\x85" "b", true));
    EXPECT_TRUE(join::name_ok(" Box ", true));
    EXPECT_EQ(join::computer_name_of("Studio.local"), "Studio");
    EXPECT_EQ(join::computer_name_of(" . . "), "Computer");
    // Where name_ok refuses a name for such characters, printable drops them and keeps the rest.
    EXPECT_EQ(join::printable("Mac\u200E\x07 mini"), "Mac mini");

    auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        quillmere_net::sys::IpAddress ip;
        ip.bytes = {a, b, c, d};
        return ip;
    };
    const std::vector<quillmere_net::sys::IpAddress> here{v4(10, 77, 1, 2), v4(169, 254, 1, 1), v4(192, 168, 1, 20),
                                                          v4(10, 0, 0, 5)};
    using A = std::array<std::uint8_t, 4>;
    EXPECT_EQ(join::local_address(std::string("10.0.0.9"), here), (A{10, 0, 0, 5}));
    EXPECT_EQ(join::local_address(std::string("172.20.0.1"), here), (A{192, 168, 1, 20}));
    EXPECT_EQ(join::local_address(std::nullopt, {v4(10, 77, 0, 1)}), std::nullopt);
    EXPECT_TRUE(join::ipv4_endpoint("169.254.10.2:47021"));
    EXPECT_FALSE(join::ipv4_endpoint("[::1]:47021"));
    EXPECT_FALSE(join::ipv4_endpoint("mac.local:47021"));
}

}  // namespace
