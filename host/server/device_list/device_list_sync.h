// Keeps every connected device's copy of the device list in step with this computer's: at
// session start it enlists the owner's own devices and refreshes this computer's card, it sends
// each channel the list messages that concern it whenever they change, takes in lists and list
// keys that devices send, and carries out the rights the user changes from the devices menu
// (manager right, own device, leaving). What it needs of the host server comes through
// DeviceListHost; the server calls the operations below. Runs on the main executor only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/channel/device_identity.h"
#include "kit/channel/trusted_peer.h"
#include "kit/coding/date.h"
#include "kit/pairing/host_pairing_state.h"
#include "kit/wire/permissions.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::host {

// Posts user notifications. The default posts nothing: a host without a notification service
// behaves as one whose user refused alerts.
class UserNotifier {
public:
    virtual ~UserNotifier() = default;
    // Asks once for leave to show alerts and play sounds; false when refused or unavailable.
    virtual bool requestAuthorization() { return false; }
    // The body arrives with markup characters escaped.
    virtual void post(std::string_view title, std::string_view body) { (void)title, (void)body; }
};

// One admitted channel as the device list sees it.
struct DeviceChannel {
    const void* id = nullptr;  // the channel's identity, stable while it lives
    std::vector<std::uint8_t> peerKey;
    std::string peerName;
};

// What this computer's own card says besides its key and names.
struct OwnCardFacts {
    bool awayFromHome = false;
    std::vector<reach::ReachableEndpoint> reachableEndpoints;
    std::optional<std::vector<std::string>> meshCandidates;  // none: no session node
    std::vector<std::string> publicEndpoints;
    std::optional<std::string> wakeMAC;
};

// The host server as the device list uses it. Every member must be set but those marked
// optional; an optional one left empty behaves as described.
struct DeviceListHost {
    using Key = std::vector<std::uint8_t>;
    std::function<const pairing::HostPairingState&()> pairing;
    // HostServer.savePairing: stores a changed copy; false when it could not be stored.
    std::function<bool(pairing::HostPairingState)> savePairing;
    std::function<std::optional<channel::DeviceIdentity>()> identity;
    std::function<std::string()> displayName;
    std::function<wire::DevicePermissions(std::span<const std::uint8_t> key)> permissionFlags;
    std::function<bool(std::span<const std::uint8_t> key)> isTrusted;
    std::function<bool(const void* channel)> isConnected;
    std::function<std::vector<DeviceChannel>()> admittedChannels;
    std::function<std::set<Key>()> revokedIdentities;
    std::function<void(const void* channel, const wire::WireMessage& message)> send;
    // HostServer.removeDevices with no expiry, `elsewhere` set and `inviteEnded` clear.
    std::function<void(const channel::TrustedPeer& peer)> removeElsewhere;
    std::function<void(std::string device, std::string action)> recordActivity;
    std::function<void(std::string_view line)> log;
    std::function<coding::Date()> now;
    // Optional. Empty: a card without endpoints, candidates or wake address.
    std::function<OwnCardFacts()> ownCardFacts;
    // Optional. The session node takes a device admitted from the list (by its identity key);
    // empty: no session node.
    std::function<void(const Key& identityKey)> sessionNodeAddPeer;
    // Optional. Presence publishes this computer awake; empty: no presence.
    std::function<void()> publishPresence;
    // Optional. Empty: notifications are refused.
    UserNotifier* notifier = nullptr;
};

class DeviceListSync {
public:
    using Key = std::vector<std::uint8_t>;

    explicit DeviceListSync(DeviceListHost host);
    ~DeviceListSync();
    DeviceListSync(const DeviceListSync&) = delete;
    DeviceListSync& operator=(const DeviceListSync&) = delete;

    // Session start, right after the host features: enlist, demote, refresh the card, send.
    void syncDeviceList(const DeviceChannel& channel);
    // Sends the channel its list messages when they differ from what it was last sent.
    void sendDeviceList(const DeviceChannel& channel);
    void pushDeviceLists();
    // The dispatcher's handlers of `deviceList` and `deviceListKey`.
    void receiveDeviceList(const pairing::DeviceRoster::Offer& offer, const DeviceChannel& channel);
    void receiveDeviceListKey(std::span<const std::uint8_t> key, const DeviceChannel& channel);

    // The devices menu.
    void setDeviceListManager(std::span<const std::uint8_t> key, bool manager);
    void markOwnDevice(const channel::TrustedPeer& peer);
    void leaveDeviceList();
    // The device-list side of the user removing a device: stores the state, sends the changed
    // list when the device went everywhere, and removes the devices that leaving took along.
    // The caller removes the device itself afterwards.
    pairing::HostPairingState::HandRemoval removeByHand(std::span<const std::uint8_t> key);

    std::optional<Key> identityPublicKey() const;
    // This computer's card as of now; logs once when its name had to be cleaned for the list.
    pairing::DeviceRoster::Card ownDeviceCard(const channel::DeviceIdentity& identity);
    // Whether the device's flags grant screen, audio, control, clipboard and files.
    bool hasFullAccess(std::span<const std::uint8_t> key) const;

private:
    void applyDeviceListUpdate(const pairing::HostPairingState::DeviceListUpdate& update,
                               pairing::HostPairingState changed, const DeviceChannel& channel, bool store);
    std::string cleanedMacName();
    std::size_t memberCount() const;

    DeviceListHost host_;
    std::map<const void*, std::vector<wire::WireMessage>> sent_;
    std::string loggedName_;
};

// Escapes the characters notification servers read as markup.
std::string escapedNotificationText(std::string_view text);

}  // namespace qm::host
