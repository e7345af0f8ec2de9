// Whether the desktop lets this program record the screen or send input, as the person answered
// (or, on X, as the server allows without asking).
#pragma once

#include <string>

namespace qm::platform_portal {

struct Permission {
    enum class State {
        granted,      // allowed now
        notAsked,     // the system asks the person first (the portal's dialog)
        asking,       // the system's dialog is open
        refused,      // the person said no; asked again only when they ask for it
        failed,       // the last attempt failed (see detail); asked again when the person asks
        unavailable,  // this desktop cannot do it at all (see detail)
    };
    State state = State::unavailable;
    std::string detail;  // why not, for the log and the windows

    bool granted() const { return state == State::granted; }
    friend bool operator==(const Permission&, const Permission&) = default;
};

}  // namespace qm::platform_portal
