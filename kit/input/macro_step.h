// One step of a macro that a remote control plays to the controlled computer with one tap: a key
// combination, a named action, typed text, a stored snippet, an application launch or a pause.
// Stored as JSON {"<case>": {<fields>}}; a macro is an array of steps in playing order. Plain
// value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "kit/coding/json_coding.h"
#include "kit/input/payload_cases.h"
#include "kit/wire/input_types.h"

namespace qm::input {

// The payloads of the step's cases, one record each; shortcut commands share the first five.
struct KeysCase {
    std::uint16_t keyCode = 0;
    wire::KeyModifiers modifiers;
    static constexpr std::string_view codingName = "keys";
    static constexpr auto codingFields() {
        using Self = KeysCase;
        return coding::fieldList(QM_FIELD("keyCode", keyCode), QM_FIELD("modifiers", modifiers));
    }
    QM_RECORD_EQUALITY(KeysCase)
};
struct ActionCase {
    wire::MacAction action = wire::MacAction::missionControl;
    static constexpr std::string_view codingName = "action";
    static constexpr auto codingFields() {
        using Self = ActionCase;
        return coding::fieldList(QM_FIELD("_0", action));
    }
    QM_RECORD_EQUALITY(ActionCase)
};
struct TextCase {
    std::string text;
    static constexpr std::string_view codingName = "text";
    static constexpr auto codingFields() {
        using Self = TextCase;
        return coding::fieldList(QM_FIELD("_0", text));
    }
    QM_RECORD_EQUALITY(TextCase)
};
struct SnippetCase {
    coding::Uuid id;
    static constexpr std::string_view codingName = "snippet";
    static constexpr auto codingFields() {
        using Self = SnippetCase;
        return coding::fieldList(QM_FIELD("id", id));
    }
    QM_RECORD_EQUALITY(SnippetCase)
};
struct LaunchAppCase {
    std::string bundleID;
    std::string name;  // shown in lists; never sent
    static constexpr std::string_view codingName = "launchApp";
    static constexpr auto codingFields() {
        using Self = LaunchAppCase;
        return coding::fieldList(QM_FIELD("bundleID", bundleID), QM_FIELD("name", name));
    }
    QM_RECORD_EQUALITY(LaunchAppCase)
};
struct WaitCase {
    double seconds = 0;  // read unchanged; limited when played
    static constexpr std::string_view codingName = "wait";
    static constexpr auto codingFields() {
        using Self = WaitCase;
        return coding::fieldList(QM_FIELD("seconds", seconds));
    }
    QM_RECORD_EQUALITY(WaitCase)
};

struct MacroStep {
    using Keys = KeysCase;
    using Action = ActionCase;
    using Text = TextCase;
    using Snippet = SnippetCase;
    using LaunchApp = LaunchAppCase;
    using Wait = WaitCase;

    using Value = std::variant<Keys, Action, Text, Snippet, LaunchApp, Wait>;
    Value value;

    static constexpr std::size_t maxSteps = 50;  // the most steps one macro plays
    static constexpr double maxWait = 30.0;      // seconds, the longest pause of one step

    static MacroStep keys(std::uint16_t keyCode, wire::KeyModifiers modifiers) { return {Keys{keyCode, modifiers}}; }
    static MacroStep action(wire::MacAction action) { return {Action{action}}; }
    static MacroStep text(std::string text) { return {Text{std::move(text)}}; }
    static MacroStep snippet(const coding::Uuid& id) { return {Snippet{id}}; }
    static MacroStep launchApp(std::string bundleID, std::string name) {
        return {LaunchApp{std::move(bundleID), std::move(name)}};
    }
    static MacroStep wait(double seconds) { return {Wait{seconds}}; }

    // Launching an application is carried out by the host application itself.
    bool needsHost() const { return std::holds_alternative<LaunchApp>(value); }

    // One line for lists: the key chord as the desktop takes it (Ctrl+C), the action's built-in button title, "Type “…”",
    // "Type a snippet", "Open " + name, or "Wait 1.5 s" in the user's locale.
    std::string summary() const;

    friend bool operator==(const MacroStep&, const MacroStep&) = default;
};

}  // namespace qm::input

namespace qm::coding {
template <>
struct Coding<input::MacroStep> {
    static void write(Writer& w, const input::MacroStep& v) { input::writePayloadCase(w, v.value); }
    static input::MacroStep read(Reader& r) { return {input::readPayloadCase<input::MacroStep::Value>(r)}; }
};
}  // namespace qm::coding

template <>
struct std::hash<qm::input::MacroStep> {
    std::size_t operator()(const qm::input::MacroStep& step) const { return qm::input::payloadCaseHash(step.value); }
};
