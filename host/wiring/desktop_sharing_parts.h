// Desktop sharing as the services hold it, for the program's windows and the host driver: the
// model, and where the person is shown a question (the program opens the Desktop Access window).
#pragma once

#include "kit/wire/screen_types.h"

#include <functional>
#include <memory>
#include <vector>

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
    // The displays this computer can share (its private windows left out).
    std::function<std::vector<wire::DisplayInfo>()> displays;
};

// The parts installDesktopSharing made for these services; null before it ran or when it could not.
DesktopSharingParts* desktopSharingParts(HostServices& services);

}  // namespace qm::host::services
