#include "host/services/host_services.h"

namespace qm::host::services {

void installControl(HostServices&) {}

}  // namespace qm::host::services
