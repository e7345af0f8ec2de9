// The note board's request format: what is read, what is refused, and what a proof opens.
#include "relay/board/board_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tests/relay/client/board_client.h"

namespace qm::relay::board {
namespace {

using qm::test::TestZone;
using json = nlohmann::json;

// 43 characters of the base64url alphabet is the form the parser takes: 43 × 6 = 258 bits, enough
// for 32 bytes without padding. The cases below show 42 characters refused, and 43 with a "+"
// among them refused too.
const std::string challenge(43, 'c');

// Builds the body of a request for one zone. The default zone is a temporary that lives until the
// caller's full expression ends, so passing its address on is sound as long as only the finished
// string is kept.
std::string body_with(const json& ops, const TestZone& zone = TestZone::of(1)) {
    return qm::test::board_body(challenge, {{&zone, ops}});
}

// Starts from one valid request that holds each kind of op, then breaks one thing at a time and
// checks which refusal comes back. Sizes and counts are taken from the header's constants, so the
// bodies follow a changed limit, while the expected sentences further down spell the limits out
// and have to be changed by hand.
TEST(BoardProtocol, ReadsEveryOpAndRefusesMalformedRequests) {
    std::string error;
    const auto request = parse_board_request(
        body_with(json::array({qm::test::all_op(), qm::test::read_op({"a", "b"}), qm::test::write_op({{"n", "hi"}}),
                               qm::test::create_op("m", "x"), qm::test::delete_op({"n"})})),
        error);
    // Stops the test here on a refusal, since the lines below dereference the request.
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->challenge, challenge);
    ASSERT_EQ(request->zones.size(), 1u);
    const auto& ops = request->zones[0].ops;
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[0].kind, Operation::Kind::all);
    EXPECT_EQ(ops[1].names, (std::vector<std::string>{"a", "b"}));
    // The note travels as Base64 text and is held decoded, so the two bytes of "hi" are expected
    // and not their encoded form.
    EXPECT_EQ(ops[2].notes.at("n"), (Bytes{'h', 'i'}));
    EXPECT_EQ(ops[3].kind, Operation::Kind::create);
    EXPECT_EQ(ops[3].names, (std::vector<std::string>{"m"}));
    EXPECT_EQ(ops[4].kind, Operation::Kind::remove);
    // Parsing checks only the form of a proof. Whether it was made with the zone's key over this
    // challenge is this separate call's answer, which is why altered bodies below can still parse.
    EXPECT_TRUE(proofs_hold(*request));

