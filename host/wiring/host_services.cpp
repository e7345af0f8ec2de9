#include "host/wiring/host_services.h"

#include "host/server/log/host_log.h"
#include "kit/reach/network_info.h"
#include "kit/wire/wire_message.h"
#include "kit/runtime/executor.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/settings/settings_store.h"

#include <cstdlib>
#include <stdexcept>

namespace qm::host::services {

HostServices::HostServices(ServiceEnvironment env) : env_(std::move(env)) {
    if (!env_.desktop) env_.desktop = platform_desktop::openX11Backend(env_.display);
    // Which interfaces count as this computer's local networks is read once, before any service
    // asks (admission, reachability, the path monitor).
    if (env_.settings) reach::NetworkInfo::loadInterfacePolicy(*env_.settings);
}

HostServices::~HostServices() {
    // Services go in the reverse order of their making: later ones may use earlier ones.
    while (!kept_.empty()) kept_.pop_back();
}

void HostServices::log(std::string_view line) const {
    if (env_.log) env_.log(line);
    else hostLog(line);
}

void HostServices::ReceivedFiles::add(ReceivedFile file) {
    recent.insert(recent.begin(), std::move(file));
    if (recent.size() > kept) recent.resize(kept);
    if (changed) changed();
}

void HostServices::ReceivedFiles::clear() {
    if (recent.empty()) return;
    recent.clear();
    if (changed) changed();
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
    installSound(services);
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

namespace {

// A grant the person changes by hand in the settings file while the host runs is taken up within
// a couple of seconds (a withdrawal ends what runs on it), as if given in the windows; the checks
// end with the backend.
void watchGrantsByHand(runtime::Executor& executor, settings::SettingsStore& settings,
                       std::weak_ptr<platform_desktop::DesktopBackend> desktop) {
    executor.postAfter(std::chrono::seconds(2), [&executor, &settings, desktop] {
        {
            const auto backend = desktop.lock();
            if (!backend) return;
            if (settings.reloadIfChanged())
                backend->takeUpGrants(settings.boolean(gnomeScreenSharingKey).value_or(false),
                                      settings.boolean(gnomeRemoteControlKey).value_or(false));
        }
        watchGrantsByHand(executor, settings, desktop);
    });
}

}  // namespace

std::shared_ptr<platform_desktop::DesktopBackend> chooseDesktop(runtime::Executor& executor,
                                                                settings::SettingsStore& settings,
                                                                std::string x11Display) {
    platform_desktop::WaylandSettings wayland;
    wayland.restoreToken = settings.string(screenCastTokenKey).value_or("");
    // Kept on the main executor, where the settings live.
    wayland.saveToken = [&executor, &settings](const std::string& token) {
        executor.post([&settings, token] {
            if (token.empty()) settings.remove(screenCastTokenKey);
            else settings.set(screenCastTokenKey, token);
        });
    };
    wayland.grants.screen = settings.boolean(gnomeScreenSharingKey).value_or(false);
    wayland.grants.input = settings.boolean(gnomeRemoteControlKey).value_or(false);
    wayland.grants.stopped = settings.boolean(gnomeSharingStoppedKey).value_or(false);
    // Only what changed is written: a key the person set by hand meanwhile stays as they left it.
    using Grants = platform_desktop::WaylandSettings::Grants;
    wayland.saveGrants = [&executor, &settings](const Grants& before, const Grants& after) {
        executor.post([&settings, before, after] {
            if (before.screen != after.screen) settings.set(gnomeScreenSharingKey, after.screen);
            if (before.input != after.input) settings.set(gnomeRemoteControlKey, after.input);
            if (before.stopped != after.stopped) {
                if (after.stopped) settings.set(gnomeSharingStoppedKey, true);
                else settings.remove(gnomeSharingStoppedKey);
            }
        });
    };
    const char* preferred = std::getenv("QUILLMERE_WAYLAND_BACKEND");
    wayland.prefer = preferred && *preferred ? preferred : settings.string(waylandBackendKey).value_or("");
    wayland.log = [](std::string_view line) { hostLog(line); };
    auto desktop = platform_desktop::openSessionBackend(platform_desktop::sessionFactsFromEnvironment(),
                                                        std::move(x11Display), std::move(wayland));
    hostLog("desktop: " + desktop->description());
    if (desktop->consent() == platform_desktop::Consent::hostGrant) watchGrantsByHand(executor, settings, desktop);
    return desktop;
}

}  // namespace qm::host::services
