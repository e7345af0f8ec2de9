#include "kit/input/shortcut_catalog.h"
#include "kit/input/shortcut_command.h"
#include "kit/input/touch_bar_catalog.h"

#include "kit/wire/wire_message.h"

#include <gtest/gtest.h>

#include "tests/kit/input/json_bytes.h"
#include <unicode/locid.h>

#include <set>

namespace qm::input {
namespace {

using wire::KeyModifiers;
using wire::MacAction;
using wire::MouseButton;
using wire::WireMessage;

constexpr std::uint8_t shift = KeyModifiers::shift, control = KeyModifiers::control, option = KeyModifiers::option,
                       command = KeyModifiers::command, windows = KeyModifiers::windows;

std::vector<std::string> ids(const std::vector<ShortcutButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.id);
    return out;
}
std::vector<std::string> titles(const std::vector<ShortcutButton>& buttons) {
    std::vector<std::string> out;
    for (const auto& b : buttons) out.push_back(b.title);
    return out;
}
using S = std::vector<std::string>;

const coding::Uuid shortcutId = *coding::Uuid::parse("00000000-0000-4000-8000-00000000000B");

TEST(ShortcutCommand, JsonForms) {
    const std::pair<ShortcutCommand, const char*> cases[] = {
        {ShortcutCommand::keys(8, command), R"({"keys":{"keyCode":8,"modifiers":8}})"},
        {ShortcutCommand::action(MacAction::missionControl), R"({"action":{"_0":"missionControl"}})"},
        {ShortcutCommand::mouse(MouseButton::right), R"({"mouse":{"_0":1}})"},
        {ShortcutCommand::text("hi"), R"({"text":{"_0":"hi"}})"},
        {ShortcutCommand::launchApp("com.apple.Notes", "Notes"), R"({"launchApp":{"bundleID":"com.apple.Notes","name":"Notes"}})"},
        {ShortcutCommand::menu("com.x", {"File", "Export"}, {3, -1}),
         R"({"menu":{"bundleID":"com.x","indexPath":[3,-1],"path":["File","Export"]}})"},
        {ShortcutCommand::script(files::ScriptKind::appleScript, "beep"), R"({"script":{"kind":"appleScript","source":"beep"}})"},
        {ShortcutCommand::snippet(shortcutId), R"({"snippet":{"id":"00000000-0000-4000-8000-00000000000B"}})"},
        {ShortcutCommand::macro({MacroStep::wait(1), MacroStep::keys(0, KeyModifiers(1))}),
         R"({"macro":{"steps":[{"wait":{"seconds":1.0}},{"keys":{"keyCode":0,"modifiers":1}}]}})"},
    };
    for (const auto& [cmd, expected] : cases) {
        EXPECT_EQ(text(coding::encode(cmd).value()), expected);
        EXPECT_EQ(coding::decode<ShortcutCommand>(json(expected)).value(), cmd) << expected;
    }
    // Hashing starts with the case's position: equal payload shapes of different cases differ.
    EXPECT_NE(std::hash<ShortcutCommand>{}(ShortcutCommand::text("a")),
              std::hash<ShortcutCommand>{}(ShortcutCommand::macro({})));
    EXPECT_EQ(std::hash<ShortcutCommand>{}(ShortcutCommand::menu("a", {"b"}, {1})),
              std::hash<ShortcutCommand>{}(ShortcutCommand::menu("a", {"b"}, {1})));
    // A further member under another name is ignored.
    EXPECT_EQ(coding::decode<ShortcutCommand>(json(R"({"keys":{"keyCode":8,"modifiers":8},"colour":"red"})")).value(),
              ShortcutCommand::keys(8, command));

    const ShortcutButton button{"copy", "Copy", "doc.on.doc", ShortcutCommand::keys(8, command)};
    EXPECT_EQ(text(coding::encode(button).value()),
              R"({"command":{"keys":{"keyCode":8,"modifiers":8}},"id":"copy","symbol":"doc.on.doc","title":"Copy"})");
    EXPECT_EQ(coding::decode<ShortcutButton>(coding::encode(button).value()).value(), button);
}

TEST(ShortcutCommand, BadJson) {
    struct Case {
        const char* json;
        coding::ErrorKind kind;
        const char* path;
    };
    const Case cases[] = {
        {R"({})", coding::ErrorKind::typeMismatch, ""},
        {R"({"keys":{"keyCode":8,"modifiers":8},"text":{"_0":"a"}})", coding::ErrorKind::typeMismatch, ""},
        {R"({"launchApp":{"bundleID":"com.apple.Safari"}})", coding::ErrorKind::keyNotFound, "launchApp.name"},
        {R"({"action":{"_0":"teleport"}})", coding::ErrorKind::dataCorrupted, "action._0"},
        {R"({"mouse":{"_0":3}})", coding::ErrorKind::dataCorrupted, "mouse._0"},
        {R"({"script":{"kind":"Shell","source":"ls"}})", coding::ErrorKind::dataCorrupted, "script.kind"},
        {R"({"snippet":{"id":"x"}})", coding::ErrorKind::dataCorrupted, "snippet.id"},
        {R"({"menu":{"bundleID":"a","path":"File","indexPath":[1]}})", coding::ErrorKind::typeMismatch, "menu.path"},
        {R"({"menu":{"bundleID":"a","path":["File"],"indexPath":[1.5]}})", coding::ErrorKind::dataCorrupted, "menu.indexPath[0]"},
        {R"({"macro":{"steps":[{"wait":{"seconds":1}},{}]}})", coding::ErrorKind::typeMismatch, "macro.steps[1]"},
    };
    for (const auto& c : cases) {
        const auto read = coding::decode<ShortcutCommand>(json(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().kind, c.kind) << c.json << "\n" << read.error().text();
        EXPECT_EQ(read.error().pathText(), c.path) << c.json;
    }
    EXPECT_EQ(coding::decode<ShortcutCommand>(json("{}")).error().description, coding::invalidKeyCountText);
    for (const char* bad : {R"({"id":"x","title":"t","symbol":"s"})", R"({"id":"x","title":"t","symbol":1,"command":{"text":{"_0":"a"}}})"})
        EXPECT_FALSE(coding::decode<ShortcutButton>(json(bad))) << bad;
}

TEST(ShortcutCommand, TapsAndHostNeeds) {
    const auto describe = [](const std::vector<WireMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.description());
        return out;
    };
    const auto keys = ShortcutCommand::keys(8, command).tapMessages();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(*keys[0].as<wire::msg::KeyDown>(), (wire::msg::KeyDown{8, KeyModifiers(command)}));
    EXPECT_EQ(*keys[1].as<wire::msg::KeyUp>(), (wire::msg::KeyUp{8, KeyModifiers(command)}));
    EXPECT_EQ(describe(ShortcutCommand::mouse(MouseButton::right).tapMessages()),
              describe({WireMessage(wire::msg::MouseDown{MouseButton::right}), WireMessage(wire::msg::MouseUp{MouseButton::right})}));
    EXPECT_EQ(describe(ShortcutCommand::launchApp("com.x", "X").tapMessages()),
              describe({WireMessage(wire::msg::LaunchApp{"com.x"})}));
    EXPECT_EQ(describe(ShortcutCommand::menu("com.x", {"File"}, {2}).tapMessages()),
              describe({WireMessage(wire::msg::PerformMenu{"com.x", {"File"}, {2}})}));
    EXPECT_TRUE(ShortcutCommand::snippet(shortcutId).tapMessages().empty());
    EXPECT_TRUE(ShortcutCommand::macro({MacroStep::text("x")}).tapMessages().empty());

    const auto script = ShortcutCommand::script(files::ScriptKind::shell, "uptime");
    const auto first = script.tapMessages(), second = script.tapMessages();
    ASSERT_EQ(first.size(), 1u);
    const auto* run = first[0].as<wire::msg::RunScript>();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->kind, files::ScriptKind::shell);
    EXPECT_EQ(run->source, "uptime");
    EXPECT_EQ(run->timeoutSeconds, 60.0);
    EXPECT_NE(run->id, second[0].as<wire::msg::RunScript>()->id);

