// Other computers view and control this screen: the desktop-sharing model over the services'
// video hub, the host's one input road (control needs this desktop to take remote input, which
// stands for the accessibility permission), the remembered computers in the secret store, and the
// server's desktop hooks (admission, the phones' guard, sessions from away).
#include "host/wiring/desktop_sharing_parts.h"
#include "host/wiring/host_services.h"
#include "host/wiring/network_parts.h"

#include "host/sharing/desktop_sharing/desktop_relay_listener.h"
#include "host/sharing/desktop_sharing/desktop_sharing.h"
#include "host/sharing/privacy/capture_privacy.h"
#include "host/server/sessions/host_server.h"
#include "host/sharing/video/shareable_sources.h"
#include "host/sharing/video/video_hub.h"
#include "kit/channel/secure_channel.h"
#include "kit/wire/mesh_types.h"
#include "kit/reach/network_info.h"
#include "host/network/network_service/network_service.h"
#include "host/network/remote_access/remote_access.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/relay/desktop_relay_transport.h"
#include "kit/relay/invite_rendezvous.h"
#include "kit/runtime/executor.h"
#include "platform/display/displays.h"
#include "platform/desktop_backend/desktop_backend.h"
#include "platform/secret_store/file_secret_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace qm::host::services {

namespace {

constexpr std::string_view desktopStoreService = "app.quillmere.host.desktop-sharing";

std::map<const HostServices*, std::weak_ptr<DesktopSharingParts>>& desktopRegistry() {
    static std::map<const HostServices*, std::weak_ptr<DesktopSharingParts>> parts;
    return parts;
}

struct DesktopSharingService : DesktopSharingParts {
    std::unique_ptr<desktop::DesktopRelayListener> relayRooms;
    runtime::TimerHandle relayWatch;
    ~DesktopSharingService() { relayWatch.cancel(); }
};

// The relay rooms this computer waits in: none unless its trust state is ready, sharing is not
// paused, access from away is on and the relay service is in use here; then one room per open
// invite that allows the relay, and one per paired device.
std::map<desktop::DesktopRelayListener::Capability, desktop::RelayAdmission> wantedRelayRooms(HostServices& services) {
    std::map<desktop::DesktopRelayListener::Capability, desktop::RelayAdmission> wanted;
    if (!services.attached()) return wanted;
    auto& server = services.server();
    auto& remote = networkParts(services).remote;
    if (!server.trustReady() || server.sharingPaused() || !server.identity() || !remote || !remote->enabled() ||
        !remote->service().used())
        return wanted;
    const auto& pairing = server.pairing();
    for (const auto& record : pairing.enrollmentRecords(coding::Date::now())) {
        if (!record.supportsRelay.value_or(false) || record.secretHash.size() != 32) continue;
        const relay::InviteRendezvous rendezvous(record.id, std::span<const std::uint8_t, 32>(record.secretHash.data(), 32));
        const auto& capability = rendezvous.relayCapability();
        wanted[{capability.begin(), capability.end()}] = desktop::RelayAdmission{};
    }
    for (const auto& peer : pairing.peers) {
        const auto key = relay::DesktopRelayTransport::pairedCapability(*server.identity(), peer.publicKey);
        wanted[{key.data(), key.data() + key.size()}] = desktop::RelayAdmission{peer.publicKey};
    }
    return wanted;
}

void watchRelayRooms(HostServices& services, std::weak_ptr<DesktopSharingService> weak) {
    auto service = weak.lock();
    if (!service) return;
    auto wanted = wantedRelayRooms(services);
    if (services.attached() && services.server().identity()) {
        auto* server = &services.server();
        std::weak_ptr<DesktopSharingService> alive = service;
        service->relayRooms->update(wanted, *server->identity(), [alive, server](std::shared_ptr<channel::SecureChannel> c) {
            if (alive.lock()) server->admit(std::move(c));
            else c->transport()->cancel();
        });
    }
    service->relayWatch = services.environment().executor->postAfter(
        desktop::DesktopRelayListener::rest, [&services, weak] { watchRelayRooms(services, weak); });
}

// An item others could have written gives silent control to whoever wrote it: it is not used.
bool writableByOthers(const secret_store::SecretStore& store, const secret_store::ItemKey& key) {
    const auto* files = dynamic_cast<const secret_store::FileSecretStore*>(&store);
    if (!files) return false;
    struct stat info {};
    const auto path = files->directory() / secret_store::FileSecretStore::fileName(key);
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) return true;
    if (::stat(files->directory().c_str(), &info) != 0) return false;
    return info.st_uid != ::geteuid() || (info.st_mode & 022) != 0;
}

