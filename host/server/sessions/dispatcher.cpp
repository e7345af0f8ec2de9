// The dispatcher: every control message of a connected device after the receive loop's own.
// Each kind has a gate on the device's permissions; a failed gate drops the message, or answers
// with the refusal the device waits for. What passes goes to the service that owns it through
// HostHooks::dispatch. Nothing here logs a message's content: some carry passwords and keys.
#include "host/server/sessions/host_server.h"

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

namespace msg = wire::msg;

// Every kind a device sends to this computer once its session runs, with the gate it must pass.
// A kind that is not here (one this computer only sends, say) is refused whatever the device may.
// Kinds the receive loop takes before the dispatcher (redeemInvite, presentGrant,
// pairingConfirmed) are not here either: from a device in session they are refused too.
constexpr Route routes[] = {
    // Input, through the control permission.
    {msg::PointerMove::codingName, Gate::control},
    {msg::PointerDelta::codingName, Gate::control},
    {msg::MouseDown::codingName, Gate::control},
    {msg::MouseUp::codingName, Gate::control},
    {msg::Scroll::codingName, Gate::control},
    {msg::ScrollPhased::codingName, Gate::control},
    {msg::Magnify::codingName, Gate::control},
    {msg::KeyDown::codingName, Gate::control},
    {msg::KeyUp::codingName, Gate::control},
    {msg::TypeText::codingName, Gate::control},
    {msg::Action::codingName, Gate::control},
    {msg::DesktopReleaseInput::codingName, Gate::control},
    // Answered or taken here before any gate.
    {msg::Goodbye::codingName, Gate::none},
    {msg::Ping::codingName, Gate::none},
    {msg::SetSmartClick::codingName, Gate::none},
    {msg::Pong::codingName, Gate::none},
    // Console and scripts.
    {msg::ConsoleOpen::codingName, Gate::console},
    {msg::ConsoleInput::codingName, Gate::console},
    {msg::ConsoleResize::codingName, Gate::console},
    {msg::ConsoleClose::codingName, Gate::console},
    {msg::ConsoleList::codingName, Gate::console},
    {msg::SshSetup::codingName, Gate::console},
    {msg::RunScript::codingName, Gate::console},
    // Files.
    {msg::FileStart::codingName, Gate::files},
    {msg::FileEnd::codingName, Gate::none},
    {msg::FileOffer::codingName, Gate::none},  // the upload handshake checks the files permission itself
    {msg::FileCancel::codingName, Gate::none},
    {msg::FileOffset::codingName, Gate::none},
    {msg::FileResult::codingName, Gate::none},
    {msg::PhoneFeatures::codingName, Gate::none},
    // The screen and sound.
    {msg::SelectSource::codingName, Gate::screen},
    {msg::ListSources::codingName, Gate::screen},
    {msg::CreateVirtualDisplay::codingName, Gate::control},
    {msg::SetCursorVisible::codingName, Gate::screen},
    {msg::UseVideoDatagrams::codingName, Gate::screen},
    {msg::SetQuality::codingName, Gate::screen},
    {msg::SetVideoPaused::codingName, Gate::screen},
    {msg::RequestKeyframe::codingName, Gate::screen},
    {msg::WatchThumbnails::codingName, Gate::screen},
    {msg::SetAudio::codingName, Gate::audio},
    {msg::Clipboard::codingName, Gate::clipboard},
    // Control of this computer.
    {msg::CoverScreen::codingName, Gate::control},
    {msg::Unlock::codingName, Gate::control},
    {msg::RestartMac::codingName, Gate::control},
    {msg::AnswerPrompt::codingName, Gate::control},
    {msg::LaunchApp::codingName, Gate::control},
    {msg::ListApps::codingName, Gate::screen},
    {msg::ListMenu::codingName, Gate::screen},
    {msg::PerformMenu::codingName, Gate::control},
    // The private network, reach and the device list.
    {msg::MeshJoin::codingName, Gate::privateNetwork},
    {msg::MeshPeers::codingName, Gate::privateNetwork},
    {msg::SetAwayFromHome::codingName, Gate::controlNearby},
    {msg::SetHostedRelay::codingName, Gate::controlOwn},
    {msg::VpnLog::codingName, Gate::trusted},
    {msg::RelayIntroductionsMessage::codingName, Gate::introductions},
    {msg::DeviceList::codingName, Gate::none},
    {msg::DeviceListKey::codingName, Gate::none},
};

constexpr const Route* routeOf(std::string_view kind) {
    for (const auto& route : routes)
        if (route.kind == kind) return &route;
    return nullptr;
}

constexpr bool routesEveryInputKind() {
    for (const auto kind : msg::inputKinds) {
        const auto* route = routeOf(kind);
        if (!route || route->gate != Gate::control) return false;
    }
    return true;
}
static_assert(routesEveryInputKind(), "every input kind needs its route through the control gate");

constexpr bool routesEachKindOnce() {
    for (std::size_t i = 0; i < std::size(routes); ++i)
        for (std::size_t j = i + 1; j < std::size(routes); ++j)
            if (routes[i].kind == routes[j].kind) return false;
    return true;
}
static_assert(routesEachKindOnce(), "a kind has one route");

std::string userName() {
    if (const auto* entry = ::getpwuid(::geteuid())) return entry->pw_name;
    return {};
}

}  // namespace

void HostServer::dispatch(const wire::WireMessage& message, const Channel& channel) {
    const std::string_view kind = message.wireKey();
    const Route* route = routeOf(kind);
    if (!route) {
        if (unroutedLogged_.emplace(channel->peerFingerprint(), kind).second)
            log(nameOf(*channel) + " sent " + std::string(kind) + ", which no device sends here: refused");
        return;
    }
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

    bool passes = true;
    switch (route->gate) {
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
