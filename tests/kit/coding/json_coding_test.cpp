/*
 * Encodes and decodes small records, maps, sets and enum-like values as JSON and compares exact
 * text, error kinds and error paths. Records go through encode and decode, driven by the field
 * list a type declares, while ReadSession and WriteSession walk a document member by member. Both
 * routes report failure in the returned result, with a path leading from the document's root to
 * the offending value. Base64, UUID, date and text comparison helpers are tested on their own, as
 * the encoded forms depend on them.
 */
#include "kit/coding/json_coding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kit/coding/base64.h"
#include "kit/wire/screen_types.h"

namespace qm::coding {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One field for each behaviour under test: a narrow and a full-width unsigned number, a signed
// one, an optional text and a list.
struct Sample {
    std::uint16_t small = 0;
    std::uint64_t big = 0;
    std::int32_t signed32 = 0;
    std::optional<std::string> note;
    std::vector<Date> times;

    static constexpr std::string_view codingName = "Sample";
    static constexpr auto codingFields() {
        using Self = Sample;
        // The quoted name is the JSON key and also what an error path shows. Declaration order
        // does not set the order of the written members.
        return coding::fieldList(QM_FIELD("small", small), QM_FIELD("big", big), QM_FIELD("signed32", signed32),
                                 QM_FIELD("note", note), QM_FIELD("times", times));
    }
    QM_RECORD_EQUALITY(Sample)
};

TEST(CodingRecord, WritesCompactLeavesOutAbsentOptionalsAndReadsBack) {
    Sample s{65535, std::numeric_limits<std::uint64_t>::max(), -5, std::nullopt, {Date{0}, Date{1.25}, Date{-2}}};
    auto json = encode(s);
    ASSERT_TRUE(json);
    // Members come out sorted by key, the absent note is left out rather than written as null, and
    // whole dates keep a decimal point. The largest 64-bit number keeps all its digits.
    EXPECT_EQ(str(*json), R"({"big":18446744073709551615,"signed32":-5,"small":65535,"times":[0.0,1.25,-2.0]})");
    auto back = decode<Sample>(*json);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->big, std::numeric_limits<std::uint64_t>::max());
}

TEST(CodingRecord, NullOrMissingOptionalIsAbsentAndUnknownMembersAreIgnored) {
    auto a = decode<Sample>(text(R"({"small":1,"big":2,"signed32":3,"note":null,"times":[],"extra":{"x":[1]}})"));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->note);
    // Whitespace around tokens and the order of members carry no meaning.
    auto b = decode<Sample>(text(" {\n\"times\":[ ], \"signed32\":3, \"big\":2,\"small\":1,\"note\":\"n\"} "));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->note, "n");
}

// A document that must be refused, with the error expected. An empty path means the fault lies
// with the document as a whole.
struct Refusal {
    const char* json;
    ErrorKind kind;
    const char* path;
};

