// The virtual keyboard's map: the X keycodes the input poster sends type what they type on an
// X server with the evdev rules, characters are found with the modifiers they need, and
// characters no key types get spare keys that the map's text then binds.
#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>

#include "platform/wayland/keymap.h"

namespace qm::platform_wayland {
namespace {

TEST(Keymap, FindsTheKeysAndModifiersOfCharacters) {
    std::string problem;
    auto map = Keymap::fromLayout("us", &problem);
    ASSERT_TRUE(map) << problem;
    struct Case {
        std::uint32_t keysym;
        unsigned keycode;
        std::size_t modifiers;
    };
    // X keycodes of a pc105 keyboard with the evdev rules: a is 38, A the same with Shift (50),
    // Return 36, space 65, ! is Shift+1 (10).
    for (const auto& c : {Case{XKB_KEY_a, 38, 0}, Case{XKB_KEY_A, 38, 1}, Case{XKB_KEY_Return, 36, 0},
                          Case{XKB_KEY_space, 65, 0}, Case{XKB_KEY_exclam, 10, 1}, Case{XKB_KEY_Shift_L, 50, 0}}) {
        const auto place = map->find(c.keysym);
        ASSERT_TRUE(place) << std::hex << c.keysym;
        EXPECT_EQ(place->keycode, c.keycode) << std::hex << c.keysym;
        EXPECT_EQ(place->modifiers.size(), c.modifiers) << std::hex << c.keysym;
        if (c.modifiers == 1) {
            EXPECT_EQ(place->modifiers[0], 50u);
        }
    }
    // On a German keyboard @ is AltGr+Q: the third level, through ISO_Level3_Shift.
    auto german = Keymap::fromLayout("de", &problem);
    ASSERT_TRUE(german) << problem;
    const auto at = german->find(XKB_KEY_at);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->keycode, 24u);
    ASSERT_EQ(at->modifiers.size(), 1u);
    EXPECT_EQ(at->modifiers[0], german->find(XKB_KEY_ISO_Level3_Shift)->keycode);
    EXPECT_FALSE(Keymap::fromLayout("no-such-layout"));
}

// Texts that crash xkbcommon 1.5 inside its parser (the first, found by fuzzing, writes through a
// null pointer) or make it take gigabytes (a keycode of 133333311: 6.7 GB) are refused with a
// reason; the same shapes in a comment or a string are not, nor a keycode at the limit.
TEST(Keymap, RefusesTheShapesXkbcommonCrashesOnAndReadsTheirLikeInCommentsAndStrings) {
    const std::string whole = "xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { }; xkb_compat { }; ";
    const auto keycode = [](const std::string& value) {
        return "xkb_keymap { xkb_keycodes { <A> = " + value +
               "; }; xkb_types { }; xkb_compat { }; xkb_symbols { key <A> { [a] }; }; };";
    };
    for (const std::string& text : {std::string("xkb_keycodes{key<>{,[]"), std::string("xkb_symbols { key <A> { ,[a] }; };"),
                                   whole + "xkb_symbols { key <A> { vmods = [] }; }; };",
                                   whole + "xkb_symbols { key <A> { repeat = [\n  # none\n ] }; }; };",
                                   keycode("133333311"), keycode("65536"), keycode("0x7ffffff"), keycode("0X10000"),
                                   keycode("99999999999999999999999")}) {
        std::string problem;
        EXPECT_FALSE(Keymap::fromText(text, &problem)) << text;
        EXPECT_NE(problem.find("xkbcommon cannot read safely"), std::string::npos) << text;
    }
    // Read up to the limit; only keys up to 255 can be sent, so only those are found.
    for (const std::string value : {"200", "0xc8", "65535", "0xffff"}) {
        std::string problem;
        auto map = Keymap::fromText(keycode(value), &problem);
        ASSERT_TRUE(map) << value << ": " << problem;
        const auto a = map->find(XKB_KEY_a);
        EXPECT_EQ(a.has_value(), std::stoul(value, nullptr, 0) == 200) << value;
        if (a) {
            EXPECT_EQ(a->keycode, 200u);
        }
    }
    auto us = Keymap::fromLayout("us");
    ASSERT_TRUE(us);
    std::string text = us->text();
    const auto symbols = text.find("xkb_symbols");
    ASSERT_NE(symbols, std::string::npos);
    const auto body = text.find('{', symbols) + 1;
    text.insert(body, "\n    // key <A> { , [a] }; vmods = [];\n    # { , [] }\n    name[Group1] = \"{ , [] }\";\n");
    std::string problem;
    auto commented = Keymap::fromText(text, &problem);
    ASSERT_TRUE(commented) << problem;
    EXPECT_EQ(commented->find(XKB_KEY_a)->keycode, 38u);
}

TEST(Keymap, BindsSpareKeysToCharactersNoKeyTypes) {
    auto map = Keymap::fromLayout("us");
    ASSERT_TRUE(map);
    const std::uint32_t euro = XKB_KEY_EuroSign, snowman = 0x1002603;
    EXPECT_FALSE(map->find(euro));
    const auto before = map->text();
    const auto key = map->bindSpare(euro);
    ASSERT_TRUE(key);
    EXPECT_NE(map->text(), before);
    const auto found = map->find(euro);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->keycode, *key);
    EXPECT_TRUE(found->modifiers.empty());
    // Another character gets another key; the first keeps its own.
    const auto second = map->bindSpare(snowman);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *key);
    EXPECT_EQ(map->find(euro)->keycode, *key);
    EXPECT_EQ(map->find(snowman)->keycode, *second);
    // The text is a keymap xkbcommon reads back to the same keys.
    auto reread = Keymap::fromText(map->text());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->find(snowman)->keycode, *second);
    EXPECT_EQ(reread->find(XKB_KEY_a)->keycode, 38u);
    // Many more characters than spare keys: the oldest binding gives way, the newest always holds.
    for (std::uint32_t c = 0x1000400; c < 0x1000400 + 80; ++c) {
        const auto spare = map->bindSpare(c);
        ASSERT_TRUE(spare) << std::hex << c;
        EXPECT_EQ(map->find(c)->keycode, *spare);
    }
    EXPECT_FALSE(map->find(euro));
    map->releaseSpares();
    EXPECT_EQ(map->text(), before);
    EXPECT_FALSE(map->hasSpareBindings());
}

