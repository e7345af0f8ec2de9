#include "host/services/host_services.h"

namespace qm::host::services {

void installConsole(HostServices&) {}

}  // namespace qm::host::services