TEST(CodingRecord, RefusalsCarryKindAndPath) {
    // The kinds follow one scheme: a number that does not fit its field (65536 in 16 bits, -1
    // unsigned, 1.5) is dataCorrupted, as is malformed JSON. Another JSON type is typeMismatch,
    // null where a value is required is valueNotFound, and an absent required member is
    // keyNotFound. Note that true does not count as the number 1.
    const Refusal cases[] = {
        {R"({"small":65536,"big":0,"signed32":0,"times":[]})", ErrorKind::dataCorrupted, "small"},
        {R"({"small":-1,"big":0,"signed32":0,"times":[]})", ErrorKind::dataCorrupted, "small"},
        {R"({"small":1.5,"big":0,"signed32":0,"times":[]})", ErrorKind::dataCorrupted, "small"},
        {R"({"small":"1","big":0,"signed32":0,"times":[]})", ErrorKind::typeMismatch, "small"},
        {R"({"small":1,"big":18446744073709551616,"signed32":0,"times":[]})", ErrorKind::dataCorrupted, "big"},
        {R"({"small":1,"big":-1,"signed32":0,"times":[]})", ErrorKind::dataCorrupted, "big"},
        {R"({"small":1,"big":0,"signed32":2147483648,"times":[]})", ErrorKind::dataCorrupted, "signed32"},
        {R"({"small":1,"big":0,"signed32":0})", ErrorKind::keyNotFound, "times"},
        {R"({"small":1,"big":0,"signed32":null,"times":[]})", ErrorKind::valueNotFound, "signed32"},
        {R"({"small":1,"big":0,"signed32":0,"times":[1,"x"]})", ErrorKind::typeMismatch, "times[1]"},
        {R"({"small":1,"big":0,"signed32":0,"times":[null]})", ErrorKind::valueNotFound, "times[0]"},
        {R"({"small":1,"big":0,"signed32":0,"times":{}})", ErrorKind::typeMismatch, "times"},
        {R"({"small":true,"big":0,"signed32":0,"times":[]})", ErrorKind::typeMismatch, "small"},
        {R"([])", ErrorKind::typeMismatch, ""},
        {R"(null)", ErrorKind::valueNotFound, ""},
        {R"({"small":1,)", ErrorKind::dataCorrupted, ""},
        {R"({} {})", ErrorKind::dataCorrupted, ""},
        {"", ErrorKind::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        auto r = decode<Sample>(text(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().text();
        EXPECT_EQ(r.error().pathText(), c.path) << c.json;
    }
}

TEST(CodingNumbers, WholeFloatsInRangeAreAcceptedAndLimitsAreExact) {
    // 2.0 is a whole number, so an integer field takes it. The big value is 2^53 + 1; a detour
    // through double would round it to 9007199254740992.
    auto a = decode<Sample>(text(R"({"small":2.0,"big":9007199254740993,"signed32":-2147483648,"times":[]})"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->small, 2);
    EXPECT_EQ(a->big, 9007199254740993u);  // not representable as a double
    EXPECT_EQ(a->signed32, std::numeric_limits<std::int32_t>::min());
}

TEST(CodingNumbers, NonFiniteNumbersCannotBeWritten) {
    // JSON has no notation for NaN or infinity, so encoding must fail. The first date is good,
    // which makes the path name index 1.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Sample s;
        s.times = {Date{1}, Date{bad}};
        auto r = encode(s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalidValue);
        EXPECT_EQ(r.error().pathText(), "times[1]");
    }
}

TEST(CodingText, InvalidUtf8CannotBeWrittenAndIsRefusedWhenRead) {
    Sample s;
    // The byte 0xff occurs nowhere in valid UTF-8.
    s.note = std::string("\xff\xfe");
    auto r = encode(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalidValue);
    EXPECT_FALSE(decode<Sample>(text("{\"small\":1,\"big\":0,\"signed32\":0,\"times\":[],\"note\":\"\xff\"}")));
}

TEST(CodingBase64, StrictPaddedStandardOnly) {
    EXPECT_EQ(base64Encode(Bytes{}), "");
    EXPECT_EQ(base64Encode(text("f")), "Zg==");
    EXPECT_EQ(base64Encode(text("fo")), "Zm8=");
    EXPECT_EQ(base64Encode(text("foo")), "Zm9v");
    // These two bytes produce both + and /, the characters in which the standard alphabet differs
    // from the URL-safe one. The URL-safe spelling -_8= is refused below.
    EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
    // 32 bytes make 11 groups of three, the last one padded, and 11 * 4 = 44 characters.
    EXPECT_EQ(base64Encode(Bytes(32, 7)).size(), 44u);
    for (const char* good : {"", "Zg==", "Zm8=", "Zm9v", "+/8=", "Zm9vYmFy"})
        EXPECT_TRUE(base64Decode(good)) << good;
    EXPECT_EQ(*base64Decode("Zm9vYg=="), text("foob"));
    // Missing or surplus padding, padding before the end, two encodings joined together,
    // whitespace, the URL-safe alphabet and a non-ASCII character.
    for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm 9v", "Zm9v\n", "-_8=", "Zm=v", "Zm9v=", "é="})
        EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(CodingUuid, WrittenUpperCaseReadInEitherCase) {
    auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), lower);
    // In turn: no hyphens, one digit short, a non-hex letter, an underscore for a hyphen, and
    // braces.
    for (const char* bad : {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                            "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    Uuid r = Uuid::random();
    // The high half of byte 6 holds the UUID version, which is 4 for random ones.
    EXPECT_EQ(r.bytes[6] >> 4, 4);
    EXPECT_NE(r, Uuid::random());
}

TEST(CodingDate, ReferenceIs2001) {
    // The reference is midnight UTC at the start of 2001, 978,307,200 seconds after the Unix
    // epoch; conversion subtracts or adds that offset.
    EXPECT_EQ(Date::fromUnixSeconds(978307200).secondsSinceReference, 0);
    EXPECT_EQ(Date{1.25}.unixSeconds(), 978307201.25);
}

TEST(CodingEnumCase, ExactlyOneCaseKeyWithAnObjectPayload) {
    using wire::StreamSource;
    // A null description means the case checks only that decoding fails, not with which text.
    struct Case {
        const char* json;
        bool ok;
        StreamSource expected;
        const char* description;
    };
    // Only known case names are counted, and exactly one must be present. So "other" is ignored
    // beside "window", "Display" counts as none because case matters, and two known names are one
    // too many. 4294967296 is 2^32, one more than 32 bits can hold.
    const Case cases[] = {
        {R"({"display":{"_0":5}})", true, StreamSource::display(5), nullptr},
        {R"({"window":{"_0":7},"other":1})", true, StreamSource::window(7), nullptr},
        {R"({"display":{"_0":5},"window":{"_0":7}})", false, {}, invalidKeyCountText.data()},
        {R"({})", false, {}, invalidKeyCountText.data()},
        {R"({"Display":{"_0":5}})", false, {}, invalidKeyCountText.data()},
        {R"({"display":{}})", false, {}, nullptr},
        {R"({"display":null})", false, {}, nullptr},
        {R"({"display":[5]})", false, {}, nullptr},
        {R"({"display":{"_0":4294967296}})", false, {}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = decode<StreamSource>(text(c.json));
        EXPECT_EQ(bool(r), c.ok) << c.json;
        if (r) {
            EXPECT_EQ(*r, c.expected) << c.json;
        }
        if (!r && c.description) {
            EXPECT_EQ(r.error().kind, ErrorKind::typeMismatch);
            EXPECT_EQ(r.error().description, c.description);
        }
    }
    EXPECT_EQ(str(*encode(StreamSource::display(5))), R"({"display":{"_0":5}})");
    // With one valid case name the error comes from the payload: an empty object lacks "_0",
    // whereas null is no payload at all.
    EXPECT_EQ(decode<StreamSource>(text(R"({"display":{}})")).error().kind, ErrorKind::keyNotFound);
    EXPECT_EQ(decode<StreamSource>(text(R"({"display":null})")).error().kind, ErrorKind::valueNotFound);
}

TEST(CodingEquality, TextsCompareByCanonicalEquivalence) {
    EXPECT_TRUE(canonicallyEqual("caf\xc3\xa9", "cafe\xcc\x81"));  // precomposed and decomposed é
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\xc3\xa9"));
    EXPECT_FALSE(canonicallyEqual("A", "a"));
    // Record equality applies the same canonical rule to its texts, so differently composed
    // accents do not make two records differ.
    Sample a, b;
    a.note = "caf\xc3\xa9";
    b.note = "cafe\xcc\x81";
    EXPECT_EQ(a, b);
    // NaN is unequal even to itself, so a record holding such a date never equals its own copy.
    a.times = {Date{std::nan("")}};
    b.times = a.times;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qm::coding

namespace qm::coding {
namespace {

// These do the same as text and str above. Other names are needed because both blocks reopen one
// unnamed namespace, where a second definition would clash.
Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(JSONMaps, TextKeysAreMembersAndByteKeysAlternate) {
    using Deadlines = std::map<std::string, Date>;
    using Named = std::map<Bytes, std::string>;
    // Text keys can serve as JSON member names, so the map becomes an object.
    const Deadlines deadlines{{"0123456789abcdef", Date{1.5}}, {"b", Date{-2}}};
    EXPECT_EQ(asText(*encode(deadlines)), R"({"0123456789abcdef":1.5,"b":-2.0})");
    EXPECT_EQ(*decode<Deadlines>(*encode(deadlines)), deadlines);

    // Byte keys have no direct form as member names, so the map becomes one flat array of base64
    // key, value, key, value, in the map's key order.
    const Named named{{Bytes{1}, "one"}, {Bytes{2, 2}, "two"}};
    EXPECT_EQ(asText(*encode(named)), R"(["AQ==","one","AgI=","two"])");
    EXPECT_EQ(*decode<Named>(*encode(named)), named);
    // A later pair with the same key replaces the earlier one.
    EXPECT_EQ(*decode<Named>(textBytes(R"(["AQ==","a","AQ==","b"])")), (Named{{Bytes{1}, "b"}}));

    // Paths index the flat array, not the pairs: [0] is the first key and [1] its value. An odd
    // number of elements is a fault of the whole array, hence the empty path.
    struct Refusal {
        const char* json;
        ErrorKind kind;
        const char* path;
    };
    const Refusal refusals[] = {
        {R"(["AQ==","a","AgI="])", ErrorKind::dataCorrupted, ""},
        {R"(["AQ=","a"])", ErrorKind::dataCorrupted, "[0]"},
        {R"(["AQ==",3])", ErrorKind::typeMismatch, "[1]"},
        {R"({"a":"b"})", ErrorKind::typeMismatch, ""},
    };
    for (const auto& r : refusals) {
        auto failed = decode<Named>(textBytes(r.json));
        ASSERT_FALSE(failed) << r.json;
        EXPECT_EQ(failed.error().kind, r.kind) << r.json;
        EXPECT_EQ(failed.error().pathText(), r.path) << r.json;
    }
    auto badMember = decode<Deadlines>(textBytes(R"({"x":1,"y":"z"})"));
    ASSERT_FALSE(badMember);
    EXPECT_EQ(badMember.error().pathText(), "y");
}

TEST(JSONMaps, SetsAndKeptValues) {
    // A set is an array on the wire. A repeated element is accepted and collapses into one, and
    // the order read does not matter.
    const std::set<Bytes> keys{Bytes{3}, Bytes{1}};
    EXPECT_EQ(*decode<std::set<Bytes>>(textBytes(R"(["Aw==","AQ==","AQ=="])")), keys);
    EXPECT_EQ(*decode<std::set<Bytes>>(*encode(keys)), keys);
    EXPECT_EQ(asText(*encode(std::set<Bytes>{})), "[]");

    // An opaque member is carried as its JSON and written back as the same value.
    ReadSession session(textBytes(R"({"kept":{"b":[1,2,{"c":null}],"a":"x\/y"}})"));
    Reader root = session.root();
    // What comes back is equal in value, not in bytes: members are sorted and the escaped slash
    // becomes a plain one.
    const Bytes kept = root.member("kept").json();
    EXPECT_EQ(asText(kept), R"({"a":"x/y","b":[1,2,{"c":null}]})");
    WriteSession out;
    out.root().member("kept").json(kept);
    out.root().member("none").null();
    EXPECT_EQ(asText(*out.finish()), R"({"kept":{"a":"x/y","b":[1,2,{"c":null}]},"none":null})");
    // Text that is not valid JSON makes finish fail, so the result of finish has to be checked
    // before the output is used.
    WriteSession bad;
    bad.root().json(textBytes("{"));
    EXPECT_FALSE(bad.finish());
}

// The text is written without the library's serializer; it must be byte for byte what the
// library writes, escapes and all.
TEST(JSONWriting, SameTextAsTheLibrary) {
    // 70,000 bytes become 93,336 characters, a long text with nothing to escape.
    const std::string longBase64 = base64Encode(Bytes(70000, 0xA5));
    const std::vector<std::string> documents = {
        R"({"b":1,"a":[true,false,null,-7,18446744073709551615,1.5,-0.25,1e300,{},[]],"c":{"z":"","y":"plain"}})",
        R"({"q\"uote":"a\"b\\c\/d","ctl":"\u0000\u001f\b\f\n\r\t","del":"\u007f","uni":"\u00e9\u4e2d\ud83d\ude00"})",
        R"(["x",{"k\n":{"inner":[1,[2,[3]]]}},"\u0001"])",
        R"("only a text")",
        R"(42)",
        R"({"data":")" + longBase64 + R"(","id":"7D444840-9DC0-11D1-B245-5FFDCE74FAD2","offset":0})",
    };
    for (const auto& document : documents) {
        // The expectation is the library's own dump of the same document, not the literal above,
        // since sorting and unescaping change the spelling.
        const auto parsed = nlohmann::json::parse(document);
        WriteSession out;
        out.root().json(text(document));
        const auto written = out.finish();
        ASSERT_TRUE(written) << document;
        EXPECT_EQ(str(*written), parsed.dump()) << document;
    }
    WriteSession bad;
    // 0xC3 opens a two-byte sequence, but 0x28 is a plain parenthesis and cannot continue it.
    bad.root().member("name").string("\xc3\x28");  // not UTF-8
    EXPECT_FALSE(bad.finish());
}

}  // namespace
}  // namespace qm::coding
