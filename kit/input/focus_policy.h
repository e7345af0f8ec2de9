// What each of several open desktop sessions may do: only the focused one receives input, owns
// the clipboard and plays audio; sessions on screen keep their video; sessions off screen pause it
// and reconnect less eagerly. Also how many sessions a phone or a tablet keeps open, and which
// session takes the focus when the focused one closes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kit/coding/uuid.h"

namespace qm::input {

struct SessionFocusPolicy {
    struct Session {
        coding::Uuid id;
        bool visible = false;  // on screen now
        friend bool operator==(const Session&, const Session&) = default;
    };

    struct Roles {
        bool receivesInput = false;
        bool ownsClipboard = false;
        bool playsAudio = false;
        bool videoPaused = false;
        double reconnectInterval = 0;            // seconds between reconnection attempts
        std::optional<double> giveUpAfter;       // seconds of trying; none: never give up
        friend bool operator==(const Roles&, const Roles&) = default;
    };

    static constexpr std::size_t maxOpenOnPhone = 4;
    static constexpr std::size_t maxOpenOnPad = 6;

    // The focused session gets every role whatever the list says; another takes the roles of its
    // first entry in `sessions`.
    static Roles roles(const coding::Uuid& id, const std::optional<coding::Uuid>& focused,
                       const std::vector<Session>& sessions);
    static bool canOpenAnother(std::size_t openCount, bool isPad);
    // The most recent session of the history (oldest first) that is still open and is not
    // `current`; else the first open one that is not `current`; else none.
    static std::optional<coding::Uuid> next(const coding::Uuid& current, const std::vector<coding::Uuid>& history,
                                            const std::vector<coding::Uuid>& open);
};

}  // namespace qm::input

template <>
struct std::hash<qm::input::SessionFocusPolicy::Session> {
    std::size_t operator()(const qm::input::SessionFocusPolicy::Session& s) const;
};
