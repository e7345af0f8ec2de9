// Plays a macro to the controlled computer through functions its caller supplies, one step at a
// time with a fixed gap between steps. Runs as a task on the caller's executor; each supplied
// function is awaited before the next call, so the steps arrive in order. Cancelling the task
// stops the run before its next step (or in a gap or wait, through `sleep`).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "kit/input/macro_step.h"
#include "kit/runtime/task.h"
#include "kit/wire/wire_message.h"

namespace qm::input {

struct MacroRunner {
    static constexpr std::chrono::milliseconds gap{80};

    // Delivers one message to the controlled computer.
    using Send = std::function<runtime::Task<void>(wire::WireMessage)>;
    // Types the stored snippet with this id.
    using TypeSnippet = std::function<runtime::Task<void>(coding::Uuid)>;
    // Waits that long; false when the wait failed (cancelled), which ends the run.
    using Sleep = std::function<runtime::Task<bool>(runtime::Duration)>;

    // Plays the first MacroStep::maxSteps steps; stops quietly when cancelled or when `sleep`
    // fails. A key step is its key-down then its key-up; a launch sends the bundle id only.
    static runtime::Task<void> run(std::vector<MacroStep> steps, Send send, TypeSnippet typeSnippet, Sleep sleep);

    // The pause of a wait step: the seconds limited to 0...MacroStep::maxWait, the fraction of a
    // millisecond dropped; a value that is not a number pauses 0 ms.
    static std::chrono::milliseconds waitDuration(double seconds);
};

}  // namespace qm::input
