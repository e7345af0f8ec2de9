#include "host/services/host_services.h"

namespace qm::host::services {

void installDesktopSession(HostServices&) {}

}  // namespace qm::host::services
