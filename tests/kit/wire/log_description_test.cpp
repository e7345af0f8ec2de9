#include <gtest/gtest.h>

#include <set>

#include "kit/coding/base64.h"
#include "kit/wire/wire_message.h"
#include "sample_values.h"

namespace qm::wire {
namespace {

using testing::everyKind;
using testing::SampleOptions;

const coding::Uuid id = *coding::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(WireLogDescription, Table) {
    struct Case {
        WireMessage message;
        std::string text;
    };
    pairing::RosterOffer offer;
    offer.cards.resize(2);
    const Case cases[] = {
        {msg::KeyDown{12, KeyModifiers(KeyModifiers::shift)}, "keyDown(<hidden>, 1)"},
        {msg::KeyDown{12, KeyModifiers::of({KeyModifiers::option, KeyModifiers::function})}, "keyDown(<hidden>, 20)"},
        {msg::KeyUp{12, KeyModifiers()}, "keyUp(<hidden>, 0)"},
        {msg::KeyDown{12, KeyModifiers::of({KeyModifiers::command, KeyModifiers::shift})}, "keyDown(keyCode: 12, modifiers: 9)"},
        {msg::KeyUp{7, KeyModifiers(KeyModifiers::control)}, "keyUp(keyCode: 7, modifiers: 2)"},
        {msg::TypeText{"x"}, "typeText(<hidden>)"},
        {msg::DesktopOffer{"t", "d"}, "desktopOffer(<hidden>)"},
        {msg::DesktopRedeem{"t"}, "desktopRedeem(<hidden>)"},
        {msg::Clipboard{"c"}, "clipboard(<hidden>)"},
        {msg::Unlock{"p"}, "unlock(password: <hidden>)"},
        {msg::RestartMac{std::nullopt}, "restartMac(password: none)"},
        {msg::RestartMac{""}, "restartMac(password: <hidden>)"},
        {msg::AnswerPrompt{"p1", "OK", {"a", "b", "c"}}, "answerPrompt(id: p1, button: OK, fields: 3 hidden)"},
        {msg::RedeemInvite{"0123456789abcdef", coding::Bytes(32, 1)}, "redeemInvite(<hidden>)"},
        {msg::PresenceKey{coding::Bytes(32, 1)}, "presenceKey(<hidden>)"},
        {msg::AccountJoin{"quillmere-account:1:x"}, "accountJoin(<hidden>)"},
        {msg::DesktopRelayKey{coding::Bytes(32, 1)}, "desktopRelayKey(<hidden>)"},
        {msg::DeviceListKey{coding::Bytes(32, 1)}, "deviceListKey(<hidden>)"},
        {msg::DeviceList{offer}, "deviceList(0 entries, 2 cards)"},
        {msg::ConsoleInput{id, coding::Bytes(3, 1)}, "consoleInput(E621E1F8, 3 bytes hidden)"},
        {msg::ConsoleOutput{id, 0, {}}, "consoleOutput(E621E1F8, @0, 0 bytes hidden)"},
        {msg::RunScript{id, files::ScriptKind::appleScript, "\xc3\xa9", 5}, "runScript(E621E1F8, appleScript, 2 bytes hidden)"},
        {msg::ScriptResult{id, std::nullopt, coding::Bytes(10, 1), false, std::nullopt}, "scriptResult(E621E1F8, -, 10 bytes hidden)"},
        {msg::ScriptResult{id, -1, {}, false, std::nullopt}, "scriptResult(E621E1F8, -1, 0 bytes hidden)"},
        {msg::Thumbnails{{SourceThumbnail{}, SourceThumbnail{}}}, "thumbnails(2)"},
        {msg::Apps{{files::MacApp{}}}, "apps(1)"},
        {msg::AppIcons{{}}, "appIcons(0)"},
        {msg::Menu{"com.example", {files::MenuEntry{}, files::MenuEntry{}}}, "menu(com.example, 2 items)"},
        {msg::PresentGrant{"qmg1.token"}, "presentGrant(<hidden>)"},
        {msg::VpnLog{"12345"}, "vpnLog(5 bytes)"},
        {msg::Goodbye{}, "goodbye"},
        {msg::Ping{42}, "ping(42)"},
        {msg::SetHostedRelay{true, 5}, "setHostedRelay(true, at: 5)"},
        {msg::FileResult{id, "a.txt", std::nullopt}, "fileResult(id: E621E1F8-C36C-495A-93FC-0C247A3E6E5F, savedAs: \"a.txt\", error: nil)"},
        {msg::SelectSource{StreamSource::window(3)}, "selectSource(window(3))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message.logDescription(), c.text);

    grants::GrantedMac mac{"Mac", coding::Bytes(32, 2), {"10.0.0.1:47020"}, {}, true, std::vector<std::string>{"qmg1.a", "qmg1.b"}};
    EXPECT_EQ(WireMessage(msg::GrantedMacs{{mac}}).logDescription(),
              "grantedMacs([GrantedMac(name: \"Mac\", hostKey: 32 bytes, addresses: [\"10.0.0.1:47020\"], meshCandidates: [], "
              "ready: true, grants: 2 hidden)])");
}

// Every text and byte string of these kinds is secret or private: none of it may reach a log.
TEST(WireLogDescription, SecretsNeverAppear) {
    const std::set<std::string_view> secretKinds{
        "typeText", "clipboard", "unlock", "restartMac", "answerPrompt", "redeemInvite", "presenceKey",
        "desktopRelayKey", "deviceListKey", "desktopOffer", "desktopRedeem", "consoleInput", "consoleOutput",
        "runScript", "scriptResult", "presentGrant", "vpnLog", "deviceList", "accountJoin"};
    std::size_t seen = 0;
    for (const auto& m : everyKind(SampleOptions{true, 1})) {
        if (!secretKinds.count(m.wireKey())) continue;
        ++seen;
        std::string log = m.logDescription();
        if (const auto* answer = m.as<msg::AnswerPrompt>()) {
            // The prompt's id and button name are logged; the values typed into it are not.
            for (const auto& shown : {answer->id, answer->button}) log.erase(log.find(shown), shown.size());
        }
        EXPECT_EQ(log.find(testing::textMarker), std::string::npos) << log;
        EXPECT_EQ(log.find(coding::base64Encode(testing::sample<coding::Bytes>({true, 2}))), std::string::npos) << log;
        EXPECT_EQ(log.find("\\u"), std::string::npos) << log;
        // answerPrompt and scriptResult keep their ids, runScript its kind; nothing else of the
        // payload may show.
        if (m.wireKey() != "answerPrompt") {
            EXPECT_LT(log.size(), 80u) << log;
        }
    }
    EXPECT_EQ(seen, secretKinds.size());

    // grantedMacs keeps the Macs' names and addresses but none of their tokens.
    grants::GrantedMac mac{"Mac", {}, {}, {}, std::nullopt, std::vector<std::string>{"qmg1.SECRET"}};
    EXPECT_EQ(WireMessage(msg::GrantedMacs{{mac}}).logDescription().find("SECRET"), std::string::npos);

    // A key press without a shortcut modifier keeps its key code to itself.
    EXPECT_EQ(WireMessage(msg::KeyDown{4242, KeyModifiers(0xF5)}).logDescription().find("4242"), std::string::npos);
    EXPECT_NE(WireMessage(msg::KeyDown{4242, KeyModifiers(0xF8)}).logDescription().find("4242"), std::string::npos);
}

TEST(WireLogDescription, GeneralFormNamesTheKindAndItsFields) {
    EXPECT_EQ(WireMessage(msg::PairingConfirmed{}).logDescription(), "pairingConfirmed");
    EXPECT_EQ(WireMessage(msg::PointerMove{0.5, 1}).logDescription(), "pointerMove(x: 0.5, y: 1.0)");
    EXPECT_EQ(WireMessage(msg::DesktopState{"ended", "Say \"hi\""}).logDescription(),
              "desktopState(mode: \"ended\", detail: \"Say \\\"hi\\\"\")");
    for (const auto& m : everyKind(SampleOptions{true, 1}))
        EXPECT_EQ(m.logDescription().rfind(m.wireKey(), 0), 0u) << m.logDescription();
}

}  // namespace
}  // namespace qm::wire
