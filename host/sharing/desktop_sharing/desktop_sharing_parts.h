// Desktop sharing as the host's services hold it, for the program's windows and the host driver:
// the model, and where the person is shown a question (the program opens the Desktop Access
// window). The services fill it; the windows take it without knowing the services. Main executor.
#pragma once

#include "kit/wire/screen_types.h"

#include <functional>
#include <memory>
#include <vector>

namespace qm::host::desktop {

class DesktopSharing;

struct DesktopSharingParts {
    std::shared_ptr<DesktopSharing> model;
    // Brings the Desktop Access window forward; called with every new question. Empty: only the
    // attention request and the log line.
    std::function<void()> presentAccess;
    // The displays this computer can share (its private windows left out).
    std::function<std::vector<wire::DisplayInfo>()> displays;
};

}  // namespace qm::host::desktop