    const std::pair<ShortcutCommand, bool> needs[] = {
        {ShortcutCommand::keys(1, 0), false},
        {ShortcutCommand::action(MacAction::mute), false},
        {ShortcutCommand::mouse(MouseButton::left), false},
        {ShortcutCommand::text("a"), false},
        {ShortcutCommand::snippet(shortcutId), false},
        {ShortcutCommand::launchApp("a", "b"), true},
        {ShortcutCommand::menu("a", {}, {}), true},
        {ShortcutCommand::script(files::ScriptKind::shell, ""), true},
        {ShortcutCommand::macro({}), false},
        {ShortcutCommand::macro({MacroStep::keys(1, KeyModifiers()), MacroStep::launchApp("a", "b")}), true},
    };
    for (const auto& [cmd, expected] : needs) EXPECT_EQ(cmd.needsHost(), expected) << text(coding::encode(cmd).value());
}

TEST(ShortcutCommand, Chords) {
    struct Case {
        std::uint16_t code;
        std::uint8_t modifiers;
        const char* mac;
        const char* pc;
    };
    const Case cases[] = {
        {8, command, "Ctrl+C", "Ctrl+C"},
        {8, control, "Ctrl+C", "Ctrl+C"},
        {6, command | shift, "Ctrl+Shift+Z", "Ctrl+Shift+Z"},
        {1, windows | shift, "Shift+Super+S", "Win+Shift+S"},
        {49, control | command, "Ctrl+Super+Space", "Ctrl+Space"},
        {49, command, "Super", "Ctrl+Space"},
        {48, command, "Alt+Tab", "Ctrl+Tab"},
        {123, command | shift, "Shift+Home", "Ctrl+Shift+\u2190"},
        {125, command, "Ctrl+End", "Ctrl+\u2193"},
        {123, option, "Ctrl+\u2190", "Alt+\u2190"},
        {53, 0, "Esc", "Esc"},
        {53, shift | option, "Alt+Shift+Esc", "Alt+Shift+Esc"},
        {256, 0, "Super", "Win"},
        {256, control, "Ctrl+Super", "Ctrl"},
        {51, 0, "Backspace", "Backspace"},
        {36, 0, "Enter", "Enter"},
        {48, 0, "Tab", "Tab"},
        {117, control, "Ctrl+Delete", "Ctrl+Delete"},
        {27, option | KeyModifiers::function | KeyModifiers::capsLock, "Alt+-", "Alt+-"},
        {300, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto cmd = ShortcutCommand::keys(c.code, c.modifiers);
        EXPECT_EQ(cmd.chord(HostPlatform::mac), c.mac) << c.code << " " << int(c.modifiers);
        EXPECT_EQ(cmd.chord(HostPlatform::windows), c.pc) << c.code << " " << int(c.modifiers);
    }
    EXPECT_EQ(ShortcutCommand::text("x").chord(HostPlatform::windows), std::nullopt);
    EXPECT_EQ(ShortcutCommand::action(MacAction::mute).chord(HostPlatform::mac), std::nullopt);
}

TEST(ShortcutCatalog, Sets) {
    ASSERT_EQ(ShortcutCatalog::all().size(), 28u);
    ASSERT_EQ(ShortcutCatalog::pc().size(), 32u);
    for (const auto* set : {&ShortcutCatalog::all(), &ShortcutCatalog::pc()}) {
        std::set<std::string> unique;
        for (const auto& b : *set) {
            EXPECT_TRUE(unique.insert(b.id).second) << b.id;
            EXPECT_FALSE(b.command.needsHost()) << b.id;
        }
    }
    std::set<std::string> mac, pc;
    for (const auto& b : ShortcutCatalog::all()) mac.insert(b.id);
    for (const auto& b : ShortcutCatalog::pc()) pc.insert(b.id);
    S onlyMac, onlyPc;
    std::set_difference(mac.begin(), mac.end(), pc.begin(), pc.end(), std::back_inserter(onlyMac));
    std::set_difference(pc.begin(), pc.end(), mac.begin(), mac.end(), std::back_inserter(onlyPc));
    EXPECT_EQ(onlyMac, (S{"app-windows", "capture"}));
    EXPECT_EQ(onlyPc, (S{"clipboard-history", "file-explorer", "pc-settings", "run", "start", "task-manager"}));

    EXPECT_EQ(ShortcutCatalog::button("capture", HostPlatform::mac)->title, "Capture");
    EXPECT_FALSE(ShortcutCatalog::button("capture", HostPlatform::windows));
    EXPECT_FALSE(ShortcutCatalog::button("task-manager"));
    EXPECT_EQ(ShortcutCatalog::button("redo", HostPlatform::windows)->command, ShortcutCommand::keys(16, control));
    EXPECT_EQ(ShortcutCatalog::button("emoji")->command, ShortcutCommand::keys(49, control | command));
    EXPECT_EQ(&ShortcutCatalog::all(HostPlatform::windows), &ShortcutCatalog::pc());
}

TEST(ShortcutCatalog, Resolve) {
    const S defaultRight(ShortcutCatalog::defaultRight().begin(), ShortcutCatalog::defaultRight().end());
    EXPECT_EQ(ids(ShortcutCatalog::resolve({}, defaultRight, {})), defaultRight);
    const ShortcutButton custom{"my-macro", "Deploy", "bolt", ShortcutCommand::macro({MacroStep::text("make")})};
    const auto resolved = ShortcutCatalog::resolve({"undo", "my-macro", "start"}, defaultRight,
                                                   {ShortcutButton{"other", "", "", ShortcutCommand::text("")}, custom});
    EXPECT_EQ(resolved, (std::vector<ShortcutButton>{*ShortcutCatalog::button("undo"), custom,
                                                     *ShortcutCatalog::button("start", HostPlatform::windows),
                                                     *ShortcutCatalog::button("undo")}));
    EXPECT_EQ(ids(ShortcutCatalog::resolve({"copy", "nothing", "cut", "paste", "redo", "find"}, defaultRight, {})),
              (S{"copy", "copy", "cut", "paste"}));
}

TEST(ShortcutCatalog, Adapted) {
    std::vector<ShortcutButton> macLeft;
    for (auto id : ShortcutCatalog::defaultLeft()) macLeft.push_back(*ShortcutCatalog::button(id));
    EXPECT_EQ(titles(ShortcutCatalog::adapted(macLeft, true, HostPlatform::windows)),
              (S{"Task View", "Switch App", "Search", "Snip"}));
    EXPECT_EQ(ShortcutCatalog::adapted(macLeft, true, HostPlatform::mac), macLeft);

    std::vector<ShortcutButton> worked;
    for (auto id : {"app-windows", "capture", "copy", "paste"}) worked.push_back(*ShortcutCatalog::button(id));
    const auto onPc = ShortcutCatalog::adapted(worked, true, HostPlatform::windows);
    EXPECT_EQ(ids(onPc), (S{"mission-control", "app-switcher", "copy", "paste"}));
    EXPECT_EQ(onPc[2].command, ShortcutCommand::keys(8, control));

    const ShortcutButton launch{"c1", "Open", "", ShortcutCommand::launchApp("a", "A")};
    const ShortcutButton menu{"c2", "Menu", "", ShortcutCommand::menu("a", {"File"}, {0})};
    const ShortcutButton script{"c3", "Run", "", ShortcutCommand::script(files::ScriptKind::shell, "ls")};
    const ShortcutButton appMacro{"c4", "Go", "", ShortcutCommand::macro({MacroStep::launchApp("a", "A")})};
    const ShortcutButton keys{"c5", "K", "", ShortcutCommand::keys(0, control)};
    const ShortcutButton typed{"c6", "T", "", ShortcutCommand::text("hello")};
    EXPECT_EQ(ids(ShortcutCatalog::adapted({launch, keys, menu, typed}, false, HostPlatform::windows)),
              (S{"right-click", "c5", "paste", "c6"}));  // position 2 tries the third default first
    EXPECT_EQ(ids(ShortcutCatalog::adapted({script, appMacro}, false, HostPlatform::windows)), (S{"right-click", "copy"}));
    EXPECT_EQ(ShortcutCatalog::adapted({launch, menu, script, appMacro}, true, HostPlatform::mac),
              (std::vector<ShortcutButton>{launch, menu, script, appMacro}));

    // A PC-only button on a Mac gives way to a side default not yet shown.
    const auto start = *ShortcutCatalog::button("start", HostPlatform::windows);
    const auto spotlight = *ShortcutCatalog::button("spotlight");
    const auto missionControl = *ShortcutCatalog::button("mission-control");
    EXPECT_EQ(ids(ShortcutCatalog::adapted({missionControl, start, spotlight}, true, HostPlatform::mac)),
              (S{"mission-control", "app-switcher", "spotlight"}));
    // Repeated kept ids both stay; the count never changes.
    EXPECT_EQ(ids(ShortcutCatalog::adapted({spotlight, spotlight, start, start, start, start, start, start, start,
                                            start, start, start, start, start},
                                           true, HostPlatform::mac))
                  .size(),
              14u);
    EXPECT_EQ(ids(ShortcutCatalog::adapted({spotlight, spotlight}, true, HostPlatform::mac)), (S{"spotlight", "spotlight"}));
    EXPECT_TRUE(ShortcutCatalog::adapted({}, true, HostPlatform::windows).empty());
}

TEST(TouchBarCatalog, StripsAndConstants) {
    using namespace TouchBarCatalog;
    EXPECT_EQ(escape().command, ShortcutCommand::keys(53, 0));
    EXPECT_EQ(controlStrip().size(), 12u);
    EXPECT_EQ(ids(pcControlStrip()), (S{"tb-mission", "tb-spotlight", "tb-dictation", "tb-prev", "tb-play", "tb-next",
                                        "tb-mute", "tb-vol-down", "tb-vol-up"}));
    EXPECT_EQ(pcControlStrip()[0].title, "Task View");
    EXPECT_EQ(controlStrip()[2].title, "Overview");
    EXPECT_EQ(pcControlStrip()[1].command, ShortcutCommand::keys(1, windows));
    EXPECT_EQ(ids(compactStrip()), (S{"tb-play", "tb-mute", "tb-vol-down", "tb-vol-up"}));

    ASSERT_EQ(functionKeys().size(), 12u);
    const std::uint16_t codes[] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(functionKeys()[i].id, "f" + std::to_string(i + 1));
        EXPECT_EQ(functionKeys()[i].title, "F" + std::to_string(i + 1));
        EXPECT_EQ(functionKeys()[i].symbol, "");
        EXPECT_EQ(functionKeys()[i].command, ShortcutCommand::keys(codes[i], 0));
    }

    EXPECT_EQ(appControls().size(), 24u);
    std::size_t buttons = 0;
    for (const auto& [bundle, list] : appControls()) {
        buttons += list.size();
        for (const auto& b : list) EXPECT_FALSE(b.command.needsHost()) << b.id;
    }
    EXPECT_EQ(buttons, 6 * 7 + 4 * 7 + 3 * 6 + 3 * 3 + 7 + 6 + 6 + 5 + 4 + 4 + 3 + 4);

    const auto safari = strip("com.apple.Safari", HostPlatform::mac);
    EXPECT_EQ(safari.app.size(), 7u);
    EXPECT_EQ(safari.app[0].id, "web-back");
    EXPECT_EQ(safari.system, compactStrip());
    const auto spotify = strip("com.spotify.client");
    EXPECT_EQ(ids(spotify.app), (S{"media-prev", "media-play", "media-next"}));
    EXPECT_EQ(ids(spotify.system), (S{"tb-mute", "tb-vol-down", "tb-vol-up"}));
    for (const std::optional<std::string_view> none : {std::optional<std::string_view>("com.apple.safari"),
                                                       std::optional<std::string_view>(),
                                                       std::optional<std::string_view>("org.example.nothing")}) {
        const auto s = strip(none, HostPlatform::mac);
        EXPECT_TRUE(s.app.empty());
        EXPECT_EQ(s.system, controlStrip());
    }
    const auto finderOnPc = strip("com.apple.finder", HostPlatform::windows);
    EXPECT_TRUE(finderOnPc.app.empty());
    EXPECT_EQ(finderOnPc.system, pcControlStrip());
    EXPECT_EQ(strip("com.apple.Terminal").app[2].title, "Interrupt (Ctrl+C)");
}

