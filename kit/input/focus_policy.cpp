/*
 * Decides session roles, the limit on open sessions and the next focus purely from the caller's
 * arguments, keeping no state. Focus outranks visibility, and visibility outranks being off
 * screen.
 */
#include "kit/input/focus_policy.h"

#include <algorithm>

#include "kit/coding/json_coding.h"

namespace qm::input {

SessionFocusPolicy::Roles SessionFocusPolicy::roles(const coding::Uuid& id, const std::optional<coding::Uuid>& focused,
                                                    const std::vector<Session>& sessions) {
    if (focused && *focused == id) return {true, true, true, false, 4.0, 120.0};
    const auto entry = std::find_if(sessions.begin(), sessions.end(), [&](const Session& s) { return s.id == id; });
    if (entry != sessions.end() && entry->visible) return {false, false, false, false, 4.0, 120.0};
    // A session missing from the list counts as off screen too: video paused, a retry every 15
    // seconds, no time limit.
    return {false, false, false, true, 15.0, std::nullopt};
}

bool SessionFocusPolicy::canOpenAnother(std::size_t openCount, bool isPad) {
    // The count excludes the session about to open: on a phone 3 allows another, 4 does not.
    return openCount < (isPad ? maxOpenOnPad : maxOpenOnPhone);
}

std::optional<coding::Uuid> SessionFocusPolicy::next(const coding::Uuid& current,
                                                     const std::vector<coding::Uuid>& history,
                                                     const std::vector<coding::Uuid>& open) {
    const auto isOpen = [&](const coding::Uuid& id) { return std::find(open.begin(), open.end(), id) != open.end(); };
    // Walks from newest to oldest, skipping closed sessions. With history A, B, C, current C and
    // only A and C open, the result is A.
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (*it != current && isOpen(*it)) return *it;
    for (const auto& id : open)
        if (id != current) return id;
    return std::nullopt;
}

}  // namespace qm::input

std::size_t std::hash<qm::input::SessionFocusPolicy::Session>::operator()(
    const qm::input::SessionFocusPolicy::Session& s) const {
    // Mixes in both fields that equality compares, so equal sessions hash alike.
    std::size_t seed = 0;
    qm::coding::hashValue(seed, s.id);
    qm::coding::hashCombine(seed, s.visible);
    return seed;
}
