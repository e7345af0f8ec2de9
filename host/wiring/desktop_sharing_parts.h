// Where the services keep desktop sharing's parts (host/sharing/desktop_sharing/
// desktop_sharing_parts.h), for the program's windows and the host driver. Main executor.
#pragma once

#include "host/sharing/desktop_sharing/desktop_sharing_parts.h"

namespace qm::host::services {

class HostServices;

using desktop::DesktopSharingParts;

// The parts installDesktopSharing made for these services; null before it ran or when it could not.
DesktopSharingParts* desktopSharingParts(HostServices& services);

}  // namespace qm::host::services
