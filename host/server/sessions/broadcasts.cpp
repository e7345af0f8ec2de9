// This computer's state told to the running sessions as it changes: each message goes to the
// active channels whose device holds its permissions at that moment.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/wire/state_messages.h"

namespace qm::host::server {

template <class Message, class May>
void HostServer::broadcast(const Message& message, May may) {
    // A copy: a send may end a session and change the list.
    const auto channels = activeChannels_;
    for (const auto& channel : channels) {
        if (may(permissionFlags(channel->peerFingerprint()))) channel->send(message);
    }
}

void HostServer::broadcastClipboard(const std::string& text) {
    broadcast(wire::msg::Clipboard{text}, [](const wire::DevicePermissions& p) { return p.clipboard(); });
}

void HostServer::broadcastLockState(bool locked) {
    broadcast(wire::msg::MacLocked{locked}, [](const wire::DevicePermissions& p) { return p.screen(); });
}

void HostServer::broadcastPrompts(const std::vector<wire::MacPrompt>& prompts) {
    broadcast(wire::msg::Prompts{prompts}, [](const wire::DevicePermissions& p) { return p.control(); });
}

void HostServer::broadcastFrontApp(const std::string& id, const std::string& name) {
    broadcast(wire::msg::FrontApp{id, name}, [](const wire::DevicePermissions& p) { return p.screen(); });
}

void HostServer::sendTextFocus(const Channel& channel, const FocusedElement& focus) {
    const auto flags = permissionFlags(channel->peerFingerprint());
    if (!flags.control() || !flags.screen() || !hooks_.inputScreen) return;
    const auto screen = hooks_.inputScreen(channel);
    if (!screen) return;  // no mapper: the device watches no display yet
    channel->send(textFocusOn(focus, *screen));
}

void HostServer::broadcastTextFocus(const FocusedElement& focus) {
    const auto channels = activeChannels_;
    for (const auto& channel : channels) sendTextFocus(channel, focus);
}

}  // namespace qm::host::server
