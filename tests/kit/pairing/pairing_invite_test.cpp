/*
 * Holds the invite text to its exact form: what is written, what is read back and what is refused.
 * An invite is packed as compact JSON, encoded as unpadded URL-safe Base64 and carried behind a
 * fixed prefix, in a web link or under the program's own scheme. A link is written when an info
 * file, looked up at each call, names a host, so tests of the text first point an environment
 * variable at a file of their own. The size limits are enforced by the reader, not the writer.
 */
#include "kit/wire/pairing_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kit/coding/base64.h"
#include "platform/crypto/crypto.h"
#include "tests/kit/pairing/pairing_fixtures.h"

namespace qm::pairing {
namespace {

using namespace qm::pairing::testing;

// Derived from a fixed seed instead of made-up bytes, because the reader refuses a key that is not
// a point on the curve.
Bytes macKey() {
    const auto key = crypto::ed25519_public(crypto::Key32{7});
    return Bytes(key.begin(), key.end());
}

PairingInvite sampleInvite() {
    PairingInvite invite;
    invite.macName = "Anna's Mac/Studio";
    invite.macKey = macKey();
    invite.id = "0123456789abcdef";
    // 0xFB repeated encodes as -_v7, which uses both characters that differ from ordinary Base64,
    // where it would read +/v7.
    invite.secret = Bytes(32, 0xFB);
    invite.addresses = {"192.168.1.5:47020", "[fd00::1]:47020"};
    invite.enrollmentCandidates = {"100.64.0.2:41641"};
    invite.supportsRelay = true;
    invite.ownDevice = true;
    invite.expires = coding::Date::fromUnixSeconds(1765000000);
    return invite;
}

std::string urlSafe(std::string_view json) { return urlSafeBase64(bytesOf(json)); }
std::string prefixed(std::string_view json) { return "QMINVITE1." + urlSafe(json); }

// A payload with every required member, from which single members are changed.
std::string payloadWith(std::string_view a = R"(["h:1"])", std::string_view extra = "", std::string_view v = "1",
                        std::string_view s = "", std::string_view i = "0123456789abcdef") {
    // An empty s stands for a good 32-byte secret. s and i are put between quotes here, while a, v
    // and extra go in as raw JSON, so extra has to begin with its own comma.
    const std::string secret = s.empty() ? urlSafeBase64(Bytes(32, 1)) : std::string(s);
    return std::string(R"({"a":)") + std::string(a) + R"(,"e":1765000000,"i":")" + std::string(i) + R"(","k":")" +
           urlSafeBase64(macKey()) + R"(","n":"Mac","s":")" + secret + R"(","v":)" + std::string(v) +
           std::string(extra) + "}";
}

// Points the program's info file at a file of the test's own while it lives.
class AppInfo {
public:
    explicit AppInfo(const std::string& content) : file_(folder_.write("app-info.json", content)) {
        ::setenv("QUILLMERE_APP_INFO", file_.c_str(), 1);
    }
    // The variable is removed, not set back to an earlier value. Where two of these overlap, the
    // inner one's end leaves no info file configured.
    ~AppInfo() { ::unsetenv("QUILLMERE_APP_INFO"); }

private:
    // Declared before file_, because members are initialised in this order and file_ is made by
    // writing into the folder.
    TempFolder folder_;
    std::filesystem::path file_;
};

