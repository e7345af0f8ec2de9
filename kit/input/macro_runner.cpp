#include "kit/input/macro_runner.h"

#include <algorithm>
#include <cmath>

namespace qm::input {

std::chrono::milliseconds MacroRunner::waitDuration(double seconds) {
    // NaN would survive the clamp and make the conversion to an integer undefined.
    if (std::isnan(seconds)) return std::chrono::milliseconds(0);
    const double clamped = std::clamp(seconds, 0.0, MacroStep::maxWait);
    return std::chrono::milliseconds(static_cast<std::int64_t>(clamped * 1000.0));
}

namespace {

// What one step sends, in order; nothing for the steps played through other functions.
std::vector<wire::WireMessage> messagesOf(const MacroStep& step) {
    std::vector<wire::WireMessage> out;
    if (const auto* keys = std::get_if<MacroStep::Keys>(&step.value)) {
        out.emplace_back(wire::msg::KeyDown{keys->keyCode, keys->modifiers});
        out.emplace_back(wire::msg::KeyUp{keys->keyCode, keys->modifiers});
    } else if (const auto* action = std::get_if<MacroStep::Action>(&step.value)) {
        out.emplace_back(wire::msg::Action{action->action});
    } else if (const auto* text = std::get_if<MacroStep::Text>(&step.value)) {
        out.emplace_back(wire::msg::TypeText{text->text});
    } else if (const auto* launch = std::get_if<MacroStep::LaunchApp>(&step.value)) {
        out.emplace_back(wire::msg::LaunchApp{launch->bundleID});  // the name is for lists only
    }
    return out;
}

}  // namespace

runtime::Task<void> MacroRunner::run(std::vector<MacroStep> steps, Send send, TypeSnippet typeSnippet, Sleep sleep) {
    if (steps.size() > MacroStep::maxSteps) steps.resize(MacroStep::maxSteps);
    bool first = true;
    for (const MacroStep& step : steps) {
        if (co_await runtime::isCancelled()) co_return;
        if (!first) {
            // Each call's task is made before it is awaited, so no temporary with a destructor
            // lives across a suspension.
            auto gapTask = sleep(gap);
            if (!co_await std::move(gapTask)) co_return;
        }
        first = false;

        if (const auto* snippet = std::get_if<MacroStep::Snippet>(&step.value)) {
            auto typing = typeSnippet(snippet->id);
            co_await std::move(typing);
        } else if (const auto* wait = std::get_if<MacroStep::Wait>(&step.value)) {
            auto pause = sleep(waitDuration(wait->seconds));
            if (!co_await std::move(pause)) co_return;
        } else {
            for (const auto& message : messagesOf(step)) {
                auto sending = send(message);
                co_await std::move(sending);
            }
        }
    }
}

}  // namespace qm::input
