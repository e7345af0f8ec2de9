#include "kit/console/terminal_keys.h"

#include "kit/input/keyboard_layout.h"
#include "kit/wire/wire_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace qm::console {
namespace {

using wire::KeyModifiers;
constexpr std::uint8_t shift = KeyModifiers::shift, control = KeyModifiers::control, option = KeyModifiers::option,
                       command = KeyModifiers::command, function = KeyModifiers::function,
                       caps = KeyModifiers::capsLock;

Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::optional<Bytes> press(std::uint16_t code, std::uint8_t mods = 0, bool app = false) {
    return TerminalKeyTranslator::keyBytes(code, KeyModifiers(mods), app);
}

// The xterm entry's key capabilities as bytes, read from the terminfo database of this machine.
std::map<std::string, Bytes> xtermKeys() {
    std::map<std::string, Bytes> caps;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("infocmp -1 -x xterm 2>/dev/null", "r"), pclose);
    if (!pipe) return caps;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe.get())) {
        std::string line(buffer);
        const auto eq = line.find('=');
        if (line.empty() || line[0] != '\t' || eq == std::string::npos) continue;
        const std::string name = line.substr(1, eq - 1);
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == ',')) value.pop_back();
        Bytes out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) {
                const char c = value[++i];
                if (c == 'E' || c == 'e') out.push_back(0x1B);
                else if (c == 'r') out.push_back(0x0D);
                else if (c == 't') out.push_back(0x09);
                else out.push_back(static_cast<std::uint8_t>(c));
            } else if (value[i] == '^' && i + 1 < value.size()) {
                const char c = value[++i];
                out.push_back(c == '?' ? 0x7F : static_cast<std::uint8_t>(c & 0x1F));
            } else {
                out.push_back(static_cast<std::uint8_t>(value[i]));
            }
        }
        caps[name] = out;
    }
    return caps;
}

TEST(TerminalKeys, BytesMatchTheXtermTerminfoEntry) {
    const auto caps = xtermKeys();
    if (caps.empty()) GTEST_SKIP() << "infocmp or the xterm terminfo entry is missing (ncurses-bin, ncurses-base)";
    struct Case {
        const char* capability;
        std::uint16_t code;
        std::uint8_t modifiers;
        bool applicationCursor;
    };
    // The terminfo entry describes keypad-transmit mode, that is application-cursor mode.
    const Case cases[] = {
        {"kcuu1", 126, 0, true},      {"kcud1", 125, 0, true},  {"kcub1", 123, 0, true},
        {"kcuf1", 124, 0, true},      {"khome", 115, 0, true},  {"kend", 119, 0, true},
        {"kf1", 122, 0, false},       {"kf4", 118, 0, false},   {"kf5", 96, 0, false},
        {"kf12", 111, 0, false},      {"kdch1", 117, 0, false}, {"kcbt", 48, shift, false},
        {"kpp", 116, 0, false},       {"knp", 121, 0, false},   {"kbs", 51, 0, false},
        {"kLFT5", 123, control, false}, {"kRIT3", 124, option, false}, {"kUP", 126, shift, false},
        {"kLFT5", 123, control, true},
    };
    for (const auto& c : cases) {
        const auto expected = caps.find(c.capability);
        ASSERT_NE(expected, caps.end()) << c.capability;
        EXPECT_EQ(press(c.code, c.modifiers, c.applicationCursor), expected->second) << c.capability;
    }
}

TEST(TerminalKeys, SpecialKeySequencesAndModes) {
    EXPECT_EQ(allTerminalKeys().size(), 27u);
    for (TerminalKey key : allTerminalKeys()) {
        const bool cursor = key == TerminalKey::up || key == TerminalKey::down || key == TerminalKey::left ||
                            key == TerminalKey::right || key == TerminalKey::home || key == TerminalKey::end;
        EXPECT_EQ(bytes(key, false) != bytes(key, true), cursor) << rawValue(key);
        EXPECT_EQ(terminalKeyNamed(rawValue(key)), key);
    }
    EXPECT_EQ(bytes(TerminalKey::insert, false), b("\x1b[2~"));
    EXPECT_EQ(bytes(TerminalKey::f11, true), b("\x1b[23~"));
    EXPECT_FALSE(terminalKeyNamed("Escape"));
    EXPECT_FALSE(terminalKeyNamed(""));
    EXPECT_FALSE(terminalKeyNamed("f13"));
    // No key code gives insert.
    for (std::uint32_t code = 0; code < 512; ++code)
        for (std::uint8_t mods : {0, int(function), int(shift)})
            EXPECT_NE(TerminalKeyTranslator::terminalKey(static_cast<std::uint16_t>(code), KeyModifiers(mods)),
                      TerminalKey::insert);
    // JSON by raw value.
    EXPECT_EQ(coding::encode(TerminalKey::pageDown).value(), b("\"pageDown\""));
    EXPECT_FALSE(coding::decode<TerminalKey>(b("\"PageDown\"")));
}

