// This computer's state told to the running sessions as it changes: each message goes to the
// active channels whose device holds its permissions at that moment.
#include "host/server/sessions/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/wire/state_messages.h"

#include <algorithm>

namespace qm::host::server {

template <class Message, class May>
void HostServer::broadcast(const Message& message, May may) {
    // A copy: a send may end a session and change the list.
    const auto channels = activeChannels_;
    // Permissions are looked up anew for each channel, so a change made during a session counts
    // from the next message.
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

// Does not use broadcast because the list differs per channel: sendPromptsTo adds the session's
// own prompts. The stored copy is updated even with no channel active, since later sends read it.
void HostServer::broadcastPrompts(const std::vector<wire::MacPrompt>& prompts) {
    promptsOnScreen_ = prompts;
    const auto channels = activeChannels_;
    for (const auto& channel : channels) {
        if (permissionFlags(channel->peerFingerprint()).control()) sendPromptsTo(channel);
    }
}

void HostServer::sendPrompts(const Channel& channel, const std::vector<wire::MacPrompt>& onScreen) {
    promptsOnScreen_ = onScreen;
    sendPromptsTo(channel);
}

// Sends the complete list, not a change: with two prompts on screen and one of the session's own,
// the message carries three, the session's last. An empty list is sent too, which is how the last
// prompt is taken away.
void HostServer::sendPromptsTo(const Channel& channel) {
    auto prompts = promptsOnScreen_;
    if (const auto own = sessionPrompts_.find(channel.get()); own != sessionPrompts_.end())
        prompts.insert(prompts.end(), own->second.shown.begin(), own->second.shown.end());
    channel->send(wire::msg::Prompts{std::move(prompts)});
}

bool HostServer::addSessionPrompt(const Channel& channel, wire::MacPrompt prompt) {
    // Tested before the map is indexed, because operator[] would create an entry for a channel
    // that is not active.
    if (std::ranges::find(activeChannels_, channel) == activeChannels_.end()) return false;
    if (!permissionFlags(channel->peerFingerprint()).control()) return false;
    auto& own = sessionPrompts_[channel.get()];
    // The told set outlives the answer: after "a" is added and answered, shown is empty but told
    // still has "a", so adding "a" again returns false. The id is copied here, before the prompt
    // is moved.
    if (!own.told.insert(prompt.id).second) return false;
    own.shown.push_back(std::move(prompt));
    sendPromptsTo(channel);
    return true;
}

// True only when the id was among this session's own prompts; an on-screen prompt's id gives false
// and sends nothing.
bool HostServer::answerSessionPrompt(const Channel& channel, std::string_view id) {
    const auto own = sessionPrompts_.find(channel.get());
    if (own == sessionPrompts_.end()) return false;
    if (std::erase_if(own->second.shown, [&](const wire::MacPrompt& p) { return p.id == id; }) == 0) return false;
    sendPromptsTo(channel);
    return true;
}

void HostServer::broadcastFrontApp(const std::string& id, const std::string& name) {
    broadcast(wire::msg::FrontApp{id, name}, [](const wire::DevicePermissions& p) { return p.screen(); });
}

// Needs control and screen together, and the position is worked out against the screen this
// channel's input goes to, so the message cannot be shared between channels.
void HostServer::sendTextFocus(const Channel& channel, const FocusedElement& focus) {
    const auto flags = permissionFlags(channel->peerFingerprint());
    if (!flags.control() || !flags.screen() || !hooks_.inputScreen) return;
    const auto screen = hooks_.inputScreen(channel);
    if (!screen) return;  // no mapper: the device watches no display yet
    channel->send(textFocusOn(focus, *screen));
}

void HostServer::broadcastTextFocus(const FocusedElement& focus) {
    // Copied for the same reason as in broadcast: a send may change the list during the loop.
    const auto channels = activeChannels_;
    for (const auto& channel : channels) sendTextFocus(channel, focus);
}

}  // namespace qm::host::server
