#include "host/services/host_services.h"

namespace qm::host::services {

void installFiles(HostServices&) {}

}  // namespace qm::host::services