TEST(TerminalKeys, KeyPressTable) {
    struct Case {
        std::uint16_t code;
        std::uint8_t modifiers;
        bool app;
        std::optional<Bytes> expected;
    };
    const std::optional<Bytes> none;
    const Case cases[] = {
        // Tab and back-tab: shift is part of the key, so it adds no parameter.
        {48, shift, false, b("\x1b[Z")},
        {48, shift | option, false, b("\x1b\x1b[Z")},
        {48, shift | control, false, b("\x1b[Z")},
        // Function makes Delete and the arrows their extended twins, in both cursor modes.
        {51, function, false, b("\x1b[3~")},
        {126, function, false, b("\x1b[5~")},
        {126, function, true, b("\x1b[5~")},
        {123, function, true, b("\x1bOH")},
        {126, 0, true, b("\x1bOA")},
        {126, control, true, b("\x1b[1;5A")},
        {115, shift | option | control, false, b("\x1b[1;8H")},
        {116, control, false, b("\x1b[5~")},
        {36, option, false, b("\x1b\r")},
        {76, 0, false, b("\r")},
        {53, option, false, b("\x1b\x1b")},
        // Command shortcuts never reach the shell.
        {0, command, false, none},
        {123, command, false, none},
        {36, command, false, none},
        // The a key with every modifier that matters.
        {0, 0, false, b("a")},
        {0, shift, false, b("A")},
        {0, caps, false, b("A")},
        {0, caps | shift, false, b("a")},
        {0, control, false, b("\x01")},
        {0, control | caps, false, b("\x01")},
        {0, option, false, b("\x1b" "a")},
        {0, control | option, false, b("\x1b\x01")},
        // Caps lock changes letters only.
        {18, caps, false, b("1")},
        {18, shift, false, b("!")},
        // Control bytes of digits and punctuation, through their labels.
        {49, control, false, Bytes{0x00}},
        {49, shift | caps, false, b(" ")},
        {19, control, false, Bytes{0x00}},
        {19, control | shift, false, Bytes{0x00}},
        {22, control, false, Bytes{0x1E}},
        {27, control, false, Bytes{0x1F}},
        {44, control | shift, false, Bytes{0x7F}},
        {44, control, false, b("/")},
        {18, control, false, b("1")},
        {33, control, false, Bytes{0x1B}},
        // Keys outside the table: keypad digits, space-less codes, the Windows key.
        {83, 0, false, none},
        {256, 0, false, none},
        {57, 0, false, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(press(c.code, c.modifiers, c.app), c.expected)
            << "key " << c.code << " modifiers " << int(c.modifiers) << (c.app ? " app" : "");
}

TEST(TerminalKeys, ControlBytes) {
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"a", 1},    {"Z", 26},   {" ", 0},    {"@", 0},    {"[", 0x1B}, {"\\", 0x1C}, {"]", 0x1D},
        {"^", 0x1E}, {"_", 0x1F}, {"?", 0x7F}, {"8", 0x7F}, {"/", {}},   {"1", {}},    {"ab", {}},
        {"", {}},    {"e\xCC\x81", {}},        {"\xC3\xA9", {}},
    };
    for (const auto& [character, expected] : cases) EXPECT_EQ(controlByte(character), expected) << character;
}

TEST(TerminalKeys, MessagesAndTheCharacterTable) {
    using wire::WireMessage;
    EXPECT_EQ(TerminalKeyTranslator::bytes(WireMessage(wire::msg::TypeText{""}), false), std::nullopt);
    EXPECT_EQ(TerminalKeyTranslator::bytes(WireMessage(wire::msg::TypeText{"\xC3\xA9"}), false), b("\xC3\xA9"));
    EXPECT_EQ(TerminalKeyTranslator::bytes(WireMessage(wire::msg::KeyDown{126, KeyModifiers()}), true), b("\x1bOA"));
    EXPECT_EQ(TerminalKeyTranslator::bytes(WireMessage(wire::msg::KeyUp{0, KeyModifiers()}), false), std::nullopt);
    EXPECT_EQ(TerminalKeyTranslator::bytes(WireMessage(wire::msg::Ping{}), false), std::nullopt);

    const auto& table = input::ansiKeysByCharacter();
    EXPECT_EQ(table.size(), 47u);
    std::set<std::string> labels;
    for (const auto& [code, key] : table) {
        EXPECT_EQ(code, key.keyCode);
        labels.insert(key.label);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"`", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "=",
                                             "q", "w", "e", "r", "t", "y", "u", "i", "o", "p", "[", "]", "\\",
                                             "a", "s", "d", "f", "g", "h", "j", "k", "l", ";", "'",
                                             "z", "x", "c", "v", "b", "n", "m", ",", ".", "/"}));
}

}  // namespace
}  // namespace qm::console
