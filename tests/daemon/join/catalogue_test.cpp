// The daemon's message catalogue: reading, the canonical text, refusals, and every case through
// a round trip and through the host library's own catalogue.
#include <gtest/gtest.h>

#include <string>

#include "daemon/join/message.h"
#include "kit/wire/wire_message.h"

namespace join = quillmered::join;

namespace {

// What a person sees of one message text: its canonical text, or the error.
std::string harness(std::string_view text) {
    // The result holds either a message or an error, so the error has to be ruled out before
    // value() is touched. Both outcomes become one string, which lets a single table compare them.
    auto m = join::read_message(text);
    if (!m.ok()) return "error: " + m.error();
    // A tag outside the named cases is still read and is kept under other_case. The prefix makes
    // that visible, since message_text() alone prints such a message like a known one:
    // {"Hello":{}} comes back as Other {"Hello":{}}.
    return (m.value().index == join::other_case ? "Other " : "") + join::message_text(m.value());
}

// Builds a message whose containers nest exactly `levels` deep. The outer object is the first
// level, so both loops start at 1 and add levels - 1 arrays: nested(3) gives {"deviceList":[[1]]},
// and nested(1) puts the bare number in the object.
std::string nested(int levels) {
    std::string s = "{\"deviceList\":";
    for (int i = 1; i < levels; ++i) s += "[";
    s += "1";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
}

TEST(Catalogue, ReadsWritesAndRefusesAsThePeerExpects) {
    // The message as received comes first, then what harness() must return for it. Range rows sit
    // just past a limit where they can: 256 for u8, 2147483648 for i32. Rows with arrays in place
    // of objects show that a struct may also come as its fields in order. Absent permissions are
    // filled in as true, yet an explicit null is refused.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"hello":{"protocolVersion":1,"deviceName":"Phone","deviceID":"x","extra":[1,2]}})",
         R"({"hello":{"deviceID":"x","deviceName":"Phone","protocolVersion":1}})"},
        {R"({"deviceList":{"_0":"x"}})", R"(Other {"deviceList":{"_0":"x"}})"},
        {R"({"Hello":{}})", R"(Other {"Hello":{}})"},
        {R"({"somethingNew":[1,"a",null,2.0,-0,1e2,{"b":1,"a":2}]})",
         R"(Other {"somethingNew":[1,"a",null,2.0,-0.0,100.0,{"a":2,"b":1}]})"},
        {R"({"pointerMove":{"x":3.0,"y":0.25}})", R"({"pointerMove":{"x":3,"y":0.25}})"},
        {R"({"pointerMove":{"x":1,"y":-2}})", R"({"pointerMove":{"x":1,"y":-2}})"},
        {R"({"pointerMove":{"x":1e16,"y":9e15}})", R"({"pointerMove":{"x":1e16,"y":9000000000000000.0}})"},
        {R"({"pointerMove":{"x":-0.0,"y":1e-7}})", R"({"pointerMove":{"x":0,"y":1e-7}})"},
        {R"({"ping":{"_0":1.5}})", "error: ping: invalid type: floating point `1.5`, expected u64"},
        {R"({"ping":{}})", "error: ping: missing field `_0`"},
        {R"({"mouseDown":{"_0":256}})", "error: mouseDown: invalid value: integer `256`, expected u8"},
        {R"({"fileEnd":{"id":"x"}})", "error: fileEnd: missing field `sha256`"},
        {R"({"fileEnd":{"id":"x","sha256":"/w"}})", "error: fileEnd: " + std::string(join::base64_error)},
        {R"({"fileEnd":{"id":"x","sha256":"/x=="}})", "error: fileEnd: " + std::string(join::base64_error)},
        {R"({"fileEnd":{"id":"x","sha256":""}})", R"({"fileEnd":{"id":"x","sha256":""}})"},
        {R"({"clipboard":{"_0":"a","_0":"b"}})", R"({"clipboard":{"_0":"b"}})"},
        {R"({"goodbye":{"x":[1,2]}})", R"({"goodbye":{}})"},
        {R"({"goodbye":null})", "error: goodbye: invalid type: null, expected struct variant"},
        {R"({"goodbye":[]})", "error: goodbye: invalid type: sequence, expected struct variant"},
        {R"("goodbye")", "error: a message must be an object"},
        {R"({})", "error: a message has exactly one case"},
        {R"({"ping":{"_0":1},"pong":{"_0":2}})", "error: a message has exactly one case"},
        // The first faulty key in byte order wins over a missing field and over later keys.
        {R"({"hello":{"deviceName":5,"protocolVersion":"1"}})",
         "error: hello: invalid type: integer `5`, expected a string"},
        {R"({"hello":{"deviceName":"a"}})", "error: hello: missing field `protocolVersion`"},
        {R"({"hello":{"DeviceName":"a","protocolVersion":1,"deviceID":"x"}})",
         "error: hello: missing field `deviceName`"},
        {R"({"hello":{"protocolVersion":70000,"deviceName":"a","deviceID":"x"}})",
         "error: hello: invalid value: integer `70000`, expected u16"},
        {R"({"setHostedRelay":{"_0":true,"at":null}})", R"({"setHostedRelay":{"_0":true}})"},
        {R"({"setHostedRelay":{"_0":true,"at":-1}})", "error: setHostedRelay: invalid value: integer `-1`, expected u64"},
        {R"({"consoleEnded":{"id":"c","status":2147483648}})",
         "error: consoleEnded: invalid value: integer `2147483648`, expected i32"},
        {R"({"hostedRelay":{"on":true,"needed":false,"answer":{"allowed":true}}})",
         "error: hostedRelay: missing field `at`"},
        {R"({"hostedRelay":{"on":true,"needed":false,"answer":[true,5]}})",
         R"({"hostedRelay":{"answer":{"allowed":true,"at":5},"needed":false,"on":true}})"},
        {R"({"hostedRelay":{"on":true,"needed":false,"answer":[true]}})",
         "error: hostedRelay: invalid length 1, expected struct ServiceAnswer with 2 elements"},
        {R"({"prompts":{"_0":[["i","a","t","m",["OK"],null,[["Password",true]],8]]}})",
         "error: prompts: invalid length 8, expected fewer elements in array"},
        {R"({"prompts":{"_0":[5]}})", "error: prompts: invalid type: integer `5`, expected struct MacPrompt"},
        {R"({"prompts":{"_0":[["i","a","t","m",["OK"]]]}})",
         "error: prompts: invalid length 6, expected struct MacPrompt with 7 elements"},
        {R"({"meshJoin":{"_0":["mini","AAEC",false]}})",
         R"({"meshJoin":{"_0":{"isLighthouse":false,"name":"mini","publicKey":"AAEC"}}})"},
        {R"({"meshJoin":{"_0":{"name":"mini","publicKey":"AAEC","isLighthouse":false,"endpoint":null,"candidatesUpdated":3}}})",
         R"({"meshJoin":{"_0":{"isLighthouse":false,"name":"mini","publicKey":"AAEC"}}})"},
        {R"({"devicePermissions":{"_0":{"control":true,"clipboard":false,"files":true,"privateNetwork":false,"console":true}}})",
         R"({"devicePermissions":{"_0":{"audio":true,"clipboard":false,"console":true,"control":true,"files":true,"privateNetwork":false,"screen":true}}})"},
        {R"({"devicePermissions":{"_0":{"screen":null}}})",
         "error: devicePermissions: invalid type: null, expected a boolean"},
        {R"({"relayIntroductions":{"_0":{"relays":[],"relayFor":["AA==",5,"!"]}}})",
         "error: relayIntroductions: invalid type: integer `5`, expected a string"},
        {R"({"selectSource":{"_0":{"display":{"_0":1,"x":0}}}})", R"({"selectSource":{"_0":{"display":{"_0":1}}}})"},
        {R"({"selectSource":{"_0":{"screen":{"_0":1}}}})", R"(Other {"selectSource":{"_0":{"screen":{"_0":1}}}})"},
        {R"({"selectSource":{"_0":{}}})", "error: selectSource: invalid value: map, expected map with a single key"},
        {R"({"selectSource":{"_0":"display"}})", "error: selectSource: invalid type: unit variant, expected struct variant"},
        {R"({"selectSource":{"_0":5}})", "error: selectSource: invalid type: integer `5`, expected string or map"},
        {R"({"ping":{"_0":1}} x)", "error: "},
        {nested(127), "Other " + nested(127)},
        {nested(128), "error: "},
    };
    for (const auto& [in, expected] : cases) {
        const auto got = harness(in);
        // Text that doesn't parse, or that nests 128 deep, is reported with a position. Such rows
        // carry the bare prefix, and the check asks for that prefix and a position without pinning
        // the wording.
        if (expected == "error: ")
            EXPECT_TRUE(got.starts_with("error: ") && got.find(" at line ") != std::string::npos) << in << "\n" << got;
        else
            EXPECT_EQ(got, expected) << in;
    }
    // Reading accepts this unknown tag, which supplies a well-formed payload for the direct call
    // below.
    auto unknown = join::read_message("{\"deviceList\":{}}");
    // Given the tag directly, deserialize() refuses what read_message() just kept as Other. The
    // error lists the names it would take; checking both ends of that list avoids spelling it out
    // here.
    auto dispatch = join::deserialize("deviceList", &unknown.value().payload);
    ASSERT_FALSE(dispatch.ok());
    EXPECT_TRUE(dispatch.error().starts_with("unknown variant `deviceList`, expected one of `hello`, `welcome`, "));
    EXPECT_TRUE(dispatch.error().ends_with("`notPaired`, `goodbye`"));
    // An Other message can be read and printed, as the table shows, but serialize() has no form
    // for it and returns an error.
    EXPECT_EQ(join::serialize(unknown.value()).error(), "the enum variant WireMessage::Other cannot be serialized");
}

