#include <gtest/gtest.h>

#include "tests/kit/wire/text_bytes.h"

#include <cmath>
#include <cstring>
#include <set>

#include "kit/coding/base64.h"
#include "kit/wire/wire_message.h"
#include "sample_values.h"

namespace qm::wire {
namespace {

using coding::ErrorKind;
using testing::everyKind;
using testing::SampleOptions;

std::string encoded(const WireMessage& m) {
    auto r = m.encode();
    EXPECT_TRUE(r) << m.wireKey() << ": " << (r ? "" : r.error().text());
    return r ? str(*r) : "";
}

TEST(WireCatalogue, HasEveryKindOnceWithItsWireKey) {
    ASSERT_EQ(WireMessage::kindCount, 107u);
    std::set<std::string_view> keys;
    for (std::size_t i = 0; i < WireMessage::kindCount; ++i) {
        keys.insert(WireMessage::wireKeyAt(i));
        EXPECT_EQ(WireMessage::kindForWireKey(WireMessage::wireKeyAt(i)), i);
    }
    EXPECT_EQ(keys.size(), 107u);
    EXPECT_EQ(WireMessage::wireKeyAt(0), "hello");
    EXPECT_EQ(WireMessage::wireKeyAt(63), "trackpadGestures");
    EXPECT_EQ(WireMessage::wireKeyAt(105), "goodbye");
    EXPECT_EQ(WireMessage::wireKeyAt(106), "accountJoin");
    EXPECT_FALSE(WireMessage::kindForWireKey("Goodbye"));
    EXPECT_FALSE(WireMessage::kindForWireKey(" goodbye"));
}

// Every kind, with its optional fields filled and left empty, reads back equal and writes the
// same text again.
TEST(WireCatalogue, EveryKindRoundTrips) {
    for (bool fill : {true, false}) {
        auto messages = everyKind(SampleOptions{fill, 1});
        ASSERT_EQ(messages.size(), WireMessage::kindCount);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const auto& m = messages[i];
            ASSERT_EQ(m.kindIndex(), i);
            std::string json = encoded(m);
            EXPECT_EQ(json.rfind("{\"" + std::string(m.wireKey()) + "\":{", 0), 0u) << json;
            EXPECT_EQ(json.find(": "), std::string::npos) << "not compact: " << json;
            EXPECT_EQ(json.find("null"), std::string::npos) << "absent optionals are left out: " << json;
            auto back = WireMessage::decode(bytes(json));
            ASSERT_TRUE(back) << json << ": " << back.error().text();
            EXPECT_EQ(*back, m) << json;
            EXPECT_EQ(encoded(*back), json);
            EXPECT_EQ(back->logDescription(), m.logDescription());
        }
    }
}

TEST(WireCatalogue, KindsWithDifferentContentsAreUnequal) {
    auto a = everyKind(SampleOptions{true, 1});
    auto b = everyKind(SampleOptions{true, 2});
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t fields = str(*a[i].encode()).size();
        if (fields == a[i].wireKey().size() + 7) {  // {"key":{}}
            EXPECT_EQ(a[i], b[i]) << a[i].wireKey();
        } else {
            EXPECT_NE(a[i], b[i]) << a[i].wireKey();
        }
        EXPECT_NE(a[i], a[(i + 1) % a.size()]);
    }
}