TEST(PairingInvite, WrittenTextIsPrefixedUrlSafeBase64OfSortedCompactJSON) {
    AppInfo none("{}");
    const PairingInvite invite = sampleInvite();
    const std::string text = invite.text();
    ASSERT_TRUE(text.starts_with("QMINVITE1."));
    const std::string payload = text.substr(10);
    EXPECT_EQ(payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    // An outside reader: re-pad and decode with coreutils.
    TempFolder folder;
    std::string padded = payload;
    while (padded.size() % 4) padded.push_back('=');
    const auto file = folder.write("payload.txt", padded);
    const auto decoded = qm::test::shell("basenc --base64url -d < '" + file.string() + "'");
    ASSERT_EQ(decoded.exit_status, 0) << decoded.output;
    // The slash in the name is written as \/, which JSON allows but does not require, so the texts
    // match byte for byte only if the writer keeps doing so.
    const std::string expected = std::string(R"({"a":["192.168.1.5:47020","[fd00::1]:47020"],"e":1765000000,"i":"0123456789abcdef","k":")") +
                                 urlSafeBase64(macKey()) + R"(","n":"Anna's Mac\/Studio","o":true,"s":")" +
                                 urlSafeBase64(Bytes(32, 0xFB)) + R"(","u":["100.64.0.2:41641"],"v":1,"w":true})";
    EXPECT_EQ(decoded.output, expected);

    const auto back = PairingInvite::fromText("  \n" + text + "\r\n\t");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, invite);
    EXPECT_TRUE(back->isExpired(invite.expires));
    EXPECT_FALSE(back->isExpired(coding::Date{invite.expires.secondsSinceReference - 0.001}));

    // The fraction of a second is cut toward zero; flags that are false are left out.
    PairingInvite plain = invite;
    plain.expires = coding::Date::fromUnixSeconds(1765000000.9);
    plain.supportsRelay = plain.ownDevice = false;
    plain.enrollmentCandidates.clear();
    EXPECT_EQ(plain.payloadJSON().find("\"w\""), std::string::npos);
    EXPECT_EQ(plain.payloadJSON().find("\"u\""), std::string::npos);
    EXPECT_EQ(PairingInvite::fromText(plain.text())->expires, coding::Date::fromUnixSeconds(1765000000));
}

TEST(PairingInvite, LinkHostComesFromTheInfoFileOnEveryCall) {
    const PairingInvite invite = sampleInvite();
    std::string link;
    {
        AppInfo configured(R"({"QMInviteLinkHost": "links.example.org"})");
        EXPECT_EQ(PairingInvite::linkHost(), "links.example.org");
        link = invite.text();
        ASSERT_TRUE(link.starts_with("https://links.example.org/invite/#")) << link;
        EXPECT_EQ(PairingInvite::fromText(link), invite);
        EXPECT_EQ(PairingInvite::fromLink(link), invite);
        const std::string payload = link.substr(link.find('#') + 1);
        struct Case {
            std::string url;
            bool read;
        };
        // The link has to match closely: an explicit port is refused even when it is the default
        // 443, as are user names, queries, further path parts, plain http and an upper-case host.
        // The trailing slash before # is optional. The payload may not carry padding or a line
        // break.
        const Case cases[] = {
            {"https://links.example.org/invite#" + payload, true},
            {"https://links.example.org/invite/#" + payload, true},
            {"https://links.example.org:443/invite/#" + payload, false},
            {"https://links.example.org/invite/?x=1#" + payload, false},
            {"https://anna@links.example.org/invite/#" + payload, false},
            {"https://anna:pw@links.example.org/invite/#" + payload, false},
            {"https://links.example.org/invite/more#" + payload, false},
            {"https://links.example.org/invite/", false},
            {"http://links.example.org/invite/#" + payload, false},
            {"https://other.example.org/invite/#" + payload, false},
            {"https://LINKS.example.org/invite/#" + payload, false},
            {"quillmere://invite/" + payload, true},
            {"quillmere://invite/extra/" + payload, false},
            {"quillmere://invite:1/" + payload, false},
            {"quillmere://invite/" + payload + "?q", false},
            {"qminvite1." + payload, false},
            {"QMINVITE1." + payload, true},
            {"QMINVITE1." + payload + "=", false},
            {"QMINVITE1." + payload.substr(0, 10) + "\n" + payload.substr(10), false},
        };
        for (const auto& c : cases) EXPECT_EQ(PairingInvite::fromText(c.url).has_value(), c.read) << c.url;
    }
    {
        AppInfo unconfigured("{}");
        EXPECT_FALSE(PairingInvite::linkHost());
        // The same link is refused now that no host is configured, while passing the host directly
        // to fromUniversalLink still reads it.
        EXPECT_FALSE(PairingInvite::fromText(link));
        EXPECT_TRUE(invite.text().starts_with("QMINVITE1."));
        EXPECT_EQ(PairingInvite::fromUniversalLink(link, "links.example.org"), invite);
    }
    TempFolder folder;
    // A host that breaks the rules counts as no host at all: upper case, a single label, an
    // underscore, an empty or non-text value and a file that is not JSON end alike.
    for (const char* content : {R"({"QMInviteLinkHost": "Links.example.org"})", R"({"QMInviteLinkHost": "localhost"})",
                                R"({"QMInviteLinkHost": "a_b.example.org"})", R"({"QMInviteLinkHost": ""})",
                                R"({"QMInviteLinkHost": 5})", "not json"})
        EXPECT_FALSE(PairingInvite::linkHost(folder.write("info.json", content))) << content;
    EXPECT_FALSE(PairingInvite::linkHost(folder.path() / "missing.json"));
}

