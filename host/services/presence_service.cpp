#include "host/services/host_services.h"

namespace qm::host::services {

void installPresence(HostServices&) {}

}  // namespace qm::host::services