    // One byte past the limit: 65537 for a note, and 201 for the name on the next line.
    const std::string big_note(max_note_bytes + 1, 'x');
    const std::string long_name(max_name_bytes + 1, 'n');
    json too_many_names = json::array();
    // The bound is inclusive, so this makes max_names + 1 entries, n0 to n256 with a limit of 256.
    // The names are distinct and well formed, which leaves their count as the only thing wrong.
    for (std::size_t i = 0; i <= max_names; ++i) too_many_names.push_back("n" + std::to_string(i));
    json too_many_ops = json::array();
    // 17 ops for a limit of 16. They are whole reads, which may not repeat either, so the expected
    // op_count also fixes that the count is checked before the repeat.
    for (std::size_t i = 0; i <= max_ops; ++i) too_many_ops.push_back(qm::test::all_op());
    const auto good = json::parse(body_with(json::array({qm::test::all_op()})));
    // Applies one change to a fresh copy of the valid request. The copy keeps a change from
    // leaking into the next case.
    auto with = [&](auto change) {
        auto copy = good;
        change(copy);
        return copy.dump();
    };
    // `count` zones of ids of their own, and then the one at `again` once more (none: -1).
    auto zones_of = [&](int count, int again) {
        // The copied zones keep the first zone's proof, which does not belong to their new ids.
        // That does not matter to the parser, and these bodies are never given to proofs_hold.
        auto copy = good;
        const auto first = copy["zones"][0];
        copy["zones"] = json::array();
        for (int i = 0; i < count; ++i) {
            // An id has to decode to 32 bytes. The loop index goes into the first byte, which
            // keeps ids distinct for up to 256 zones.
            std::vector<std::uint8_t> id(32, 0);
            id[0] = static_cast<std::uint8_t>(i);
            auto zone = first;
            zone["zone"] = qm::crypto::base64url_encode(id);
            copy["zones"].push_back(zone);
        }
        // `again` is an index from 0 and the repeat goes at the end: zones_of(40, 31) holds 41
        // entries, the last equal to the 32nd.
        if (again >= 0) copy["zones"].push_back(copy["zones"][again]);
        return copy.dump();
    };
    // Counts around 32 and well past it, all with distinct ids, have to pass. Together with the
    // repeats in the table below, this holds the search for duplicates to the same answer whatever
    // the number of zones or the place of the repeated one.
    for (const int count : {31, 32, 33, 100}) {
        Refusal refusal;
        EXPECT_TRUE(parse_board_request(zones_of(count, -1), refusal)) << count << " zones";
    }
    using K = RefusalKind;
    struct Case {
        const char* what;
        std::string body;
        RefusalKind kind;
    };
    // Each body has to be refused for the listed reason, so the order of checks counts where two
    // would apply: the oversized body is blanks and no JSON either, yet must be too_large. A
    // missing field is bad_op, while an empty list of notes is name_count. The zone of 42
    // characters gives 252 bits, which is only 31 whole bytes.
    const Case cases[] = {
        {"not json", "{", K::not_json},
        {"an array", "[]", K::not_a_request},
        {"no challenge", with([](json& j) { j.erase("challenge"); }), K::not_a_request},
        {"zones not a list", with([](json& j) { j["zones"] = "z"; }), K::not_a_request},
        {"short challenge", with([](json& j) { j["challenge"] = std::string(42, 'c'); }), K::bad_challenge},
        {"challenge outside the alphabet", with([](json& j) { j["challenge"] = std::string(42, 'c') + "+"; }), K::bad_challenge},
        {"no zones", with([](json& j) { j["zones"] = json::array(); }), K::zone_count},
        {"zone of 31 bytes", with([](json& j) { j["zones"][0]["zone"] = std::string(42, 'A'); }), K::bad_zone},
        {"padded zone", with([](json& j) { j["zones"][0]["zone"] = j["zones"][0]["zone"].get<std::string>() + "="; }), K::bad_zone},
        {"short proof", with([](json& j) { j["zones"][0]["proof"] = "AAAA"; }), K::bad_zone},
        {"zone named twice", with([](json& j) { j["zones"].push_back(j["zones"][0]); }), K::zone_twice},
        {"zone named twice, the 32nd of 40", zones_of(40, 31), K::zone_twice},
        {"zone named twice, the 1st of 40", zones_of(40, 0), K::zone_twice},
        {"zone named twice, the 33rd of 40", zones_of(40, 32), K::zone_twice},
        {"zone named twice, the 32nd of 32", zones_of(32, 31), K::zone_twice},
        {"no ops", with([](json& j) { j["zones"][0]["ops"] = json::array(); }), K::op_count},
        {"too many ops", with([&](json& j) { j["zones"][0]["ops"] = too_many_ops; }), K::op_count},
        {"unknown op", with([](json& j) { j["zones"][0]["ops"] = json::array({{{"op", "drop"}}}); }), K::unknown_op},
        {"read without names", with([](json& j) { j["zones"][0]["ops"] = json::array({{{"op", "read"}}}); }), K::bad_op},
        {"too many names", with([&](json& j) { j["zones"][0]["ops"] = json::array({qm::test::read_op({})}); j["zones"][0]["ops"][0]["names"] = too_many_names; }), K::name_count},
        {"empty name", with([](json& j) { j["zones"][0]["ops"] = json::array({qm::test::read_op({""})}); }), K::bad_name},
        {"name with a blank", with([](json& j) { j["zones"][0]["ops"] = json::array({qm::test::read_op({"a b"})}); }), K::bad_name},
        {"long name", with([&](json& j) { j["zones"][0]["ops"] = json::array({qm::test::read_op({long_name})}); }), K::bad_name},
        {"large note", with([&](json& j) { j["zones"][0]["ops"] = json::array({qm::test::write_op({{"n", big_note}})}); }), K::note_too_large},
        {"large created note", with([&](json& j) { j["zones"][0]["ops"] = json::array({qm::test::create_op("n", big_note)}); }), K::note_too_large},
        {"note not base64", with([](json& j) { j["zones"][0]["ops"] = json::array({{{"op", "write"}, {"notes", {{"n", "%%"}}}}}); }), K::bad_base64},
        {"empty write", with([](json& j) { j["zones"][0]["ops"] = json::array({{{"op", "write"}, {"notes", json::object()}}}); }), K::name_count},
        {"create without note", with([](json& j) { j["zones"][0]["ops"] = json::array({{{"op", "create"}, {"name", "n"}}}); }), K::bad_op},
        {"whole twice", with([](json& j) { j["zones"][0]["ops"] = json::array({qm::test::all_op(), qm::test::all_op()}); }), K::whole_twice},
        {"over a megabyte", std::string(max_request_body + 1, ' '), K::too_large},
    };
    for (const auto& c : cases) {
        // A new refusal for each case, so a kind left by the case before cannot pass for this
        // one's.
        Refusal refusal;
        EXPECT_FALSE(parse_board_request(c.body, refusal)) << c.what;
        // Compared as integers, so a mismatch prints the two values.
        EXPECT_EQ(static_cast<int>(refusal.kind), static_cast<int>(c.kind)) << c.what;
    }
    // What each kind is answered: the status, and a sentence that names the limit passed.
    struct Answer {
        Refusal refusal;
        unsigned status;
        std::string text;
    };
    // The refusal's second member is the limit that was passed. It lets one kind serve two bodies:
    // too_large says 1 MiB for a request and 64 KiB for a watch. The kinds built without it have
    // their limits in the sentence itself.
    const Answer answers[] = {
        {{K::too_large, max_request_body}, 413, "The request is too large: at most 1 MiB."},
        {{K::too_large, max_watch_body}, 413, "The request is too large: at most 64 KiB."},
        {{K::note_too_large, max_note_bytes}, 413, "A note is over its limit of 64 KiB (65536 bytes)."},
        {{K::not_json}, 400, "The request is not JSON."},
        {{K::bad_base64}, 400, "A note is not standard Base64."},
        {{K::zone_count}, 400, "A request names 1 to 256 zones."},
        {{K::op_count}, 400, "A zone takes 1 to 16 ops."},
        {{K::name_count}, 400, "An op names 1 to 256 notes."},
        {{K::bad_name}, 400, "A note's name is 1 to 200 characters from ! to ~."},
    };
    for (const auto& answer : answers) {
        EXPECT_EQ(refusal_status(answer.refusal.kind), answer.status) << answer.text;
        EXPECT_EQ(refusal_text(answer.refusal), answer.text);
    }
    // Every kind has a sentence of its own, short enough for a watch's close reason.
    std::set<std::string> texts;
    // Walks the enumerators by value from 0 to whole_twice, so whole_twice has to stay the last
    // one: a kind placed after it would not be checked here.
    for (int kind = 0; kind <= static_cast<int>(K::whole_twice); ++kind) {
        const auto text = refusal_text({static_cast<K>(kind), 1024});
        // A WebSocket control frame carries at most 125 bytes, and the close code takes two of
        // them, which leaves 123 for the reason.
        EXPECT_LE(text.size(), 123u) << text;
        EXPECT_TRUE(texts.insert(text).second) << text;
    }
    // The watch's body has its own limit.
    Refusal refusal;
    EXPECT_FALSE(parse_watch_request(std::string(max_watch_body + 1, ' '), refusal));
    EXPECT_EQ(refusal_text(refusal), "The request is too large: at most 64 KiB.");
    // Exactly at both limits, 200 characters of name and 65536 bytes of note, the request is
    // accepted. The note is 87384 characters long as Base64, so the limit applies to the decoded
    // bytes.
    EXPECT_TRUE(parse_board_request(with([&](json& j) { j["zones"][0]["ops"] = json::array({qm::test::write_op({{std::string(max_name_bytes, 'n'), std::string(max_note_bytes, 'x')}})}); }), error)) << error;
}

