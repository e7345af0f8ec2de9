#include "host/services/host_services.h"

namespace qm::host::services {

void installDeviceList(HostServices&) {}

}  // namespace qm::host::services
