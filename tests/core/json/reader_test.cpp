/*
 * Runs JSON texts through the callback-driven Reader, which fills records, and through
 * parse_value, which builds a tree, and checks values and exact error texts with their columns.
 * read_knocks wraps a nested record read into one string, "ok" or the error, so most tests compare
 * a single value. The two readers differ on purpose-built inputs: a map keeps the later of two
 * equal keys and skipped values may nest deeply, while parse_value refuses both. The writer is
 * checked on its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace qj = quillmere_net::json;

namespace {

// A small record that skips outside keys and holds a map and a nested record, like the
// daemon's files do.
struct Knocked {
    std::vector<std::string> candidates;
    std::uint64_t sent = 0;
};

// The map is copied to out even after an error and then holds the entries finished before it. Pass
// null when just the answer matters.
std::string read_knocks(const std::string& text, std::map<std::string, Knocked>* out = nullptr) {
    std::map<std::string, Knocked> peers;
    auto err = qj::read_text(text, [&](qj::Reader& r) {
        // The second member of a Field says whether the key is required: a text without "peers" is
        // still "ok", while a missing "candidates" is an error.
        const qj::Field fields[] = {{"peers", false, [&](qj::Reader& rr) {
                                         rr.map([&](qj::Reader& m, std::string key) {
                                             // A fresh record for each key, so nothing carries
                                             // over when a key repeats: the second "a" in the
                                             // first test ends with no candidates.
                                             Knocked k;
                                             const qj::Field kf[] = {
                                                 {"candidates", true, [&](qj::Reader& e) {
                                                      // The callback runs once per element and must
                                                      // consume exactly that element.
                                                      e.list([&](qj::Reader& s) { k.candidates.push_back(s.string()); });
                                                  }},
                                                 {"sent", true, [&](qj::Reader& e) { k.sent = e.unsigned_int(UINT64_MAX, "u64"); }},
                                             };
                                             m.record("Knocked", kf, qj::Unknown::skip);
                                             // Runs after record() has filled k. Plain assignment
                                             // is what lets a later entry replace an earlier one;
                                             // an insert would keep the first.
                                             peers[key] = k;
                                         });
                                     }}};
        r.record("KnockFile", fields, qj::Unknown::skip);
    });
    if (out) *out = peers;
    return err ? err->text() : "ok";
}

// nested(2) gives "[[]]".
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(RecordReader, SkippedRecordsAndMaps) {
    std::map<std::string, Knocked> peers;
    EXPECT_EQ(read_knocks(R"({"x":[{"deep":[1,2,{"a":null}]}],"peers":{"a":{"candidates":["1"],"sent":1,"extra":true},"a":{"candidates":[],"sent":2}}})", &peers), "ok");
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers["a"].sent, 2u);  // a repeated map key keeps the later entry

    // Column 24 is the brace that closes the inner record, the first place where the missing key
    // is certain.
    EXPECT_EQ(read_knocks(R"({"peers":{"a":{"sent":1}}})"), "missing field `candidates` at line 1 column 24");
    // A record may also come as an array, with its fields in the order of the table. Here "x"
    // lands on candidates, which wants a list; an empty array fails on its length instead.
    EXPECT_EQ(read_knocks(R"({"peers":{"a":["x"]}})"), "invalid type: string \"x\", expected a sequence at line 1 column 18");
    EXPECT_EQ(read_knocks(R"({"peers":{"a":[]}})"), "invalid length 0, expected struct Knocked with 2 elements at line 1 column 16");
    EXPECT_EQ(read_knocks(R"({"peers":[]})"), "invalid type: sequence, expected a map at line 1 column 9");
    // Skipped values must still be well-formed: column 12 is the second comma, where a value
    // should stand.
    EXPECT_EQ(read_knocks(R"({"skip":[1,,2]})"), "expected value at line 1 column 12");
    EXPECT_EQ(read_knocks(R"({"skip":{"a" 1}})"), "expected `:` at line 1 column 14");
    EXPECT_EQ(read_knocks(R"({"skip":[1 2]})"), "expected `,` or `]` at line 1 column 12");
    // A dropped value is scanned without the nesting limit.
    EXPECT_EQ(read_knocks("{\"skip\":" + nested(500) + "}"), "ok");
}

TEST(RecordReader, NestingLimit) {
    // The value reader (used for signed bodies) opens one level per array or object.
    EXPECT_TRUE(qj::parse_value(nested(127)).ok());
    // The 128th opening bracket is the one refused, hence column 128.
    auto deep = qj::parse_value(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error.text(), "recursion limit exceeded at line 1 column 128");
    // The brackets are never closed, so the limit has to stop this early, not after a hundred
    // thousand nested calls.
    EXPECT_FALSE(qj::parse_value(std::string(100000, '[')).ok());
}

TEST(RecordReader, ValueRefusesRepeatedKeysAndKeepsOrder) {
    auto v = qj::parse_value(R"( {"b":1,"a":[true,null,-2,1.5,"x"]} )");
    ASSERT_TRUE(v.ok()) << v.error.text();
    ASSERT_EQ(v.value->members.size(), 2u);
    // Members keep the order of the text, so "b" comes before "a".
    EXPECT_EQ(v.value->members[0].first, "b");
    const auto* a = v.value->find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_EQ(a->items[2].kind, qj::Value::Kind::negative_int);
    EXPECT_EQ(a->items[3].kind, qj::Value::Kind::floating);
    // Equal keys are refused even when their values are equal too.
    EXPECT_FALSE(qj::parse_value(R"({"a":1,"a":1})").ok());
    EXPECT_FALSE(qj::parse_value("{} x").ok());
    EXPECT_FALSE(qj::parse_value("\xff").ok());
}

TEST(JsonWriter, CompactWithEscapes) {
    qj::Writer w;
    w.begin_object().key("a").string("q\"\\\n\x01").key("b").begin_array().number(1).boolean(false).null().end_array().end_object();
    EXPECT_EQ(w.text(), R"({"a":"q\"\\\n\u0001","b":[1,false,null]})");
}

TEST(RecordReader, EveryPrefixAndByteFlipEndsInAnAnswer) {
    // Truncated or damaged texts must end in an error or a value, never in a crash or a hang.
    const std::string text = R"({"peers":{"a":{"candidates":["1.2.3.4:5","\u00e9\ud83d\ude00"],"sent":18446744073709551615}},"x":[1.5e3,-2,true,null,{"k":"v"}]})";
    // The undamaged text must pass first, or the failing prefixes below would prove nothing.
    EXPECT_EQ(read_knocks(text), "ok");
    // Stops one short of the full length: each shorter prefix lacks at least the final brace, so
    // none can be complete.
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_NE(read_knocks(text.substr(0, n)), "ok") << n;
        qj::parse_value(text.substr(0, n));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The answers aren't compared, since some changes leave valid JSON, such as a 9 put in
        // place of another digit. Each round damages a new copy, so there is one changed byte at a
        // time.
        for (char c : {'\0', '"', '\\', '{', ']', ',', 'x', '9', '\n'}) {
            std::string damaged = text;
            damaged[i] = c;
            read_knocks(damaged);
            qj::parse_value(damaged);
        }
    }
}

TEST(RecordReader, SocketAddressValues) {
    struct Case {
        const char* text;
        bool ok;
    };
    // IPv6 needs brackets, and brackets are refused around IPv4. Ports run from 0 to 65535 in
    // plain digits, so 65536 and "+5" fail, as do a leading zero in the address and a host name.
    for (auto c : {Case{"1.2.3.4:5", true}, Case{"[::1]:65535", true}, Case{"[fd71::1]:0", true},
                   Case{"1.2.3.4", false}, Case{"::1:5", false}, Case{"[1.2.3.4]:5", false}, Case{"1.2.3.4:65536", false},
                   Case{"01.2.3.4:5", false}, Case{"host:5", false}, Case{"1.2.3.4:+5", false}}) {
        std::string record = std::string(R"({"addr":")") + c.text + "\"}";
        std::string addr;
        auto err = qj::read_text(record, [&](qj::Reader& r) {
            const qj::Field fields[] = {{"addr", true, [&](qj::Reader& e) { addr = e.address(); }}};
            r.record("Remembered", fields, qj::Unknown::skip);
        });
        EXPECT_EQ(!err.has_value(), c.ok) << c.text;
        if (err && std::string(c.text) == "1.2.3.4") {
            // Column 17 is the closing quote: the whole string is read before it is judged as an
            // address.
            EXPECT_EQ(err->text(), "invalid value: string \"1.2.3.4\", expected socket address at line 1 column 17");
        }
    }
}
