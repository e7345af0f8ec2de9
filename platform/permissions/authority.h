// Whether this process may do an action, as the system's authority (polkit, on the system bus)
// answers: CheckAuthorization for this process (its id, start time and user), optionally letting
// an authentication agent ask the person first. Stands where the platform's local
// authentication stood.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qm::platform_permissions {

enum class Authorization {
    authorized,
    notAuthorized,  // the authority said no, or the person declined
    noAuthority,    // no authority answered (no system bus, polkitd not running, no answer in time)
};

// Asks about `action` (an action id installed with the program); `done` is told once: on the
// bus's thread (platform/dbus) when the authority was asked, at once on the calling thread when
// there is no system bus to ask on. `limit` bounds the wait, a person's typing included.
void checkAuthorization(const std::string& action, bool allowInteraction, std::chrono::milliseconds limit,
                        std::function<void(Authorization)> done);

}  // namespace qm::platform_permissions
