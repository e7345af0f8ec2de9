#include "host/services/host_services.h"

namespace qm::host::services {

void installInput(HostServices&) {}

}  // namespace qm::host::services