TEST(PairingInvite, PayloadRules) {
    AppInfo none("{}");
    struct Case {
        const char* what;
        std::string text;
        bool read;
    };
    const std::string payload = urlSafe(payloadWith());
    // Bits after the last whole byte are not looked at: the last character may carry any of them.
    std::string loose = payload;
    {
        static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        // With two characters in the last group, 12 bits carry one byte and 4 are spare, so the
        // mask is 15; with three, 18 bits carry two bytes and 2 are spare, giving 3. A full group
        // has none, which is why the fixture may not end on one.
        const std::size_t unused = loose.size() % 4 == 2 ? 15 : loose.size() % 4 == 3 ? 3 : 0;
        ASSERT_NE(unused, 0u) << "the fixture must not end on a whole group";
        loose.back() = alphabet[alphabet.find(loose.back()) | unused];
        ASSERT_NE(loose, payload);
    }
    // An invite needs some way to reach the host: without addresses, the relay flag or a candidate
    // is enough, but the knock flag is not. In the case of the bad key, 43 is the length of 32
    // bytes in unpadded Base64: 256 bits at 6 per character, rounded up.
    const Case cases[] = {
        {"well formed", prefixed(payloadWith()), true},
        {"loose final bits", "QMINVITE1." + loose, true},
        {"version 2", prefixed(payloadWith(R"(["h:1"])", "", "2")), false},
        {"version as text", prefixed(payloadWith(R"(["h:1"])", "", "\"1\"")), false},
        {"31-byte secret", prefixed(payloadWith(R"(["h:1"])", "", "1", urlSafeBase64(Bytes(31, 1)))), false},
        {"padded secret", prefixed(payloadWith(R"(["h:1"])", "", "1", coding::base64Encode(Bytes(32, 1)))), false},
        {"upper-case id", prefixed(payloadWith(R"(["h:1"])", "", "1", "", "0123456789ABCDEF")), false},
        {"no addresses, knock only", prefixed(payloadWith("[]", R"(,"r":true)")), false},
        {"no addresses, relay", prefixed(payloadWith("[]", R"(,"w":true)")), true},
        {"no addresses, candidates", prefixed(payloadWith("[]", R"(,"u":["[fd00::2]:1"])")), true},
        {"bad address", prefixed(payloadWith(R"(["h"])")), false},
        {"relay flag of the wrong type", prefixed(payloadWith(R"(["h:1"])", R"(,"w":1)")), false},
        {"unknown keys ignored", prefixed(payloadWith(R"(["h:1"])", R"(,"z":{"q":1})")), true},
        {"missing e", prefixed(R"({"a":["h:1"],"i":"0123456789abcdef","k":")" + urlSafeBase64(macKey()) +
                               R"(","n":"Mac","s":")" + urlSafeBase64(Bytes(32, 1)) + R"(","v":1})"), false},
        {"key that is no point", prefixed(payloadWith().replace(payloadWith().find(urlSafeBase64(macKey())), 43,
                                                                urlSafeBase64(Bytes(32, 0xFF)))), false},
        {"not JSON", prefixed("{"), false},
        {"padding inside", "QMINVITE1." + payload.substr(0, 8) + "=" + payload.substr(8), false},
        {"plus sign", "QMINVITE1." + payload.substr(0, 8) + "+" + payload.substr(8), false},
        {"empty", "", false},
        {"prefix only", "QMINVITE1.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingInvite::fromText(c.text).has_value(), c.read) << c.what;

    // An invite past its expiry is read all the same.
    const auto old = PairingInvite::fromText(prefixed(payloadWith(R"(["h:1"])", R"(,"e":5)")));
    // The payload now has two e members, and the later one wins: with 1765000000 it would not be
    // expired at 6.
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->isExpired(coding::Date::fromUnixSeconds(6)));
}

