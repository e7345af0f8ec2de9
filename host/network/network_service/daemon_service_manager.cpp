/*
 * Answers registration calls in memory from preset values, and picks a service backend by name.
 */
#include "host/network/network_service/daemon_service_manager.h"

namespace qm::host {

std::optional<std::string> InMemoryServiceManager::registerService() {
    // Counted before the preset error is looked at, so a refused call counts too.
    ++registerCalls;
    // A preset error returns early and leaves status_ as it was.
    if (registerError) return registerError;
    status_ = statusAfterRegister;
    return std::nullopt;
}

std::optional<std::string> InMemoryServiceManager::unregisterService() {
    ++unregisterCalls;
    if (unregisterError) return unregisterError;
    status_ = ServiceStatus::notRegistered;
    return std::nullopt;
}

std::unique_ptr<DaemonServiceManager> makeDaemonServiceManager(std::string_view backend) {
    if (backend == "external") return std::make_unique<ExternalServiceManager>();
    if (backend == "memory") return std::make_unique<InMemoryServiceManager>();
    return makeSystemdServiceManager();
}

}  // namespace qm::host
