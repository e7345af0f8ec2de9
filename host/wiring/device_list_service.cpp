// The device list kept in step with the connected devices: brought to each device at its session
// start, pushed to every session when it changes here, and taken in from devices that send one.
#include "host/wiring/host_services.h"
#include "host/wording/linux_words.h"

#include "host/server/device_list/device_list_sync.h"
#include "host/server/sessions/host_server.h"
#include "host/server/sessions/peer_name.h"
#include "kit/channel/secure_channel.h"
#include "kit/runtime/executor.h"
#include "kit/wire/wire_message.h"
#include "platform/notifications/desktop_notifications.h"

namespace qm::host::services {

namespace {

// Notifications go to the desktop's notification service; without one they count as refused.
class DesktopUserNotifier final : public UserNotifier {
public:
    // Answers from the notification service's state at the moment of the call; nothing is
    // remembered here.
    bool requestAuthorization() override { return notifications_.available(); }
    void post(std::string_view title, std::string_view body) override {
        notifications_.post(wording::linuxWordsUnmarked(title), wording::linuxWordsUnmarked(body));
    }

private:
    platform_notifications::DesktopNotifications notifications_{"Quillmere Host"};
};

// The channel's address becomes the id that isConnected and send compare further down. They look
// for a channel with that address and don't dereference the id itself, which keeps no channel
// alive.
DeviceChannel deviceChannel(const channel::SecureChannel& channel) {
    const auto& key = channel.peerPublicKey();
    // Only the cleaned name reaches the activity list, the log and notifications.
    return {&channel, std::vector<std::uint8_t>(key.begin(), key.end()), server::shownPeerName(channel.peerName())};
}

// Each callback asks services.server() when it runs instead of capturing a value now, so the sync
// sees the pairing, the identity and the name as they are then. They capture services by
// reference, so the services have to outlive the sync.
std::unique_ptr<DeviceListSync> makeSync(HostServices& services) {
    DeviceListHost host;
    // The services own the notifier and the sync gets a bare pointer to it, so keep must come
    // before the pointer is handed out.
    host.notifier = &services.keep(std::make_shared<DesktopUserNotifier>());
    host.pairing = [&services]() -> const pairing::HostPairingState& { return services.server().pairing(); };
    host.savePairing = [&services](pairing::HostPairingState state) { return services.server().savePairing(std::move(state)); };
    host.identity = [&services] { return services.server().identity(); };
    host.displayName = [&services] { return services.server().displayName(); };
    // The sync knows devices by public key, while the server files permissions under the
    // fingerprint; the conversion happens here.
    host.permissionFlags = [&services](std::span<const std::uint8_t> key) {
        return services.server().permissionFlags(channel::DeviceIdentity::fingerprint(key));
    };
    host.isTrusted = [&services](std::span<const std::uint8_t> key) { return services.server().isTrusted(key); };
    host.isConnected = [&services](const void* id) {
        for (const auto& device : services.server().connected()) {
            if (device.id == id) return true;
        }
        return false;
    };
    host.admittedChannels = [&services] {
        std::vector<DeviceChannel> out;
        for (const auto& channel : services.server().admittedChannels()) out.push_back(deviceChannel(*channel));
        return out;
    };
    host.revokedIdentities = [&services] { return services.server().revokedIdentities(); };
    // The id is looked up among the admitted channels on each send. When the session has ended or
    // was not admitted, no channel matches and the message is dropped without an error.
    host.send = [&services](const void* id, const wire::WireMessage& message) {
        for (const auto& channel : services.server().admittedChannels()) {
            if (channel.get() == id) channel->send(message);
        }
    };
    host.removeElsewhere = [&services](const channel::TrustedPeer& peer) {
        services.server().removeDevices(peer, std::nullopt, true, false);
    };
    host.recordActivity = [&services](std::string device, std::string action) {
        services.server().recordActivity(std::move(device), std::move(action));
    };
    host.log = [&services](std::string_view line) { services.log(line); };
    // Time comes from the executor's wall clock, the same source the grants service uses, not from
    // a direct read of the system clock.
    host.now = [&services] { return coding::Date::fromSystemClock(services.environment().executor->wallNow()); };
    return std::make_unique<DeviceListSync>(std::move(host));
}

}  // namespace

void installDeviceList(HostServices& services) {
    // The sync reaches the server, which is built after the services: it is made on first use.
    auto holder = std::make_shared<std::unique_ptr<DeviceListSync>>();
    services.keep(holder);
    // The hooks and handlers share this getter. It holds the holder weakly, so a hook doesn't
    // prolong the sync's life. It gives null while the services aren't attached, and callers then
    // do nothing: a push before that makes no sync, the first call afterwards makes it, and later
    // calls get the same one.
    const auto sync = [&services, weak = std::weak_ptr(holder)]() -> DeviceListSync* {
        const auto held = weak.lock();
        if (!held || !services.attached()) return nullptr;
        if (!*held) *held = makeSync(services);
        return held->get();
    };
    auto& hooks = services.hookSet();
    // Identity and access are checked before sync() is called, so a channel without access neither
    // gets the list nor causes the sync to be made.
    hooks.offerDeviceList = [&services, sync](const Channel& channel) {
        auto& server = services.server();
        if (!server.identity() || !server.hasAccess(channel->peerPublicKey())) return;
        if (auto* lists = sync()) lists->syncDeviceList(deviceChannel(*channel));
    };
    hooks.pushDeviceLists = [sync] {
        if (auto* lists = sync()) lists->pushDeviceLists();
    };
    hooks.leaveDeviceList = [sync] {
        if (auto* lists = sync()) lists->leaveDeviceList();
    };
    // as gives null for a message of another type, so both pointers are checked before use.
    services.handle("deviceList", [sync](const wire::WireMessage& message, const Channel& channel) {
        const auto* list = message.as<wire::msg::DeviceList>();
        if (auto* lists = sync(); lists && list) lists->receiveDeviceList(list->offer, deviceChannel(*channel));
    });
    services.handle("deviceListKey", [sync](const wire::WireMessage& message, const Channel& channel) {
        const auto* key = message.as<wire::msg::DeviceListKey>();
        if (auto* lists = sync(); lists && key) lists->receiveDeviceListKey(key->key, deviceChannel(*channel));
    });
}

}  // namespace qm::host::services
