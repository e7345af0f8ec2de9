// The dispatcher: every control message of a connected device after the receive loop's own.
// Each kind has a gate on the device's permissions; a failed gate drops the message, or answers
// with the refusal the device waits for. What passes goes to the service that owns it through
// HostHooks::dispatch. Nothing here logs a message's content: some carry passwords and keys.
#include "host/server/server/host_server.h"

#include "kit/channel/secure_channel.h"
#include "kit/wire/console_messages.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/state_messages.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace qm::host::server {

namespace {

using namespace std::string_view_literals;

using wire::msg::console_text::enableConsole;
using wire::msg::file_refusal::transfersOff;
using wire::msg::console_text::scriptsOff;
using wire::msg::lock_text::onlyPermanentRestart;

// What a viewing computer's control takes from the phones: their input, and unlocking.
bool takenByViewingComputer(const wire::WireMessage& message) {
    const std::string_view kind = message.wireKey();
    return message.is<wire::msg::Unlock>() ||
           std::find(std::begin(wire::msg::inputKinds), std::end(wire::msg::inputKinds), kind) !=
               std::end(wire::msg::inputKinds);
}

enum class Gate {
    none, screen, audio, control, clipboard, files, privateNetwork, console, trusted, introductions, controlNearby,
    controlOwn
};

struct Route {
    std::string_view kind;
    Gate gate;
};

// Every kind with a gate of its own or none; the rest need control (the input path).
constexpr Route routes[] = {
    {"consoleOpen", Gate::console},        {"consoleInput", Gate::console},      {"consoleResize", Gate::console},
    {"consoleClose", Gate::console},       {"consoleList", Gate::console},       {"sshSetup", Gate::console},
    {"runScript", Gate::console},          {"fileStart", Gate::files},           {"fileEnd", Gate::none},
    {"fileOffer", Gate::none},  // the upload handshake checks the files permission itself
    {"fileCancel", Gate::none},            {"fileOffset", Gate::none},           {"fileResult", Gate::none},
    {"phoneFeatures", Gate::none},         {"selectSource", Gate::screen},       {"listSources", Gate::screen},
    {"createVirtualDisplay", Gate::control}, {"setCursorVisible", Gate::screen}, {"useVideoDatagrams", Gate::screen},
    {"setQuality", Gate::screen},          {"setVideoPaused", Gate::screen},     {"requestKeyframe", Gate::screen},
    {"watchThumbnails", Gate::screen},     {"setAudio", Gate::audio},            {"pong", Gate::none},
    {"clipboard", Gate::clipboard},        {"coverScreen", Gate::control},       {"unlock", Gate::control},
    {"restartMac", Gate::control},         {"answerPrompt", Gate::control},      {"launchApp", Gate::control},
    {"listApps", Gate::screen},            {"listMenu", Gate::screen},           {"performMenu", Gate::control},
    {"meshJoin", Gate::privateNetwork},    {"meshPeers", Gate::privateNetwork},  {"setAwayFromHome", Gate::controlNearby},
    {"setHostedRelay", Gate::controlOwn},     {"vpnLog", Gate::trusted},            {"relayIntroductions", Gate::introductions},
    {"deviceList", Gate::none},            {"deviceListKey", Gate::none},
};

std::string userName() {
    if (const auto* entry = ::getpwuid(::geteuid())) return entry->pw_name;
    return {};
}

}  // namespace

void HostServer::dispatch(const wire::WireMessage& message, const Channel& channel) {
    const std::string_view kind = message.wireKey();
    const bool input = takenByViewingComputer(message);
    if (input && hooks_.remoteControlActive && hooks_.remoteControlActive()) return;
    // A computer that takes no input now: the device was told it has no control here. An unlock
    // goes on to its handler, which answers it.
    if (input && !message.is<wire::msg::Unlock>() && hooks_.controlUnavailable) {
        if (const auto why = hooks_.controlUnavailable()) {
            if (inputRefusedLogged_.insert(channel->peerFingerprint()).second)
                log(nameOf(*channel) + ": its input is not taken: no remote control on this computer (" + *why + ")");
            return;
        }
    }
    if (message.is<wire::msg::Goodbye>()) return channel->transport()->cancel();
    if (const auto* ping = message.as<wire::msg::Ping>()) {
        channel->sendReply(wire::msg::Pong{ping->value});
        return;
    }
    if (message.is<wire::msg::SetSmartClick>()) return;

    const auto& key = channel->peerPublicKey();
    const channel::TrustedPeer* peer = nullptr;
    for (const auto& p : pairing_.peers) {
        if (std::equal(p.publicKey.begin(), p.publicKey.end(), key.begin(), key.end())) {
            peer = &p;
            break;
        }
    }
    const auto flags = permissionFlags(channel->peerFingerprint(), peer);
    const bool consoleAllowed = flags.console() && allowConsole_;

    // A device whose access ends some day cannot restart this computer, control or not.
    if (message.is<wire::msg::RestartMac>() && peer && peer->accessExpires) {
        channel->sendReply(wire::msg::RestartResult{false, false, std::string(onlyPermanentRestart)});
        return;
    }

    const auto route = std::find_if(std::begin(routes), std::end(routes), [&](const Route& r) { return r.kind == kind; });
    const Gate gate = route != std::end(routes) ? route->gate : Gate::control;
    bool passes = true;
    switch (gate) {
        case Gate::none: break;
        case Gate::screen: passes = flags.screen(); break;
        case Gate::audio: passes = flags.audio(); break;
        case Gate::control: passes = flags.control(); break;
        case Gate::clipboard: passes = flags.clipboard(); break;
        case Gate::files: passes = flags.files(); break;
        case Gate::privateNetwork: passes = flags.privateNetwork(); break;
        case Gate::console: passes = consoleAllowed; break;
        case Gate::trusted: passes = peer != nullptr; break;
        // Access from other networks is switched only from this computer's own network.
        case Gate::controlNearby: passes = flags.control() && isLocal(*channel); break;
        case Gate::controlOwn: passes = flags.control() && peer && peer->ownDevice.value_or(false); break;
        case Gate::introductions:
            // Only the owner's own lasting devices, or devices on the private network, may make
            // this computer relay for other keys.
            passes = flags.privateNetwork() ||
                     (peer && peer->ownDevice.value_or(false) && !peer->accessExpires && !peer->grantedBy);
            break;
    }
    if (passes) {
        if (const auto* features = message.as<wire::msg::PhoneFeatures>()) phoneFeatures_[channel.get()] = features->features;
        if (hooks_.dispatch) hooks_.dispatch(message, channel);
        return;
    }

    // The refusals a device waits for; every other failed gate drops the message.
    if (const auto* open = message.as<wire::msg::ConsoleOpen>()) {
        channel->sendReply(wire::msg::ConsoleEnded{open->id, std::nullopt, std::string(enableConsole)});
    } else if (message.is<wire::msg::ConsoleList>()) {
        channel->sendReply(wire::msg::Consoles{});
    } else if (message.is<wire::msg::SshSetup>()) {
        wire::SSHInfo info;
        info.username = userName();
        info.problem = std::string(enableConsole);
        channel->sendReply(wire::msg::SshInfo{std::move(info)});
    } else if (const auto* script = message.as<wire::msg::RunScript>()) {
        channel->sendReply(wire::msg::ScriptResult{script->id, std::nullopt, {}, false, std::string(scriptsOff)});
    } else if (const auto* start = message.as<wire::msg::FileStart>()) {
        channel->sendReply(wire::msg::FileResult{start->id, std::nullopt, std::string(transfersOff)});
    }
}

}  // namespace qm::host::server