// Walks the named cases by index. The sample payload is deserialized, written, read back and
// written again, and then the same text goes through the host library if it accepts it. A new case
// therefore needs a working example_payload(), or the walk stops there.
TEST(Catalogue, EveryCaseRoundTripsAndTheHostLibraryReadsItAlike) {
    // Anchors the numbering: a case added or removed before goodbye shifts its index and stops the
    // test here, ahead of the loop.
    ASSERT_EQ(join::case_tag(103), "goodbye");
    // Filled in index order, which the comparison after the loop relies on.
    std::vector<std::string> kit_refused;
    for (std::size_t i = 0; i < join::named_cases; ++i) {
        const auto tag = std::string(join::case_tag(i));
        const auto payload = join::example_payload(i);
        auto m = join::deserialize(tag, &payload);
        ASSERT_TRUE(m.ok()) << tag << ": " << m.error();
        const auto text = join::message_text(m.value());
        auto back = join::read_message(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error();
        EXPECT_EQ(back.value().index, i);
        // Writing a second time must give the first text again, so reading loses nothing that
        // writing puts in.
        EXPECT_EQ(join::message_text(back.value()), text);
        // The host library's catalogue reads the same text and writes what the daemon reads alike.
        auto kit = qm::wire::WireMessage::decode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        // A refusal is no failure by itself. The tag is noted and judged after the loop, and the
        // round ends here because there is no message to encode.
        if (!kit) {
            kit_refused.push_back(tag);
            continue;
        }
        auto kit_text = kit->encode();
        ASSERT_TRUE(kit_text.has_value()) << tag;
        // The host library's bytes aren't compared directly, since equal content may be spelled
        // differently. Passing them through the daemon's reader and writer brings both to one
        // form, so a mismatch means different content.
        auto again = join::read_message({reinterpret_cast<const char*>(kit_text->data()), kit_text->size()});
        ASSERT_TRUE(again.ok()) << tag;
        EXPECT_EQ(join::message_text(again.value()), text) << tag;
    }
    // The host library checks what the daemon only carries: identifiers as UUIDs, and names
    // from fixed sets (buttons, phases, actions, qualities, capture states, endpoint and script
    // kinds, gestures). Those cases refuse the daemon's free sample texts; every other case
    // must read alike on both sides.
    const std::vector<std::string> stricter{
        "hello",        "mouseDown",    "mouseUp",       "scrollPhased",  "action",        "setQuality",
        "fileStart",    "fileOffer",    "fileOffset",    "fileEnd",       "fileResult",    "fileCancel",
        "captureStatus", "reachability", "trackpadGestures", "consoles",   "consoleOpen",   "consoleInput",
        "consoleResize", "consoleClose", "consoleOutput", "consoleEnded",  "runScript",     "scriptResult"};
    // The lists must agree in full and in order, so this fails both when the host library refuses
    // a further case and when it starts to accept one named here.
    EXPECT_EQ(kit_refused, stricter);
}

}  // namespace
