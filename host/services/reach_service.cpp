#include "host/services/host_services.h"

namespace qm::host::services {

void installReach(HostServices&) {}

}  // namespace qm::host::services
