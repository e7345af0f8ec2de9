/*
 * Fixes the JSON text of the handshake messages, in which a single outer member names the case and
 * byte fields are padded base64. Round trips alone would pass if encode() and decode() shared a
 * mistake, so literal texts are checked as well. The reader is lenient about member order and
 * unknown members, but strict about the number of cases, field types, number ranges, base64 and
 * name length.
 */
#include "kit/channel/handshake_message.h"

#include <gtest/gtest.h>

#include "tests/kit/channel/text_bytes.h"

#include <string>

namespace qm::channel {
namespace {

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes filled(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// The fill values differ from field to field, so two swapped fields cannot compare equal. The
// samples also cover the highest 16-bit version, an empty name, quotes, non-ASCII text and a nonce
// of only 5 bytes.
std::vector<HandshakeMessage> oneOfEachCase() {
    return {
        ClientCommit{1, "Phone", filled(32, 1), filled(32, 2)},
        InviteCommit{1, "", filled(32, 3), filled(32, 4)},
        DesktopCommit{1, "Ada's Mac \xE2\x9C\x93", filled(32, 5), filled(32, 6)},
        ProbeCommit{65535, "probe/\"x\"", filled(32, 7), filled(32, 8)},
        ServerHello{"Mac", filled(32, 9), filled(32, 10), filled(5, 11)},
        ClientReveal{filled(32, 12), filled(32, 13), filled(64, 14)},
        ServerFinish{filled(64, 0xFF)},
        Rejected{"versionMismatch(2)"},
    };
}

TEST(ChannelHandshakeMessage, EveryCaseReadsBackEqual) {
    for (const HandshakeMessage& message : oneOfEachCase()) {
        SCOPED_TRACE(std::string(message.caseName()));
        const Bytes text = message.encode();
        auto decoded = HandshakeMessage::decode(text);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, message);
    }
}

TEST(ChannelHandshakeMessage, WritesCompactSingleKeyObjectsWithPaddedBase64) {
    const std::string finish = textOf(HandshakeMessage(ServerFinish{filled(64, 0)}).encode());
    // 64 bytes are 21 groups of three and one byte over: 84 + 2 characters, then two padding
    // signs.
    EXPECT_EQ(finish, "{\"serverFinish\":{\"signature\":\"" + std::string(86, 'A') + "==\"}}");
    EXPECT_EQ(textOf(HandshakeMessage(Rejected{"badKey"}).encode()), R"({"rejected":{"reason":"badKey"}})");
    const std::string commit = textOf(HandshakeMessage(ClientCommit{1, "", filled(32, 0), filled(32, 0)}).encode());
    // Looks for single members and not the whole text, so the order of the fields is left open.
    EXPECT_NE(commit.find("\"version\":1"), std::string::npos);
    EXPECT_NE(commit.find("\"signingKey\":\"" + std::string(43, 'A') + "=\""), std::string::npos);
}

TEST(ChannelHandshakeMessage, NameThatIsNotUtf8IsSentAsValidText) {
    // The literal is split because \xFF would otherwise take the b as another hex digit.
    const HandshakeMessage message(ClientCommit{1, "a\xFF" "b", filled(32, 1), filled(32, 2)});
    auto decoded = HandshakeMessage::decode(message.encode());
    ASSERT_TRUE(decoded);
    // The bad byte comes back as U+FFFD, so such a name does not survive a round trip unchanged.
    EXPECT_EQ(decoded->get<ClientCommit>()->name, "a\xEF\xBF\xBD" "b");
}

TEST(ChannelHandshakeMessage, ReadingIgnoresUnknownMembersAndAcceptsAnyOrder) {
    const std::string sig = std::string(86, 'A') + "==";
    struct Case {
        std::string text;
        HandshakeMessage expected;
    };
    // Decoding does not judge versions or key lengths: version 2, an empty key and the one-byte
    // commitment AQ== all pass. Those checks belong to the handshake classes, which answer with
    // versionMismatch or badKey.
    const Case cases[] = {
        {R"({"serverFinish":{"signature":")" + sig + R"("},"note":1})", ServerFinish{filled(64, 0)}},
        {R"({"x":[],"rejected":{"extra":true,"reason":"why"}})", Rejected{"why"}},
        {R"({"probeCommit":{"commitment":"AQ==","signingKey":"","name":"","version":2}})",
         ProbeCommit{2, "", {}, {1}}},
        {R"({"serverHello":{"name":"M\/ac","signingKey":"","ephemeralKey":"","nonce":"AQIDBAU="}})",
         ServerHello{"M/ac", {}, {}, {1, 2, 3, 4, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = HandshakeMessage::decode(bytesOf(c.text));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, c.expected);
    }
}

TEST(ChannelHandshakeMessage, NamesAreReadUpToTheLimitAndTheLargestMessageFitsAFrame) {
    // Each quote is written as two characters, so the name takes twice its length in the message.
    const std::string longest(handshakeNameLimit, '"');  // every byte escaped in the text
    for (const HandshakeMessage& message : {HandshakeMessage(ClientCommit{1, longest, filled(32, 1), filled(32, 2)}),
                                            HandshakeMessage(ServerHello{longest, filled(32, 1), filled(32, 2), filled(32, 3)})}) {
        const Bytes text = message.encode();
        EXPECT_LT(text.size() + 1, handshakeFrameLimit);
        EXPECT_TRUE(HandshakeMessage::decode(text));
    }
    const std::string over(handshakeNameLimit + 1, 'n');
    // One byte over the limit is refused on reading, although encode() still produced a text for
    // it.
    EXPECT_FALSE(HandshakeMessage::decode(HandshakeMessage(DesktopCommit{1, over, filled(32, 1), filled(32, 2)}).encode()));
    EXPECT_FALSE(HandshakeMessage::decode(HandshakeMessage(ServerHello{over, filled(32, 1), filled(32, 2), filled(32, 3)}).encode()));
}

TEST(ChannelHandshakeMessage, RefusesMalformedPayloads) {
    const std::string key = "\"" + std::string(43, 'A') + "=\"";
    auto commit = [&](const std::string& version) {
        // The version is pasted in as raw text, so it can be a fraction or a string. The other
        // fields are valid, which leaves the version as the only ground for refusal.
        return R"({"clientCommit":{"version":)" + version + R"(,"name":"n","signingKey":)" + key +
               R"(,"commitment":)" + key + "}}";
    };
    // 70000 does not fit in 16 bits. The signatures lack padding, have it in the middle, use a
    // character outside the alphabet, or use the URL variant's - and _. An object holding only
    // "note" fails because unknown members do not count as a case.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"("serverFinish")",
        "{}",
        R"({"note":{}})",
        R"({"clientCommit":{},"serverHello":{}})",
        R"({"rejected":"badKey"})",
        R"({"rejected":{}})",
        R"({"rejected":{"reason":7}})",
        R"({"rejected":{"reason":null}})",
        commit("70000"),
        commit("-1"),
        commit("1.5"),
        commit("\"1\""),
        R"({"serverFinish":{"signature":"AAA"}})",
        R"({"serverFinish":{"signature":"AA=A"}})",
        R"({"serverFinish":{"signature":"AA*="}})",
        R"({"serverFinish":{"signature":"AA-_"}})",
        R"({"rejected":{"reason":"x"}} trailing)",
    };
    for (const std::string& text : cases) {
        EXPECT_FALSE(HandshakeMessage::decode(bytesOf(text))) << text;
    }
    auto twoCases = HandshakeMessage::decode(bytesOf(R"({"clientCommit":{},"serverHello":{}})"));
    ASSERT_FALSE(twoCases);
    // Both bodies lack their fields, yet the error is about the keys: the cases are counted before
    // any body is read.
    EXPECT_EQ(twoCases.error().description, "Invalid number of keys found, expected one.");
    auto none = HandshakeMessage::decode(bytesOf("{}"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().description, "Invalid number of keys found, expected one.");
}

}  // namespace
}  // namespace qm::channel
