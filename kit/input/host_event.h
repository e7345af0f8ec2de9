// One input event for the desktop being driven: pointer moves and buttons, scrolls, keys with
// their modifier flags, typed text, media keys and a few named actions. Produced by the input
// models, consumed by whatever posts input (the local event poster, a remote-screen client).
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/input/geometry.h"
#include "kit/wire/scroll_phase.h"
#include "kit/wire/input_types.h"

namespace qm::input {

struct HostEvent {
    struct MouseMove {
        Point to;
        std::optional<wire::MouseButton> dragging;
        friend bool operator==(const MouseMove&, const MouseMove&) = default;
    };
    struct MouseButton {
        wire::MouseButton button = wire::MouseButton::left;
        bool down = false;
        Point at;
        std::int64_t clickCount = 1;
        friend bool operator==(const MouseButton&, const MouseButton&) = default;
    };
    struct Scroll {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct ScrollPhased {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        ScrollPhase phase = ScrollPhase::changed;
        friend bool operator==(const ScrollPhased&, const ScrollPhased&) = default;
    };
    struct Key {
        std::uint16_t code = 0;
        bool down = false;
        wire::KeyModifiers flags;
        bool autorepeat = false;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text;  // UTF-8
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct SystemKey {
        std::int32_t code = 0;  // 0 sound up, 1 sound down, 2/3 brightness up/down, 7 mute, 16 play, 17 next, 18 previous
        bool down = false;
        friend bool operator==(const SystemKey&, const SystemKey&) = default;
    };
    struct OpenApplication {
        std::string bundleID;
        friend bool operator==(const OpenApplication&, const OpenApplication&) = default;
    };
    struct SleepDisplay {
        friend bool operator==(const SleepDisplay&, const SleepDisplay&) = default;
    };
    // A named action the desktop does its own way (its workspaces, the window in front, …).
    struct DesktopAction {
        wire::MacAction action{};
        friend bool operator==(const DesktopAction&, const DesktopAction&) = default;
    };

    using Value = std::variant<MouseMove, MouseButton, Scroll, ScrollPhased, Key, Text, SystemKey, OpenApplication,
                               SleepDisplay, DesktopAction>;
    Value value;

    static HostEvent mouseMove(Point to, std::optional<wire::MouseButton> dragging = std::nullopt) {
        return {MouseMove{to, dragging}};
    }
    static HostEvent mouseButton(wire::MouseButton b, bool down, Point at, std::int64_t clickCount = 1) {
        return {MouseButton{b, down, at, clickCount}};
    }
    static HostEvent scroll(std::int32_t dx, std::int32_t dy) { return {Scroll{dx, dy}}; }
    static HostEvent scrollPhased(std::int32_t dx, std::int32_t dy, ScrollPhase phase) {
        return {ScrollPhased{dx, dy, phase}};
    }
    static HostEvent key(std::uint16_t code, bool down, wire::KeyModifiers flags = {}, bool autorepeat = false) {
        return {Key{code, down, flags, autorepeat}};
    }
    static HostEvent text(std::string text) { return {Text{std::move(text)}}; }
    static HostEvent systemKey(std::int32_t code, bool down) { return {SystemKey{code, down}}; }
    static HostEvent openApplication(std::string bundleID) { return {OpenApplication{std::move(bundleID)}}; }
    static HostEvent sleepDisplay() { return {SleepDisplay{}}; }
    static HostEvent desktopAction(wire::MacAction action) { return {DesktopAction{action}}; }

    friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

}  // namespace qm::input