desktop::SessionVideo sessionVideo(HostServices& services) {
    auto& shared = services.sharedVideo();
    auto* executor = services.environment().executor;
    desktop::SessionVideo video;
    const auto hubAnd = [&shared](const Channel& channel) {
        auto hub = shared.hub ? shared.hub() : nullptr;
        auto viewer = hub && shared.viewer ? shared.viewer(channel) : nullptr;
        return std::pair{hub, viewer};
    };
    video.addViewer = [hubAnd](const Channel& channel, bool h264) {
        auto [hub, viewer] = hubAnd(channel);
        if (hub && viewer) hub->addViewer(viewer, false, h264 ? video::VideoHub::Codec::h264 : video::VideoHub::Codec::hevc);
    };
    video.attach = [hubAnd, executor](const Channel& channel, std::uint32_t display,
                                      std::function<void(desktop::DisplayCapture)> done) {
        auto [hub, viewer] = hubAnd(channel);
        if (!hub || !viewer) return executor->post([done] { done({}); });
        hub->attach(viewer, wire::StreamSource::display(display), nullptr, [executor, done](video::CaptureGeometry geometry) {
            desktop::DisplayCapture capture;
            capture.onScreen = geometry.mode.kind == video::SourceMode::Kind::screen && geometry.width > 0 &&
                               geometry.height > 0;
            const auto& b = geometry.inputBounds;
            capture.area = {double(b.x), double(b.y), double(b.width), double(b.height)};
            executor->post([done, capture] { done(capture); });
        });
    };
    video.removeViewer = [&shared](const Channel& channel) {
        if (shared.release) shared.release(channel);
    };
    video.setPaused = [hubAnd](const Channel& channel, bool paused) {
        auto [hub, viewer] = hubAnd(channel);
        if (hub && viewer) hub->setVideoPaused(paused, viewer);
    };
    video.requestKeyframe = [hubAnd](const Channel& channel) {
        auto [hub, viewer] = hubAnd(channel);
        if (hub && viewer) hub->requestKeyframe(viewer);
    };
    video.isStreaming = [hubAnd](const Channel& channel) {
        auto [hub, viewer] = hubAnd(channel);
        return hub && viewer && hub->isStreaming(viewer);
    };
    video.recordPong = [hubAnd](const Channel& channel, std::uint64_t value) {
        auto [hub, viewer] = hubAnd(channel);
        if (hub && viewer) hub->recordPong(viewer, value);
    };
    return video;
}

}  // namespace

DesktopSharingParts* desktopSharingParts(HostServices& services) {
    auto& parts = desktopRegistry();
    std::erase_if(parts, [](const auto& entry) { return entry.second.expired(); });
    const auto found = parts.find(&services);
    return found == parts.end() ? nullptr : found->second.lock().get();
}

