// Value types of the input messages: modifier keys, mouse buttons and named Mac actions.
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/coding/json_coding.h"

namespace qm::wire {

// The modifier keys held with a key event, one bit each. Bit 0x80 has no name and is kept
// unchanged.
struct KeyModifiers {
    std::uint8_t rawValue = 0;

    static constexpr std::uint8_t shift = 0x01;
    static constexpr std::uint8_t control = 0x02;
    static constexpr std::uint8_t option = 0x04;
    static constexpr std::uint8_t command = 0x08;
    static constexpr std::uint8_t function = 0x10;
    static constexpr std::uint8_t capsLock = 0x20;
    // The Windows key of a PC host.
    static constexpr std::uint8_t windows = 0x40;
    // Every modifier that makes a key press a shortcut: control, option, command, function, windows.
    static constexpr std::uint8_t shortcut = 0x5E;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(std::uint8_t raw) : rawValue(raw) {}
    static constexpr KeyModifiers of(std::initializer_list<std::uint8_t> members) {
        std::uint8_t raw = 0;
        for (auto m : members) raw |= m;
        return KeyModifiers(raw);
    }

    constexpr bool contains(std::uint8_t member) const { return (rawValue & member) == member; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr KeyModifiers unionWith(KeyModifiers o) const { return KeyModifiers(rawValue | o.rawValue); }
    constexpr KeyModifiers intersection(KeyModifiers o) const { return KeyModifiers(rawValue & o.rawValue); }
    constexpr KeyModifiers symmetricDifference(KeyModifiers o) const { return KeyModifiers(rawValue ^ o.rawValue); }
    constexpr KeyModifiers subtracting(KeyModifiers o) const { return KeyModifiers(rawValue & ~o.rawValue); }
    constexpr bool isSubset(KeyModifiers o) const { return (rawValue & ~o.rawValue) == 0; }
    constexpr bool isSuperset(KeyModifiers o) const { return o.isSubset(*this); }
    constexpr bool isDisjoint(KeyModifiers o) const { return (rawValue & o.rawValue) == 0; }
    constexpr void formUnion(KeyModifiers o) { rawValue |= o.rawValue; }
    constexpr void formIntersection(KeyModifiers o) { rawValue &= o.rawValue; }
    constexpr void formSymmetricDifference(KeyModifiers o) { rawValue ^= o.rawValue; }
    constexpr void subtract(KeyModifiers o) { rawValue &= static_cast<std::uint8_t>(~o.rawValue); }
    // Adds the member; reports whether none of it was present before, with the member.
    constexpr std::pair<bool, KeyModifiers> insert(std::uint8_t member) {
        bool absent = (rawValue & member) == 0;
        rawValue |= member;
        return {absent, KeyModifiers(member)};
    }
    // Removes the member; gives the part of it that was present, or nothing.
    constexpr std::optional<KeyModifiers> remove(std::uint8_t member) {
        std::uint8_t present = rawValue & member;
        rawValue &= static_cast<std::uint8_t>(~member);
        return present ? std::optional(KeyModifiers(present)) : std::nullopt;
    }
    // Adds the member; gives the part of it that was already present, or nothing.
    constexpr std::optional<KeyModifiers> update(std::uint8_t member) {
        std::uint8_t present = rawValue & member;
        rawValue |= member;
        return present ? std::optional(KeyModifiers(present)) : std::nullopt;
    }

    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;
};

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };
std::optional<MouseButton> mouseButtonFromRaw(std::uint8_t raw);

enum class MacAction {
    missionControl, appExpose, spotlight, showDesktop, nextSpace, previousSpace, lockScreen,
    sleepDisplay, closeWindow, minimizeWindow, hideApp, quitApp, forceQuit, volumeUp, volumeDown,
    mute, playPause, nextTrack, previousTrack, brightnessUp, brightnessDown, appSwitcher,
    dictation, doNotDisturb, launchpad, pageBack, pageForward, notificationCenter,
};

void describe(std::string& out, KeyModifiers value);
void describe(std::string& out, MouseButton value);

}  // namespace qm::wire

namespace qm::coding {

template <>
struct EnumNames<wire::MacAction> {
    static constexpr std::array<std::string_view, 28> names{
        "missionControl", "appExpose",     "spotlight",     "showDesktop",    "nextSpace",
        "previousSpace",  "lockScreen",    "sleepDisplay",  "closeWindow",    "minimizeWindow",
        "hideApp",        "quitApp",       "forceQuit",     "volumeUp",       "volumeDown",
        "mute",           "playPause",     "nextTrack",     "previousTrack",  "brightnessUp",
        "brightnessDown", "appSwitcher",   "dictation",     "doNotDisturb",   "launchpad",
        "pageBack",       "pageForward",   "notificationCenter",
    };
};

template <>
struct Coding<wire::KeyModifiers> {
    static void write(Writer& w, wire::KeyModifiers v) { w.unsignedInteger(v.rawValue); }
    static wire::KeyModifiers read(Reader& r) { return wire::KeyModifiers(static_cast<std::uint8_t>(r.unsignedInteger(255))); }
};

template <>
struct Coding<wire::MouseButton> {
    static void write(Writer& w, wire::MouseButton v) { w.unsignedInteger(static_cast<std::uint8_t>(v)); }
    static wire::MouseButton read(Reader& r);
};

}  // namespace qm::coding

template <>
struct std::hash<qm::wire::KeyModifiers> {
    std::size_t operator()(qm::wire::KeyModifiers m) const { return std::hash<std::uint8_t>{}(m.rawValue); }
};
