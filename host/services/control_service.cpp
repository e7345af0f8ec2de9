// Controlling this computer for devices beyond input: the screen lock (state broadcasts and
// unlocking), restarts through quillmered, the application list and launches. Devices hear of
// lock changes while any session runs; the lock watch stops with the last session.
#include "host/services/host_services.h"

#include "host/applications/app_catalog.h"
#include "host/control_requests/control_requests.h"
#include "host/lock/mac_lock.h"
#include "host/server/host_server.h"
#include "kit/channel/secure_channel.h"
#include "kit/coding/wipe.h"
#include "kit/wire/console_messages.h"
#include "kit/wire/state_messages.h"
#include "platform/applications/desktop_entries.h"
#include "platform/applications/running_apps.h"
#include "platform/display/displays.h"
#include "platform/files/service_paths.h"
#include "platform/input/xtest_injector.h"
#include "platform/lock_state/screen_lock_reader.h"
#include "platform/lock_state/screen_wake.h"

#include <algorithm>

namespace qm::host::services {
namespace {

constexpr std::string_view noAppReason = "no app";

struct ControlService {
    std::unique_ptr<platform_display::DisplaySystem> displays;
    std::unique_ptr<AppCatalog> catalog;
    std::unique_ptr<platform_input::XTestInjector> lockKeys;
    std::unique_ptr<platform_lock::ScreenLockReader> lockReader;
    std::unique_ptr<MacLock> lock;
    std::unique_ptr<ControlRequests> requests;
    // While the lock is first read for a session start, which sends the state itself.
    bool quietLock = false;
};

ControlDevice deviceOf(HostServices& services, const Channel& channel) {
    const auto& server = services.server();
    ControlDevice device;
    const auto& key = channel->peerPublicKey();
    for (const auto& peer : server.pairing().peers) {
        if (!std::equal(peer.publicKey.begin(), peer.publicKey.end(), key.begin(), key.end())) continue;
        device.name = peer.name;
        device.permanentPeer = !peer.accessExpires;
        break;
    }
    for (const auto& connected : server.connected()) {
        if (device.name.empty() && connected.id == channel.get()) device.name = connected.name;
    }
    return device;
}

// Whether the channel is still connected and its device still holds control.
std::function<bool()> holdsControl(HostServices& services, const Channel& channel) {
    return [&services, weak = std::weak_ptr(channel)] {
        auto channel = weak.lock();
        return channel && services.server().isConnected(*channel) &&
               services.server().permissionFlags(channel->peerFingerprint()).control();
    };
}

template <class Message>
std::function<void(const Message&)> sendTo(const Channel& channel) {
    return [weak = std::weak_ptr(channel)](const Message& message) {
        if (auto channel = weak.lock()) channel->send(message);
    };
}

// The process of a running application with catalog id `id`, from the windows on the screen.
std::optional<std::int64_t> runningProcess(platform_display::DisplaySystem* displays, std::string_view id) {
    if (!displays || !platform_applications::plausibleID(id)) return std::nullopt;
    const auto apps = platform_applications::scanApplications(platform_applications::applicationFolders());
    const auto app = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.id == id; });
    if (app == apps.end()) return std::nullopt;
    for (const auto& window : displays->windows()) {
        if (window.pid > 0 && !platform_applications::runningIDs({*app}, {window.pid}).empty()) return window.pid;
    }
    return std::nullopt;
}

