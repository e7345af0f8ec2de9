// Phone invites made here: what the server asks of the other services while it makes an invite
// (remote access's endpoints, the hosted relay, the private network service) and the user's
// notification when a new phone pairs by invite.
#include "host/wiring/host_services.h"
#include "host/wording/linux_words.h"

#include "host/server/device_list/device_list_sync.h"
#include "host/network/network_service/daemon_service_manager.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "host/wiring/network_parts.h"
#include "kit/wire/pairing_records.h"
#include "platform/notifications/desktop_notifications.h"

#include <algorithm>

namespace qm::host::services {

namespace {

// The desktop's notification service; without one nothing is shown (permission refused).
class InviteNotifier {
public:
    void post(std::string_view title, std::string_view body) {
        if (!notifications_.available()) return;
        notifications_.post(wording::linuxWordsUnmarked(title), escapedNotificationText(wording::linuxWordsUnmarked(body)));
    }

private:
    platform_notifications::DesktopNotifications notifications_{"Quillmere Host"};
};

}  // namespace

void installInvites(HostServices& services) {
    auto& hooks = services.hookSet();
    hooks.remoteAccessAddresses = [&services] {
        auto endpoints = networkParts(services).remote->endpoints();
        std::stable_sort(endpoints.begin(), endpoints.end(),
                         [](const auto& a, const auto& b) { return a.rank() < b.rank(); });
        std::vector<std::string> out;
        for (const auto& endpoint : endpoints) {
            out.push_back(pairing::PairingInvite::joinAddress(endpoint.host, endpoint.port));
        }
        return out;
    };
    hooks.hostedRelayInUse = [&services] { return networkParts(services).remote->hostedRelayAllowed(); };
    hooks.privateNetworkWanted = [&services] {
        auto& parts = networkParts(services);
        if (!parts.installedInApplications || !parts.installedInApplications()) return;
        if (parts.network->serviceStatus() == ServiceStatus::notRegistered) parts.network->turnOn();
    };
    auto& notifier = services.keep(std::make_shared<InviteNotifier>());
    hooks.notifyUser = [&notifier](std::string_view title, std::string_view body) { notifier.post(title, body); };
}

}  // namespace qm::host::services
