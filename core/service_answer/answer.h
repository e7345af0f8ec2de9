// The owner's answer about the relay service, {allowed, at}, and how answers move forward among
// the owner's devices: which of two is newer, the answer a user gives now, and the stamp for
// switching the service off on one device. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quillmere_net::service {

struct Answer {
    bool allowed = false;
    std::uint64_t at = 0;  // seconds since 1970
    friend bool operator==(const Answer&, const Answer&) = default;
};

// True when `a` is newer than `b`: a larger `at`, or at an equal `at` a refusal over a
// permission.
bool newer(const Answer& a, const Answer& b);

// The newer of two answers, the one that exists, or nothing.
std::optional<Answer> newest(const std::optional<Answer>& a, const std::optional<Answer>& b);

// True when `candidate` replaces `current`: any answer wins over none, and otherwise the rule
// of `newer` (an identical answer never wins).
bool wins(const Answer& candidate, const std::optional<Answer>& current);

// The answer a user gives at `now`; always wins over `previous`, even when the clock is behind
// its stamp (saturating at the largest stamp).
Answer given(bool allowed, std::uint64_t now, const std::optional<Answer>& previous);

// The stamp for recording that the service was switched off on this device, never older than
// the answer it overrides.
std::uint64_t off_here_at(std::uint64_t now, const std::optional<Answer>& current);

}  // namespace quillmere_net::service
