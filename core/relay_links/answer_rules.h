// How the owner's answer about the relay service moves forward: the answer a user gives now,
// the stamp for switching the service off here, and which answer wins.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/daemon_config/service_answer.h"

namespace quillmere_net::service {

// True when `candidate` replaces `current`: any answer wins over none, and otherwise the rule
// of `newer` (an identical answer never wins).
bool wins(const Answer& candidate, const std::optional<Answer>& current);

// The answer a user gives at `now`; always wins over `previous`, even when the clock is behind
// its stamp.
Answer given(bool allowed, std::uint64_t now, const std::optional<Answer>& previous);

// The stamp for recording that the service was switched off on this device, never older than
// the answer it overrides.
std::uint64_t off_here_at(std::uint64_t now, const std::optional<Answer>& current);

}  // namespace quillmere_net::service
