#include "host/services/host_services.h"

namespace qm::host::services {

void installNetwork(HostServices&) {}

}  // namespace qm::host::services