void installLock(HostServices& services, ControlService& control) {
    const auto& display = services.environment().display;
    std::string problem;
    control.lockKeys = platform_input::XTestInjector::open(display, &problem);
    control.lockReader = platform_lock::openDesktopLockReader(display);
    if (!control.lockKeys) {
        services.log("screen lock: no keyboard to type on the lock screen (" + problem + ")");
        return;
    }
    auto* reader = control.lockReader.get();
    control.lock = std::make_unique<MacLock>(
        *services.environment().executor, *control.lockKeys,
        [reader] { return reader && reader->locked().value_or(false); },
        [display] { platform_lock::wakeScreen(display); });
    control.lock->onChange = [&services, &control](bool locked) {
        if (control.quietLock || !services.attached()) return;
        auto& server = services.server();
        for (const auto& channel : std::vector(server.activeChannels())) {
            if (server.permissionFlags(channel->peerFingerprint()).screen()) channel->send(wire::msg::MacLocked{locked});
        }
    };
    auto& hooks = services.hookSet();
    hooks.screenLocked = [&control]() -> std::optional<bool> {
        control.quietLock = true;
        control.lock->startMonitoring();
        control.quietLock = false;
        return control.lock->isLocked();
    };
    HostServices::chain(hooks.sessionStarted, [&control](const Channel&) { control.lock->startMonitoring(); });
    HostServices::chain(hooks.lastSessionEnded, [&control] { control.lock->stopMonitoring(); });
}

}  // namespace

void installControl(HostServices& services) {
    auto& control = services.keep(std::make_shared<ControlService>());
    const auto& env = services.environment();
    const auto log = [&services](std::string_view line) { services.log(line); };

    control.displays = platform_display::openX11Displays(env.display);
    if (!control.displays) services.log("applications: no display to read running applications from");
    prepareIconRendering();
    control.catalog = std::make_unique<AppCatalog>(systemAppSources(control.displays.get()));
    installLock(services, control);
    control.requests = std::make_unique<ControlRequests>(
        *env.executor, *control.catalog,
        [&control, log](const std::string& id) { control.catalog->open(id, log); }, log,
        socketRestarter(env.controlSocket.empty() ? std::string(paths::control_socket) : env.controlSocket));

    services.handle("listApps", [&control](const wire::WireMessage& message, const Channel& channel) {
        ControlReplies replies;
        replies.apps = [send = sendTo<wire::msg::Apps>(channel)](const std::vector<files::MacApp>& apps) {
            send(wire::msg::Apps{apps});
        };
        replies.appIcons = [send = sendTo<wire::msg::AppIcons>(channel)](const std::vector<files::AppIcon>& icons) {
            send(wire::msg::AppIcons{icons});
        };
        control.requests->listApps(message.as<wire::msg::ListApps>()->knownIcons, replies);
    });
    services.handle("launchApp", [&control](const wire::WireMessage& message, const Channel&) {
        control.requests->launchApp(message.as<wire::msg::LaunchApp>()->bundleID);
    });
    services.handle("restartMac", [&services, &control](const wire::WireMessage& message, const Channel& channel) {
        ControlReplies replies;
        replies.restartResult = [send = sendTo<wire::msg::RestartResult>(channel)](const RestartOutcome& outcome) {
            send(wire::msg::RestartResult{outcome.ok, outcome.needsPassword, outcome.reason});
        };
        control.requests->restartMac(deviceOf(services, channel), message.as<wire::msg::RestartMac>()->password,
                                     std::move(replies), holdsControl(services, channel));
    });
    services.handle("unlock", [&services, &control](const wire::WireMessage& message, const Channel& channel) {
        auto send = sendTo<wire::msg::UnlockResult>(channel);
        std::string password = message.as<wire::msg::Unlock>()->password;
        if (!control.lock) {
            coding::wipeSecret(password);
            if (holdsControl(services, channel)())
                send(wire::msg::UnlockResult{false, std::string(wire::msg::lock_text::needsAccessibility)});
            return;
        }
        ControlReplies replies;
        replies.unlockResult = [send](bool ok, const std::optional<std::string>& reason) {
            send(wire::msg::UnlockResult{ok, reason});
        };
        control.requests->unlock(*control.lock, deviceOf(services, channel), std::move(password), std::move(replies),
                                 holdsControl(services, channel), {});
    });
    services.handle("performMenu", [&control](const wire::WireMessage& message, const Channel& channel) {
        const auto* request = message.as<wire::msg::PerformMenu>();
        const auto pid = runningProcess(control.displays.get(), request->bundleID);
        if (!pid) {
            channel->send(wire::msg::MenuResult{false, std::string(noAppReason)});
            return;
        }
        channel->send(wire::msg::MenuResult{false, std::string("accessibility")});
    });
}

}  // namespace qm::host::services