class MacroSummary : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(saved_, status);
    }
    icu::Locale saved_ = icu::Locale::getDefault();
};

TEST_F(MacroSummary, OneLinePerStep) {
    const std::pair<MacroStep, std::string> cases[] = {
        {MacroStep::keys(8, KeyModifiers(command)), "Ctrl+C"},
        {MacroStep::keys(300, KeyModifiers(shift)), "Shift+key 300"},
        {MacroStep::keys(49, KeyModifiers(control)), "Ctrl+Space"},
        {MacroStep::keys(48, KeyModifiers(command)), "Alt+Tab"},
        {MacroStep::action(MacAction::missionControl), "Overview"},
        {MacroStep::action(MacAction::appExpose), "App Windows"},
        {MacroStep::action(MacAction::lockScreen), "Lock Screen"},
        {MacroStep::action(MacAction::sleepDisplay), "Sleep Display"},
        {MacroStep::action(MacAction::notificationCenter), "Notifications"},
        {MacroStep::action(MacAction::brightnessUp), "Brightness Up"},
        {MacroStep::text("123456789012345678901234"), "Type \u201C123456789012345678901234\u201D"},
        {MacroStep::text("1234567890123456789012345"), "Type \u201C123456789012345678901234\u2026\u201D"},
        {MacroStep::text(std::string(30, 'e') + ""), "Type \u201C" + std::string(24, 'e') + "\u2026\u201D"},
        {MacroStep::text("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" + std::string(23, 'x')),
         "Type \u201C\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA" + std::string(23, 'x') + "\u201D"},
        {MacroStep::text(""), "Type \u201C\u201D"},
        {MacroStep::snippet(shortcutId), "Type a snippet"},
        {MacroStep::launchApp("com.apple.Safari", "Safari"), "Open Safari"},
        {MacroStep::wait(2), "Wait 2 s"},
        {MacroStep::wait(1.25), "Wait 1.2 s"},
        {MacroStep::wait(0.5), "Wait 0.5 s"},
    };
    for (const auto& [step, expected] : cases) EXPECT_EQ(step.summary(), expected);
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("fr_FR"), status);
    EXPECT_EQ(MacroStep::wait(1.5).summary(), "Wait 1,5 s");
}

}  // namespace
}  // namespace qm::input