// The request's text is read as JSON is, to the letter: what it may hold around and inside its
// fields, and what makes it no JSON at all.
TEST(BoardProtocol, ReadsTheTextAsJsonAndNothingElse) {
    const auto zone = TestZone::of(1).id_text();
    // A request whose zone's ticket is `ticket` (JSON text) and whose op reads `name` (JSON text).
    const auto text = [&](const std::string& ticket, const std::string& name, const std::string& extra = "") {
        // The body is put together as raw text because a JSON writer could not produce the
        // malformed or unusual forms tested here. After the names, "]}]" closes the names, the op
        // and the list of ops, so `extra` lands inside the zone object, and "}]}" closes the zone,
        // the list of zones and the request. The zone carries a ticket and no proof, which the
        // parser accepts.
        return R"({"challenge":")" + challenge + R"(","zones":[{"zone":")" + zone + R"(","ticket":)" + ticket +
               R"(,"ops":[{"op":"read","names":[)" + name + "]}]" + extra + "}]}";
    };
    struct Case {
        std::string what, body;
        std::optional<std::string> ticket;  // as read; nothing: refused as not JSON
        std::string name = "a";
    };
    // Some cases differ only in where a byte stands. A NUL after the closing brace ends the text
    // and hides what follows, while one inserted at index 5 falls within the key "challenge" and
    // is refused. A whole number too big for 64 bits is accepted, but 1e999, which no double can
    // hold, is not. The escaped pair d83d de00 is one character, U+1F600, read as the four bytes
    // f0 9f 98 80.
    const Case cases[] = {
        {"plain", text(R"("t")", R"("a")"), "t"},
        {"escapes", text(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00")", R"("\u0061")"),
         "\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80"},
        {"UTF-8 as it is", text("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", R"("a")"), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"blanks everywhere", " \t\r\n" + text(R"( "t" )", R"( "a" )") + " \n", "t"},
        {"a byte order mark first", "\xef\xbb\xbf" + text(R"("t")", R"("a")"), "t"},
        {"a NUL byte ends the text", text(R"("t")", R"("a")") + std::string(1, '\0') + "anything", "t"},
        {"other fields of any value", text(R"("t")", R"("a")", R"(,"x":[1,-0.5e+3,true,false,null,{"y":[]}])"), "t"},
        {"a field named twice: the last", text(R"("s","ticket":"t")", R"("a")"), "t"},
        {"a big whole number", text(R"("t")", R"("a")", R"(,"x":123456789012345678901234567890)"), "t"},
        {"nothing after the text", text(R"("t")", R"("a")") + "x", std::nullopt},
        {"a byte order mark after a blank", " \xef\xbb\xbf" + text(R"("t")", R"("a")"), std::nullopt},
        {"half a byte order mark", "\xef\xbb" + text(R"("t")", R"("a")"), std::nullopt},
        {"a NUL byte inside", text(R"("t")", R"("a")").insert(5, 1, '\0'), std::nullopt},
        {"a control character in a string", text("\"t\tt\"", R"("a")"), std::nullopt},
        {"a lone low surrogate", text(R"("\udc00")", R"("a")"), std::nullopt},
        {"a high surrogate alone", text(R"("\ud800x")", R"("a")"), std::nullopt},
        {"an unknown escape", text(R"("\x41")", R"("a")"), std::nullopt},
        {"an overlong UTF-8 form", text("\"\xc0\xaf\"", R"("a")"), std::nullopt},
        {"a UTF-16 surrogate as UTF-8", text("\"\xed\xa0\x80\"", R"("a")"), std::nullopt},
        {"a cut UTF-8 character", text("\"\xe2\x82\"", R"("a")"), std::nullopt},
        {"a number past a double", text(R"("t")", R"("a")", R"(,"x":1e999)"), std::nullopt},
        {"a number of no digits after its point", text(R"("t")", R"("a")", R"(,"x":1.)"), std::nullopt},
        {"a number with a leading zero", text(R"("t")", R"("a")", R"(,"x":01)"), std::nullopt},
        {"a trailing comma", text(R"("t")", R"("a",)"), std::nullopt},
        {"single quotes", text("'t'", R"("a")"), std::nullopt},
        {"a word that is not one", text(R"("t")", R"("a")", R"(,"x":nul)"), std::nullopt},
        {"a comment", text(R"("t")", R"("a")") + "//", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& item : cases) {
        Refusal refusal;
        const auto request = parse_board_request(item.body, refusal);
        // A refusal has to be not_json in particular: another kind would mean the text had been
        // taken as JSON and turned down for its fields. The loop moves on here because there is no
        // request to look into.
        if (!item.ticket) {
            EXPECT_FALSE(request) << item.what;
            EXPECT_EQ(refusal.kind, RefusalKind::not_json) << item.what;
            continue;
        }
        ASSERT_TRUE(request) << item.what << ": " << refusal_text(refusal);
        EXPECT_EQ(request->zones.at(0).ticket, *item.ticket) << item.what;
        EXPECT_EQ(request->zones.at(0).ops.at(0).names, std::vector<std::string>{item.name}) << item.what;
    }
}

// A third member in a zone's entry names the zone whose key makes the proof; without it the
// entry's own zone signs. The requests here all parse, and only proofs_hold tells them apart.
TEST(BoardProtocol, AProofOpensOnlyItsZoneForItsChallenge) {
    const auto mine = TestZone::of(1), other = TestZone::of(2);
    std::string error;
    const auto own = parse_board_request(qm::test::board_body(challenge, {{&mine, json::array({qm::test::all_op()})}}), error);
    ASSERT_TRUE(own);
    EXPECT_TRUE(proofs_hold(*own));
    // Another zone's key, or the right key over another challenge, opens nothing.
    const auto borrowed = parse_board_request(
        qm::test::board_body(challenge, {{&mine, json::array({qm::test::all_op()}), &other}}), error);
    ASSERT_TRUE(borrowed);
    EXPECT_FALSE(proofs_hold(*borrowed));
    // The challenge is changed in the parsed request, after the proofs were made, so they are
    // still proofs over the old one.
    auto moved = *own;
    moved.challenge = std::string(43, 'd');
    EXPECT_FALSE(proofs_hold(moved));
    // One bad proof among good ones spoils the request.
    const auto mixed = parse_board_request(
        qm::test::board_body(challenge, {{&mine, json::array({qm::test::all_op()})},
                                         {&other, json::array({qm::test::all_op()}), &mine}}),
        error);
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(proofs_hold(*mixed));
    // A watch names zones and proofs without ops.
    const auto watch = parse_watch_request(
        json{{"challenge", challenge}, {"zones", {{{"zone", mine.id_text()}, {"proof", mine.proof(challenge)}}}}}.dump(),
        error);
    // A watch is accepted without ops, where a board request needs at least one for each zone. The
    // same proofs_hold serves both.
    ASSERT_TRUE(watch) << error;
    EXPECT_TRUE(proofs_hold(*watch));
}

// The outer list follows the request's zones and the inner one a zone's ops. Position is the only
// link between a result and its op, so an op with nothing to report still takes its place as {}.
TEST(BoardProtocol, ResultsAreWrittenInRequestOrder) {
    std::vector<std::vector<OperationResult>> results(2);
    results[0].push_back({std::map<std::string, Bytes>{{"a", {0xff, 0x00}}}, std::nullopt});
    results[0].push_back({std::nullopt, true});
    results[1].push_back({});
    // An absent member is left out and not written as null. The bytes ff 00 become "/wA=", which
    // shows that notes go out in standard Base64 with padding, unlike the unpadded base64url of
    // zone ids.
    EXPECT_EQ(results_json(results), R"({"zones":[[{"notes":{"a":"/wA="}},{"created":true}],[{}]]})");
    // Every name a note may have reads back as itself, the quote and the backslash included.
    std::string every;
    // Builds one name of 94 characters, from 0x21 to 0x7e. The loop ends when c reaches 0x7f,
    // which still fits a signed char.
    for (char c = '!'; c <= '~'; ++c) every += c;
    const std::vector<std::vector<OperationResult>> named{{{std::map<std::string, Bytes>{{every, {1}}, {"\\", {}}}, false}}};
    // Parsed back and not compared as text, so the test does not depend on how the quote and the
    // backslash are escaped.
    const auto parsed = json::parse(results_json(named));
    EXPECT_EQ(parsed["zones"][0][0]["notes"][every], "AQ==");
    // An empty note is written as an empty string and keeps its name, which sets it apart from a
    // note that is not there.
    EXPECT_EQ(parsed["zones"][0][0]["notes"]["\\"], "");
    // A creation that did not happen is written as false; only an unset value is left out.
    EXPECT_EQ(parsed["zones"][0][0]["created"], false);
}

TEST(BoardProtocol, AZoneIsReadWholeAtMostOncePerRequest) {
    const auto zone = qm::test::TestZone::of(3);
    const std::string challenge(43, 'c');
    std::string error;
    // Reading a note by name beside a whole read is allowed, even though the whole read covers it.
    // Only a second whole read of the same zone is refused.
    EXPECT_TRUE(parse_board_request(
        qm::test::board_body(challenge, {{&zone, json::array({qm::test::all_op(), qm::test::read_op({"a"})})}}), error));
    EXPECT_FALSE(parse_board_request(
        qm::test::board_body(challenge, {{&zone, json::array({qm::test::all_op(), qm::test::all_op()})}}), error));
}

}  // namespace
}  // namespace qm::relay::board