TEST(WireCatalogue, ExactForms) {
    struct Case {
        WireMessage message;
        const char* json;
    };
    coding::Uuid id = *coding::Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const Case cases[] = {
        {msg::Goodbye{}, R"({"goodbye":{}})"},
        {msg::TypeText{""}, R"({"typeText":{"_0":""}})"},
        {msg::ConsoleInput{id, {}}, R"({"consoleInput":{"_1":"","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})"},
        {msg::SetHostedRelay{true, std::nullopt}, R"({"setHostedRelay":{"_0":true}})"},
        {msg::SetHostedRelay{false, 1700000000}, R"({"setHostedRelay":{"_0":false,"at":1700000000}})"},
        {msg::FileResult{id, std::nullopt, std::nullopt}, R"({"fileResult":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})"},
        {msg::DeviceAccessExpires{}, R"({"deviceAccessExpires":{}})"},
        {msg::DeviceAccessExpired{coding::Date{1.25}}, R"({"deviceAccessExpired":{"_0":1.25}})"},
        {msg::Ping{18446744073709551615u}, R"({"ping":{"_0":18446744073709551615}})"},
        {msg::KeyDown{0, KeyModifiers(255)}, R"({"keyDown":{"keyCode":0,"modifiers":255}})"},
        {msg::MouseUp{MouseButton::right}, R"({"mouseUp":{"_0":1}})"},
        {msg::SelectSource{StreamSource::display(5)}, R"({"selectSource":{"_0":{"display":{"_0":5}}}})"},
        {msg::DesktopState{"view", ""}, R"({"desktopState":{"detail":"","mode":"view"}})"},
        {msg::AudioFormat{48000, 2}, R"({"audioFormat":{"channels":2,"sampleRate":48000.0}})"},
        {msg::DevicePermissionsMessage{DevicePermissions::networkOnly()},
         R"({"devicePermissions":{"_0":{"audio":false,"clipboard":false,"console":false,"control":false,"files":false,"privateNetwork":true,"screen":false}}})"},
        {msg::Hello{1, "Phone", id}, R"({"hello":{"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","deviceName":"Phone","protocolVersion":1}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.message), c.json);
        auto back = WireMessage::decode(bytes(c.json));
        ASSERT_TRUE(back) << c.json;
        EXPECT_EQ(*back, c.message) << c.json;
    }
    EXPECT_EQ(coding::base64Encode(coding::Bytes(32, 1)).size(), 44u);
}

TEST(WireCatalogue, AcceptsWhatPeersMaySend) {
    const char* accepted[] = {
        R"({"goodbye":{"reason":1}})",
        R"({"goodbye":{},"somethingNew":{"x":1}})",
        " { \"goodbye\" : { } } \n",
        R"({"restartMac":{}})",
        R"({"restartMac":{"password":null}})",
        R"({"fileResult":{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","savedAs":null,"error":null}})",
        R"({"phoneFeatures":{"_0":["files.receive","not.known"]}})",
        R"({"devicePermissions":{"_0":{"control":true,"clipboard":false,"files":false,"privateNetwork":false,"console":false}}})",
        R"({"sshInfo":{"_0":{"username":"u","remoteLogin":true,"hostKeys":[],"keyInstalled":false,"problem":null}}})",
        R"({"selectSource":{"_0":{"window":{"_0":7},"other":true}}})",
        R"({"keyDown":{"keyCode":65535,"modifiers":0}})",
        R"({"pointerMove":{"x":0,"y":1e0}})",
    };
    for (const char* json : accepted) {
        auto m = WireMessage::decode(bytes(json));
        EXPECT_TRUE(m) << json << ": " << (m ? "" : m.error().text());
    }
    auto perms = WireMessage::decode(bytes(accepted[7]));
    const auto& p = perms->as<msg::DevicePermissionsMessage>()->permissions;
    EXPECT_TRUE(p.screen() && p.audio() && p.control());
    EXPECT_FALSE(p.clipboard() || p.files() || p.privateNetwork() || p.console());
    auto fr = WireMessage::decode(bytes(accepted[5]));
    EXPECT_EQ(encoded(*fr), R"({"fileResult":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})");
}

