// Connections the user ends: every one from away when access from away is turned off, one
// device's session from the menu, one relayed SSH connection.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/service_relay/service_relay.h"

namespace qm::host::server {

void HostServer::endRemoteSessions() {
    const auto local = [this](const channel::SecureChannel& channel) { return isLocal(channel); };
    if (hooks_.endRemoteDesktopSessions) hooks_.endRemoteDesktopSessions(local);

    // Channels waiting to redeem an invite from away go too.
    for (auto it = awaitingInvite_.begin(); it != awaitingInvite_.end();) {
        if (local(*it->second->channel)) {
            ++it;
            continue;
        }
        it->second->timer.cancel();
        it->second->channel->transport()->cancel();
        it = awaitingInvite_.erase(it);
    }

    std::vector<Channel> remote;
    for (const auto& [key, channel] : admittedChannels_) {
        if (!local(*channel)) remote.push_back(channel);
    }
    for (const auto& channel : remote) {
        channel->sendThenClose(wire::msg::Goodbye{});
        endSession(channel, false);
    }
    if (hooks_.cutRelayedConnections) hooks_.cutRelayedConnections();
}

void HostServer::endSessionByOwner(const ConnectedDevice& device) {
    const auto found = admittedChannels_.find(device.id);
    if (found == admittedChannels_.end()) return;
    const Channel channel = found->second;
    endSession(channel, false);
    channel->sendThenClose(wire::msg::SessionEndedByOwner{});
}

void HostServer::sshConnectionEnded(const service_relay::Connection& connection) {
    log("ssh over Quillmere: " + connection.name + " disconnected on this computer");
    if (hooks_.cutRelayedConnection) hooks_.cutRelayedConnection(connection);
}

}  // namespace qm::host::server