// A map that would give a spare key a type whose first level only Shift reaches (here a default
// type at the end of its symbols, which the spare's line would take) types nothing with the key
// alone: the binding is refused and the map keeps what it had.
TEST(Keymap, RefusesASpareBindingTheKeyAloneWouldNotType) {
    auto us = Keymap::fromLayout("us");
    ASSERT_TRUE(us);
    std::string text = us->text();
    const auto types = text.find("xkb_types");
    ASSERT_NE(types, std::string::npos);
    text.insert(text.find('{', types) + 1,
                "\n\ttype \"SHIFTED_FIRST\" { modifiers= Shift; map[Shift]= 1; map[None]= 2; };");
    const auto symbols = text.find("xkb_symbols");
    ASSERT_NE(symbols, std::string::npos);
    text.insert(text.find("\n};", symbols) + 1, "\tkey.type= \"SHIFTED_FIRST\";\n");
    std::string problem;
    auto map = Keymap::fromText(text, &problem);
    ASSERT_TRUE(map) << problem;
    EXPECT_FALSE(map->bindSpare(XKB_KEY_EuroSign));
    EXPECT_FALSE(map->find(XKB_KEY_EuroSign));
    EXPECT_TRUE(map->text() == text);
    EXPECT_FALSE(map->hasSpareBindings());
    EXPECT_EQ(map->find(XKB_KEY_a)->keycode, 38u);
}

TEST(Keymap, FollowsTheModifiersOfKeysHeld) {
    auto map = Keymap::fromLayout("us");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->modifiers(), Keymap::Modifiers{});
    const auto shifted = map->press(50, true);
    EXPECT_NE(shifted.depressed, 0u);
    const auto both = map->press(37, true);  // and Control
    EXPECT_NE(both.depressed, shifted.depressed);
    map->press(50, false);
    map->press(37, false);
    EXPECT_EQ(map->modifiers().depressed, 0u);
    // Caps Lock locks until pressed again.
    map->press(66, true);
    map->press(66, false);
    EXPECT_NE(map->modifiers().locked, 0u);
    // A spare binding keeps what is held.
    map->press(50, true);
    ASSERT_TRUE(map->bindSpare(XKB_KEY_EuroSign));
    EXPECT_EQ(map->modifiers().depressed, shifted.depressed);
}

}  // namespace
}  // namespace qm::platform_wayland