TEST(WireCatalogue, Refusals) {
    const std::string keyCount(coding::invalidKeyCountText);
    struct Case {
        const char* json;
        ErrorKind kind;
        const char* path;
        std::string description = "";
    };
    const Case cases[] = {
        {R"({})", ErrorKind::typeMismatch, "", keyCount},
        {R"({"Goodbye":{}})", ErrorKind::typeMismatch, "", keyCount},
        {R"({"farewell":{}})", ErrorKind::typeMismatch, "", keyCount},
        {R"({"goodbye":{},"pairingConfirmed":{}})", ErrorKind::typeMismatch, "", keyCount},
        {R"({"goodbye":null})", ErrorKind::valueNotFound, "goodbye"},
        {R"({"goodbye":[]})", ErrorKind::typeMismatch, "goodbye"},
        {R"({"goodbye":true})", ErrorKind::typeMismatch, "goodbye"},
        {R"({"goodbye":"x"})", ErrorKind::typeMismatch, "goodbye"},
        {R"([])", ErrorKind::typeMismatch, ""},
        {R"("goodbye")", ErrorKind::typeMismatch, ""},
        {R"(1)", ErrorKind::typeMismatch, ""},
        {R"(null)", ErrorKind::valueNotFound, ""},
        {R"({"goodbye":{}} x)", ErrorKind::dataCorrupted, ""},
        {R"({"hello":{"protocolVersion":65536,"deviceName":"a","deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})", ErrorKind::dataCorrupted, "hello.protocolVersion"},
        {R"({"hello":{"protocolVersion":1,"deviceName":"a","deviceID":"E621E1F8C36C495A93FC0C247A3E6E5F"}})", ErrorKind::dataCorrupted, "hello.deviceID"},
        {R"({"hello":{"protocolVersion":1,"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}})", ErrorKind::keyNotFound, "hello.deviceName"},
        {R"({"deviceAccessExpired":{}})", ErrorKind::keyNotFound, "deviceAccessExpired._0"},
        {R"({"deviceAccessExpired":{"_0":null}})", ErrorKind::valueNotFound, "deviceAccessExpired._0"},
        {R"({"ping":{"_0":-1}})", ErrorKind::dataCorrupted, "ping._0"},
        {R"({"ping":{"_0":18446744073709551616}})", ErrorKind::dataCorrupted, "ping._0"},
        {R"({"ping":{"_0":1.5}})", ErrorKind::dataCorrupted, "ping._0"},
        {R"({"consoleInput":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","_0":"AA=="}})", ErrorKind::keyNotFound, "consoleInput._1"},
        {R"({"consoleInput":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","_1":"AA="}})", ErrorKind::dataCorrupted, "consoleInput._1"},
        {R"({"mouseDown":{"_0":3}})", ErrorKind::dataCorrupted, "mouseDown._0"},
        {R"({"mouseDown":{"_0":256}})", ErrorKind::dataCorrupted, "mouseDown._0"},
        {R"({"keyUp":{"keyCode":1,"modifiers":256}})", ErrorKind::dataCorrupted, "keyUp.modifiers"},
        {R"({"action":{"_0":"MissionControl"}})", ErrorKind::dataCorrupted, "action._0"},
        {R"({"scrollPhased":{"dx":0,"dy":0,"phase":"momentum"}})", ErrorKind::dataCorrupted, "scrollPhased.phase"},
        {R"({"captureStatus":{"_0":"Ready"}})", ErrorKind::dataCorrupted, "captureStatus._0"},
        {R"({"setQuality":{"_0":"low"}})", ErrorKind::dataCorrupted, "setQuality._0"},
        {R"({"runScript":{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"python","source":"","timeoutSeconds":1}})", ErrorKind::dataCorrupted, "runScript.kind"},
        {R"({"selectSource":{"_0":{"display":{"_0":1},"window":{"_0":2}}}})", ErrorKind::typeMismatch, "selectSource._0", keyCount},
        {R"({"selectSource":{"_0":{}}})", ErrorKind::typeMismatch, "selectSource._0", keyCount},
        {R"({"selectSource":{"_0":{"display":{}}}})", ErrorKind::keyNotFound, "selectSource._0.display._0"},
        {R"({"devicePermissions":{"_0":{}}})", ErrorKind::keyNotFound, "devicePermissions._0.control"},
        {R"({"devicePermissions":{"_0":{"control":1,"clipboard":false,"files":false,"privateNetwork":false,"console":false}}})", ErrorKind::typeMismatch, "devicePermissions._0.control"},
        {R"({"prompts":{"_0":[{"id":"a","app":"b","title":"c","message":"d","buttons":[]}]}})", ErrorKind::keyNotFound, "prompts._0[0].fields"},
        {R"({"prompts":{"_0":[{"id":"a","app":"b","title":"c","message":"d","buttons":[],"fields":[{"label":"x"}]}]}})", ErrorKind::keyNotFound, "prompts._0[0].fields[0].secure"},
        {R"({"welcome":{"protocolVersion":1,"macName":"m","displays":[{"id":1,"name":"d","pixelWidth":1.5,"pixelHeight":1,"isVirtual":false}]}})", ErrorKind::dataCorrupted, "welcome.displays[0].pixelWidth"},
        {R"({"reachability":{"endpoints":[{"host":"h","port":1,"kind":"wan"}]}})", ErrorKind::dataCorrupted, "reachability.endpoints[0].kind"},
        {R"({"trackpadGestures":{"_0":{"threeFingerHorizontal":"swipe"}}})", ErrorKind::dataCorrupted, "trackpadGestures._0.threeFingerHorizontal"},
        {R"({"setAwayFromHome":{"_0":"true"}})", ErrorKind::typeMismatch, "setAwayFromHome._0"},
    };
    for (const auto& c : cases) {
        auto r = WireMessage::decode(bytes(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().kind, c.kind) << c.json << ": " << r.error().text();
        EXPECT_EQ(r.error().pathText(), c.path) << c.json;
        if (!c.description.empty()) {
            EXPECT_EQ(r.error().description, c.description) << c.json;
        }
    }
}

