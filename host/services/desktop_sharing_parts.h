// Desktop sharing as the services hold it, for the program's windows and the host driver: the
// model, and where the person is shown a question (the program opens the Desktop Access window).
#pragma once

#include <functional>
#include <memory>

namespace qm::host::desktop {
class DesktopSharing;
}

namespace qm::host::services {

class HostServices;

struct DesktopSharingParts {
    std::shared_ptr<desktop::DesktopSharing> model;
    // Brings the Desktop Access window forward; called with every new question. Empty: only the
    // attention request and the log line.
    std::function<void()> presentAccess;
};

// The parts installDesktopSharing made for these services; null before it ran or when it could not.
DesktopSharingParts* desktopSharingParts(HostServices& services);

}  // namespace qm::host::services
