#include "host/services/host_services.h"

namespace qm::host::services {

void installVideo(HostServices&) {}

}  // namespace qm::host::services