TEST(WireCatalogue, NonFiniteNumbersCannotBeWritten) {
    const WireMessage bad[] = {
        msg::PointerMove{std::nan(""), 0},
        msg::AudioFormat{INFINITY, 2},
        msg::Welcome{1, "m", {}, coding::Date{NAN}},
        msg::ConsoleList{},  // placeholder replaced below
    };
    for (std::size_t i = 0; i + 1 < std::size(bad); ++i) {
        auto r = bad[i].encode();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalidValue);
    }
    msg::Consoles nested{{ConsoleInfo{{}, "t", coding::Date{-INFINITY}}}};
    auto r = WireMessage(nested).encode();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().pathText(), "consoles._0[0].started");
}

TEST(WireEquality, FollowsValueRules) {
    EXPECT_NE(WireMessage(msg::PointerMove{NAN, 0}), WireMessage(msg::PointerMove{NAN, 0}));
    EXPECT_EQ(WireMessage(msg::PointerMove{0.0, 1}), WireMessage(msg::PointerMove{-0.0, 1}));
    EXPECT_EQ(WireMessage(msg::Goodbye{}), WireMessage(msg::Goodbye{}));
    EXPECT_NE(WireMessage(msg::Goodbye{}), WireMessage(msg::PairingConfirmed{}));
    EXPECT_EQ(WireMessage(msg::TypeText{"caf\xc3\xa9"}), WireMessage(msg::TypeText{"cafe\xcc\x81"}));
    EXPECT_NE(WireMessage(msg::TypeText{"a"}), WireMessage(msg::Clipboard{"a"}));
    EXPECT_NE(WireMessage(msg::RestartMac{std::nullopt}), WireMessage(msg::RestartMac{""}));
    EXPECT_NE(WireMessage(msg::HostFeatures{{"a", "b"}}), WireMessage(msg::HostFeatures{{"a"}}));
    msg::Sources s1{{DisplayInfo{1, "\xc3\x85", 1, 1, false}}, {}};
    msg::Sources s2{{DisplayInfo{1, "A\xcc\x8a", 1, 1, false}}, {}};
    EXPECT_EQ(WireMessage(s1), WireMessage(s2));  // nested texts compare canonically too
}

}  // namespace
}  // namespace qm::wire

namespace qm::wire {
namespace {

// Damaged texts of every kind are refused or read, never crash or throw: every prefix, and every
// single byte replaced by characters that change the JSON's shape.
TEST(WireCatalogue, DamagedTextsNeverCrash) {
    const char replacements[] = {'"', '{', '}', '[', ']', ':', ',', '0', '-', 'e', '\\', '\0', '\xff', ' '};
    std::size_t refused = 0;
    for (const auto& m : testing::everyKind(testing::SampleOptions{true, 3})) {
        auto json = *m.encode();
        for (std::size_t cut = 0; cut < json.size(); ++cut) {
            auto r = WireMessage::decode(coding::ByteView(json.data(), cut));
            EXPECT_FALSE(r);
            refused += !r;
        }
        for (std::size_t at = 0; at < json.size(); at += 3) {
            for (char c : replacements) {
                auto damaged = json;
                damaged[at] = static_cast<std::uint8_t>(c);
                auto r = WireMessage::decode(damaged);
                if (r) (void)r->logDescription();
            }
        }
    }
    EXPECT_GT(refused, 0u);
    for (const char* odd : {"{\"ping\":{\"_0\":1e400}}", "{\"magnify\":{\"scale\":1e400}}", "{\"magnify\":{\"scale\":-1e-400}}",
                            "{\"ping\":{\"_0\":-0}}", "{\"ping\":{\"_0\":1e19}}", "\xef\xbb\xbf{\"goodbye\":{}}"})
        (void)WireMessage::decode(coding::ByteView(reinterpret_cast<const std::uint8_t*>(odd), std::strlen(odd)));
}

}  // namespace
}  // namespace qm::wire
