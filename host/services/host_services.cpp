#include "host/services/host_services.h"

#include "host/log/host_log.h"
#include "kit/wire/wire_message.h"

#include <stdexcept>

namespace qm::host::services {

HostServices::HostServices(ServiceEnvironment env) : env_(std::move(env)) {}

HostServices::~HostServices() {
    // Services go in the reverse order of their making: later ones may use earlier ones.
    while (!kept_.empty()) kept_.pop_back();
}

void HostServices::log(std::string_view line) const {
    if (env_.log) env_.log(line);
    else hostLog(line);
}

void HostServices::handle(std::string_view kind, Handler handler) {
    if (!handlers_.emplace(std::string(kind), std::move(handler)).second) {
        throw std::logic_error("two services handle " + std::string(kind));
    }
}

server::HostHooks HostServices::hooks() {
    auto hooks = hooks_;
    chain(
        hooks.dispatch, [this](const wire::WireMessage& message, const Channel& channel) {
            const auto found = handlers_.find(message.wireKey());
            if (found != handlers_.end()) found->second(message, channel);
            else if (rest_) rest_(message, channel);
        });
    return hooks;
}

void installAll(HostServices& services) {
    installDesktopSession(services);
    installInput(services);
    installVideo(services);
    installDesktopSharing(services);
    installPrivacy(services);
    installClipboard(services);
    installFiles(services);
    installOutgoing(services);
    installConsole(services);
    installControl(services);
    installNetwork(services);
    installReach(services);
    installDeviceList(services);
    installPresence(services);
    installSessionMesh(services);
    installInviteRequests(services);
    installInvites(services);
    installInviteMesh(services);
    installGrants(services);
    installMacRoster(services);
}

}  // namespace qm::host::services