TEST(PairingInvite, ReaderLimitsHoldAtTheirEdges) {
    AppInfo none("{}");
    PairingInvite invite = sampleInvite();
    // text() writes oversized values as they are, so each limit is seen failing in the reader.
    auto reads = [](const PairingInvite& i) { return PairingInvite::fromText(i.text()).has_value(); };

    invite.addresses.assign(16, "10.0.0.1:1");
    EXPECT_TRUE(reads(invite));
    invite.addresses.push_back("10.0.0.1:1");
    EXPECT_FALSE(reads(invite));
    invite.addresses.resize(1);

    invite.enrollmentCandidates.assign(8, "10.0.0.1:1");
    EXPECT_TRUE(reads(invite));
    invite.enrollmentCandidates.push_back("10.0.0.1:1");
    EXPECT_FALSE(reads(invite));
    const std::string host80 = std::string(75, 'h') + ":1234";
    invite.enrollmentCandidates = {host80};
    EXPECT_TRUE(reads(invite));
    invite.enrollmentCandidates = {"h" + host80};
    EXPECT_FALSE(reads(invite));
    invite.enrollmentCandidates.clear();

    // The name is cut to 80 user-perceived characters (an accented letter counts once).
    std::string eighty, eightyOne;
    // Each character is an e and a combining accent, 3 bytes in UTF-8, so 80 of them are 240
    // bytes. Cutting by bytes or code points would give a shorter name.
    for (int n = 0; n < 80; ++n) eighty += "e\xCC\x81";
    eightyOne = eighty + "x";
    invite.macName = eightyOne;
    EXPECT_EQ(PairingInvite::fromText(invite.text())->macName, eighty);
    invite.macName = eighty;
    EXPECT_EQ(PairingInvite::fromText(invite.text())->macName, eighty);

    // 4,095 payload characters are read, 4,096 are not: pad the name until the JSON is 3,071 bytes.
    invite.macName = "M";
    const std::size_t base = invite.payloadJSON().size();
    ASSERT_LT(base, 3071u);
    // Unpadded Base64 turns 3071 bytes into 1023 groups of 4 and 3 more characters, 4095 in all;
    // 3072 bytes fill the last group and give 4096. The M in base is counted, hence the 1.
    invite.macName = std::string(1 + 3071 - base, 'M');
    ASSERT_EQ(invite.text().size() - 10, 4095u);
    EXPECT_TRUE(reads(invite));
    invite.macName.push_back('M');
    ASSERT_EQ(invite.text().size() - 10, 4096u);
    EXPECT_FALSE(reads(invite));

    // The whole text: 4,607 bytes are read, 4,608 are not. A long link host makes a valid link
    // that long; the payload is sized through the name as above.
    const std::string host = std::string(595, 'a') + ".test";
    AppInfo longHost(R"({"QMInviteLinkHost": ")" + host + R"("})");
    for (std::size_t length : {4607u, 4608u}) {
        const std::size_t payloadLength = length - (8 + host.size() + 9);
        invite.macName = "M";
        while (invite.text(host).size() < length) invite.macName.push_back('M');
        ASSERT_EQ(invite.text(host).size(), length) << payloadLength;
        EXPECT_EQ(PairingInvite::fromText(invite.text(host)).has_value(), length == 4607);
        EXPECT_TRUE(PairingInvite::fromUniversalLink(invite.text(host), host)) << "the payload alone is within its limit";
    }
}

TEST(PairingInviteAddresses, SplitJoinAndCandidates) {
    for (const std::string host : {"mac.local", "192.168.1.2", "fd00::1", "fe80::1%en0", "h"}) {
        for (std::uint16_t port : {1, 80, 47020, 65535}) {
            // Joining adds brackets to a host with colons and splitting takes them off again, so
            // the host comes back as it went in, zone name included.
            const auto split = PairingInvite::splitAddress(PairingInvite::joinAddress(host, port));
            ASSERT_TRUE(split) << host;
            EXPECT_EQ(split->first, host);
            EXPECT_EQ(split->second, port);
        }
    }
    EXPECT_EQ(PairingInvite::joinAddress("fd00::1", 5), "[fd00::1]:5");
    EXPECT_TRUE(PairingInvite::validEnrollmentCandidates({}));
    // Without brackets it is unclear whether the last 5 is a port or part of the address.
    EXPECT_FALSE(PairingInvite::validEnrollmentCandidates({"fd00::1:5"}));
}

}  // namespace
}  // namespace qm::pairing
