/*
 * Maps a virtual key code to an evdev code by one table lookup, and to an X keycode by adding a
 * fixed offset. The table is built at compile time and never changes, so both lookups depend only
 * on their argument. Keys without a counterpart come back as nothing, which callers must check.
 */
#include "host/services/input/key_codes.h"

#include <array>

#include "kit/input/host_platform.h"

namespace qm::host {

namespace {

// Indexed by virtual key code 0-127; 0 means no key. Command is Super (the Meta keys), Option is
// Alt, Control is Control; Help sits where Insert does.
constexpr std::array<std::uint16_t, 128> table = [] {
    // Starts all zero, so every code not set below, such as 63, reads as no key. Zero marks the
    // value, not the index: code 0 is a real key and maps to 30. Because the table is constexpr,
    // an index past 127 would not compile.
    std::array<std::uint16_t, 128> t{};
    auto set = [&](int vk, std::uint16_t ev) { t[static_cast<std::size_t>(vk)] = ev; };
    // Letters.
    set(0, 30); set(1, 31); set(2, 32); set(3, 33); set(4, 35); set(5, 34); set(6, 44); set(7, 45);
    set(8, 46); set(9, 47); set(11, 48); set(12, 16); set(13, 17); set(14, 18); set(15, 19); set(16, 21);
    set(17, 20); set(31, 24); set(32, 22); set(34, 23); set(35, 25); set(37, 38); set(38, 36); set(40, 37);
    set(45, 49); set(46, 50);
    // Digits and punctuation.
    set(18, 2); set(19, 3); set(20, 4); set(21, 5); set(23, 6); set(22, 7); set(26, 8); set(28, 9);
    set(25, 10); set(29, 11); set(27, 12); set(24, 13); set(33, 26); set(30, 27); set(42, 43); set(41, 39);
    set(39, 40); set(50, 41); set(43, 51); set(47, 52); set(44, 53); set(10, 86);
    // Editing and whitespace.
    set(36, 28); set(48, 15); set(49, 57); set(51, 14); set(53, 1); set(117, 111); set(114, 110);
    // Modifiers.
    set(54, 126); set(55, 125); set(56, 42); set(57, 58); set(58, 56); set(59, 29); set(60, 54); set(61, 100);
    set(62, 97);
    // Function keys.
    set(122, 59); set(120, 60); set(99, 61); set(118, 62); set(96, 63); set(97, 64); set(98, 65); set(100, 66);
    set(101, 67); set(109, 68); set(103, 87); set(111, 88); set(105, 183); set(107, 184); set(113, 185);
    set(106, 186); set(64, 187); set(79, 188); set(80, 189); set(90, 190);
    // Navigation.
    set(115, 102); set(116, 104); set(119, 107); set(121, 109); set(123, 105); set(124, 106); set(125, 108);
    set(126, 103);
    // Keypad.
    set(65, 83); set(67, 55); set(69, 78); set(71, 69); set(75, 98); set(76, 96); set(78, 74); set(81, 117);
    set(82, 82); set(83, 79); set(84, 80); set(85, 81); set(86, 75); set(87, 76); set(88, 77); set(89, 71);
    set(91, 72); set(92, 73);
    // Volume keys, the context-menu key and the Japanese keyboard's extra keys.
    set(72, 115); set(73, 114); set(74, 113); set(110, 127); set(93, 124); set(94, 89); set(95, 121);
    return t;
}();

constexpr std::uint16_t evdevLeftMeta = 125;
// For example, code 8 is evdev 46 and so X keycode 54.
constexpr unsigned evdevToX = 8;

}  // namespace

std::optional<std::uint16_t> evdevKeyCode(std::uint16_t virtualKeyCode) {
    // Answered before the table is consulted, so this key needs no entry in it.
    if (virtualKeyCode == input::PCKey::windows) return evdevLeftMeta;
    // The size test must come first, as codes of 128 and above would read past the table.
    if (virtualKeyCode >= table.size() || table[virtualKeyCode] == 0) return std::nullopt;
    return table[virtualKeyCode];
}

// An absent key stays absent: the offset is added only to a real evdev code, so 8 itself is never
// returned.
std::optional<unsigned> xKeycode(std::uint16_t virtualKeyCode) {
    auto ev = evdevKeyCode(virtualKeyCode);
    if (!ev) return std::nullopt;
    return *ev + evdevToX;
}

}  // namespace qm::host
