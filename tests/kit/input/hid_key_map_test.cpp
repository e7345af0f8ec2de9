// A hardware keyboard's usages to Mac key codes, and the key messages its presses make.
#include "kit/input/hid_key_map.h"

#include <gtest/gtest.h>

using qm::input::HardwareKeyboardState;
namespace HIDKeyMap = qm::input::HIDKeyMap;
namespace msg = qm::wire::msg;
using Mods = qm::wire::KeyModifiers;

TEST(HIDKeyMap, TableHolds122PairsAndSpotChecksHold) {
    EXPECT_EQ(HIDKeyMap::usages().size(), 122u);
    const std::vector<std::pair<std::int64_t, std::optional<std::uint16_t>>> cases = {
        {4, 0},     {6, 8},     {29, 6},    {30, 18},   {39, 29},   {40, 36},   {41, 53},  {43, 48},
        {50, 42},   {57, 57},   {58, 122},  {69, 111},  {70, 105},  {73, 114},  {79, 124}, {82, 126},
        {83, 71},   {88, 76},   {89, 83},   {96, 91},   {97, 92},   {98, 82},   {100, 10}, {103, 81},
        {104, 105}, {108, 64},  {111, 90},  {127, 74},  {133, 95},  {135, 94},  {145, 102}, {224, 59},
        {227, 55},  {231, 54},  {0, std::nullopt},      {101, std::nullopt},    {112, std::nullopt},
        {126, std::nullopt},    {232, std::nullopt},    {-1, std::nullopt},
    };
    for (const auto& [usage, code] : cases) EXPECT_EQ(HIDKeyMap::keyCode(usage), code) << usage;
    EXPECT_EQ(HIDKeyMap::modifier(228), Mods(Mods::control));
    EXPECT_EQ(HIDKeyMap::modifier(229), Mods(Mods::shift));
    EXPECT_EQ(HIDKeyMap::modifier(230), Mods(Mods::option));
    EXPECT_EQ(HIDKeyMap::modifier(227), Mods(Mods::command));
    EXPECT_FALSE(HIDKeyMap::modifier(4));
}

TEST(HardwareKeyboardState, PressesAndReleasesCarryTheModifiersInForce) {
    HardwareKeyboardState keyboard;
    using V = std::vector<qm::wire::WireMessage>;
    EXPECT_EQ(keyboard.press(225), (V{msg::KeyDown{56, Mods(Mods::shift)}}));
    EXPECT_EQ(keyboard.press(4), (V{msg::KeyDown{0, Mods(Mods::shift)}}));
    EXPECT_TRUE(keyboard.press(4).empty()) << "a repeated press sends nothing";
    EXPECT_TRUE(keyboard.press(101).empty());
    EXPECT_TRUE(keyboard.release(5).empty());
    EXPECT_EQ(keyboard.press(224), (V{msg::KeyDown{59, Mods(Mods::shift | Mods::control)}}));
    // Ordinary keys first, then modifiers; each with the flags left after it.
    EXPECT_EQ(keyboard.releaseAll(), (V{msg::KeyUp{0, Mods(Mods::shift | Mods::control)}, msg::KeyUp{59, Mods(Mods::shift)},
                                        msg::KeyUp{56, Mods()}}));

    HardwareKeyboardState remapped(HardwareKeyboardState::Remap{true, true});
    EXPECT_EQ(remapped.press(224), (V{msg::KeyDown{55, Mods(Mods::command)}}));
    EXPECT_EQ(remapped.press(227), (V{msg::KeyDown{256, Mods(Mods::command | Mods::windows)}}));
    remapped.remap = {};
    EXPECT_EQ(remapped.release(224), (V{msg::KeyUp{55, Mods(Mods::command)}})) << "up with the code it went down with";

    HardwareKeyboardState caps;
    caps.press(57);
    caps.release(57);
    EXPECT_TRUE(caps.capsLock);
    EXPECT_EQ(caps.press(4), (V{msg::KeyDown{0, Mods(Mods::capsLock)}}));
    caps.release(4);
    caps.press(57);
    caps.release(57);
    EXPECT_FALSE(caps.capsLock);
}