void installDesktopSharing(HostServices& services) {
    const auto& environment = services.environment();
    if (!environment.executor) {
        services.log("desktop sharing: no executor; other computers cannot view this screen");
        return;
    }
    auto service = std::make_shared<DesktopSharingService>();
    auto desktop = environment.desktop;
    auto& screen = services.screenInput();
    if (!screen.computers.take) services.log("desktop sharing: no control of this screen: remote input is off");

    desktop::DesktopSharingEnvironment env;
    env.executor = environment.executor;
    env.video = sessionVideo(services);
    env.log = [&services](std::string_view line) { services.log(line); };
    auto secrets = environment.secrets;
    env.load = [secrets, &services](std::string_view name) -> std::optional<std::string> {
        if (!secrets) return std::nullopt;
        const secret_store::ItemKey key{std::string(desktopStoreService), std::string(name), {}};
        if (writableByOthers(*secrets, key)) {
            services.log("desktop sharing: " + std::string(name) + " can be written by others; it is not used");
            return std::nullopt;
        }
        auto read = secrets->read(key);
        if (read.status != secret_store::status_success) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(read.data.data()), read.data.size());
    };
    env.store = [secrets](std::string_view name, std::string_view value) {
        if (!secrets) return false;
        const secret_store::ItemKey key{std::string(desktopStoreService), std::string(name), {}};
        return secrets->write(key, crypto::ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size())) ==
               secret_store::status_success;
    };
    auto& hooks = services.hookSet();
    env.screenLocked = [&hooks] {
        const auto locked = hooks.screenLocked ? hooks.screenLocked() : std::nullopt;
        return locked.value_or(false);
    };
    env.captureAllowed = [desktop] { return desktop->screenPermission().granted(); };
    auto* raw = service.get();
    env.accessibilityTrusted = [&screen] { return screen.computers.takesInput && screen.computers.takesInput(); };
    service->displays = [desktop] {
        auto system = desktop->openDisplays();
        if (!system) return std::vector<wire::DisplayInfo>{};
        const auto leaveOut = privacy::CapturePrivacy::shared().exclusion()->all();
        return video::availableSources(system.get(), true, leaveOut, system->mainDisplay().value_or(0)).displays;
    };
    env.displays = service->displays;
    env.mainBounds = [desktop] {
        auto system = desktop->openDisplays();
        if (!system) return input::Rect{};
        const auto main = system->mainDisplay();
        for (const auto& monitor : system->monitors()) {
            if (main && monitor.id != *main) continue;
            return input::Rect{double(monitor.bounds.x), double(monitor.bounds.y), double(monitor.bounds.width),
                               double(monitor.bounds.height)};
        }
        return input::Rect{};
    };
    env.macName = [&services] { return services.attached() ? services.server().displayName() : std::string(); };
    env.input.start = screen.computers.start;
    env.input.end = screen.computers.end;
    env.input.release = screen.computers.release;
    env.input.take = screen.computers.take;
    service->model = desktop::DesktopSharing::make(std::move(env));
    auto& model = *service->model;
    model.onConsent = [&services, &hooks, raw] {
        if (raw->presentAccess) raw->presentAccess();
        if (hooks.requestAttention) hooks.requestAttention();
    };
    model.releasePhoneInput = [&screen] {
        if (screen.releaseHeld) screen.releaseHeld();
    };
    std::weak_ptr<desktop::DesktopSharing> weak = service->model;
    services.sharedVideo().captureInterrupted = [weak](const Channel& channel) {
        if (auto model = weak.lock()) model->displayLost(channel.get());
    };
    hooks.desktopAccept = [weak](const Channel& channel) {
        if (auto model = weak.lock()) model->accept(channel);
        else channel->transport()->cancel();
    };
    hooks.stopDesktopSharing = [weak] {
        if (auto model = weak.lock()) model->stopAll();
    };
    hooks.remoteControlActive = [weak] {
        auto model = weak.lock();
        return model && model->remoteControlActive();
    };
    hooks.endRemoteDesktopSessions = [weak](const std::function<bool(const channel::SecureChannel&)>& isLocal) {
        if (auto model = weak.lock()) model->endRemote(isLocal);
    };
    // A linked computer's address (on the private network, either family) answers its IPv4 one.
    model.linkedAddress = [&services](std::string_view address) -> std::optional<std::string> {
        auto& network = networkParts(services).network;
        if (!network) return std::nullopt;
        std::vector<std::vector<std::uint8_t>> keys;
        for (const auto& computer : network->linkedComputers()) keys.push_back(computer.publicKey);
        return desktop::linkedComputerAddress(address, keys);
    };
    // Once every service is installed: an unlinked computer's identity, grant and sessions go.
    environment.executor->post([&services, weak] {
        if (!weak.lock()) return;
        auto& network = networkParts(services).network;
        if (!network) return;
        HostServices::chain(network->onUnlinkComputer, [weak](const std::string& ipv4, const std::string& ipv6) {
            if (auto model = weak.lock()) model->forget(ipv4, ipv6);
        });
        // The relay service no longer used here: the sessions it carries end; the others go on.
        HostServices::chain(networkParts(services).remote->onChange, [&services] {
            if (!services.attached() || networkParts(services).remote->service().used()) return;
            for (const auto& channel : std::vector(services.server().activeChannels())) {
                if (!dynamic_cast<relay::DesktopRelayTransport*>(channel->transport().get())) continue;
                services.log("Quillmere's relay is off: closing the relayed session with " + channel->peerName());
                channel->transport()->cancel();
            }
        });
    });
    // The relay rooms follow the server's state, looked at every 2 s.
    desktop::DesktopRelayListener::Environment rooms;
    rooms.executor = environment.executor;
    rooms.log = [&services](std::string_view line) { services.log(line); };
    service->relayRooms = std::make_unique<desktop::DesktopRelayListener>(rooms);
    environment.executor->post([&services, weak = std::weak_ptr<DesktopSharingService>(service)] {
        watchRelayRooms(services, weak);
    });
    desktopRegistry()[&services] = service;
    services.keep(std::move(service));
}

}  // namespace qm::host::services
